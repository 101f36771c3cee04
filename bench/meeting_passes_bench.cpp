/*
 * Times two text steps on synthetic input: building the action-item transcript from rows, and
 * parsing a re-processing reply into items. Each benchmark prepares its input outside the timed
 * loop and calls the code once to check the result size, so a run that produces too little ends in
 * an error instead of a fast time.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "meeting/local_action_items.h"
#include "repass/reprocess.h"

// The transcript of a long meeting for the action-item request: 2,000 rows, one to three rows
// per speaker turn.
static void BM_ActionItemTranscript(benchmark::State& state) {
    std::vector<qv::db::TranscriptSegment> rows(2000);
    double t = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& r = rows[i];
        r.sequence_number = static_cast<std::int32_t>(i);
        // The two divisions step at different rows, so turn lengths vary: rows 0 to 5 get speakers
        // 0, 0, 1, 1, 2, 0.
        r.speaker_index = static_cast<std::int32_t>((i / 2 + i / 5) % 3);
        r.speaker = r.speaker_index == 0 ? "You" : fmt::format("Speaker {}", r.speaker_index);
        r.text = fmt::format("  I'll send the revised Zürich budget to finance by Friday, item {}  ", i);
        r.start_time_seconds = t;
        r.end_time_seconds = t + 3.5;
        // Rows last 3.5 s but start 4 s apart, leaving a half-second gap: row 1 runs from 4.0 to
        // 7.5.
        t += 4.0;
    }
    if (qv::meeting::build_action_item_transcript(rows).size() < 50'000)
        return state.SkipWithError("transcript shorter than the cut");
    for (auto _ : state) benchmark::DoNotOptimize(qv::meeting::build_action_item_transcript(rows));
    // The library multiplies 2000 by the iteration count and divides by elapsed time.
    state.counters["rows_per_s"] = benchmark::Counter(2000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ActionItemTranscript)->Unit(benchmark::kMicrosecond);

// A re-processing reply of about 3,000 tokens (12,000 bytes): every line kind, fenced, with
// list markers and some lines that match nothing.
static void BM_ReadReprocessReply(benchmark::State& state) {
    std::string reply = "```\n";
    // Size ends the loop, not the count, so the last line may run past 12,000 bytes.
    for (int i = 0; reply.size() < 12'000; ++i) {
        switch (i % 7) {
            case 0: reply += fmt::format("- TEXT [{}] confidence=high: \"teh budget\" -> \"the budget\" | heard twice\n", i); break;
            case 1: reply += fmt::format("* SPEAKER [{}] confidence=medium: \"Speaker 2\" is likely \"Dana\" | named at {}\n", i, i); break;
            case 2: reply += "ASK: Who owns the vendor shortlist? | no owner was named\n"; break;
            case 3: reply += fmt::format("ACTION: Dana sends the checklist to Legal | by Friday, item {}\n", i); break;
            case 4: reply += "DECISION: The beta moves to June 17 | legal review still open\n"; break;
            case 5: reply += "KEY: The Zürich rollout waits for the audit\n"; break;
            default: reply += "Speaker notes continue below.\n"; break;
        }
    }
    // Closes the fence opened before the loop.
    reply += "```";
    const auto items = qv::repass::read_reprocess_reply(reply).size();
    if (items < 100) return state.SkipWithError("read too few items");
    for (auto _ : state) benchmark::DoNotOptimize(qv::repass::read_reprocess_reply(reply));
    state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ReadReprocessReply)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

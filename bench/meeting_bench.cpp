#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "meeting/grounding/target_contract.h"
#include "meeting/prompts.h"
#include "meeting/transcript_coalesce.h"

using namespace qv::meeting;

// Text of about `bytes` bytes in lines of "Speaker N: ..." with some non-ASCII letters.
static std::string transcript_text(std::size_t bytes) {
    std::string out;
    for (int i = 0; out.size() < bytes; ++i)
        out += fmt::format("Speaker {}: we moved the Zürich rollout to week {} after the review\n", i % 4 + 1, i);
    out.resize(qv::truncate_utf8(out, bytes).size());
    return out;
}

// The tick of a long meeting: a 16,000-byte transcript tail, 60 new rows, a 20,000-byte note
// state and 500 known people.
static void BM_UnifiedMeetingTick(benchmark::State& state) {
    const std::string tail = transcript_text(16000);
    std::string fresh;
    for (int i = 0; i < 60; ++i) fresh += fmt::format("[{}] Speaker 2: the budget line moves again\n", 1000 + i);
    std::string notes;
    for (int i = 0; notes.size() < 20000; ++i)
        notes += fmt::format("- k_{} [key-point] the vendor shortlist is down to three names\n", 10000000 + i);
    std::string people;
    for (int i = 0; i < 500; ++i) people += fmt::format("{}Person {}", i ? ", " : "", i);
    const grounding::TargetContract contract{.intent = "Notes a missing teammate can act on",
                                             .success_criteria = {"owners named", "dates kept", "decisions explained"},
                                             .relevance_anchors = {"Q3 budget", "vendor shortlist"}};
    const std::string target = prompts::render_target_block(contract);
    const std::string outline = "OPEN: Vendor selection (opened on: the shortlist)\nClosed: Budget";
    const prompts::MeetingTickInput in{.transcript = tail, .new_segments = fresh, .note_state = notes,
                                       .meeting_context = "Quarterly planning with finance", .known_people = people,
                                       .target_block = target, .topic_outline = outline};
    if (prompts::unified_meeting_tick(in).user.size() < tail.size() + notes.size())
        return state.SkipWithError("user text lost an input");
    for (auto _ : state) benchmark::DoNotOptimize(prompts::unified_meeting_tick(in));
}
BENCHMARK(BM_UnifiedMeetingTick)->Unit(benchmark::kMicrosecond);

// A two-hour meeting's rows: runs of one to four rows per speaker.
static void BM_CoalesceToLines(benchmark::State& state) {
    std::vector<qv::db::TranscriptSegment> rows(static_cast<std::size_t>(state.range(0)));
    double t = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& r = rows[i];
        r.sequence_number = static_cast<std::int32_t>(i);
        r.speaker_index = static_cast<std::int32_t>((i / (i % 4 + 1)) % 3);
        r.speaker = r.speaker_index == 0 ? "You" : fmt::format("Speaker {}", r.speaker_index);
        r.text = "  and then we agreed the rollout waits for the security review ";
        r.start_time_seconds = t;
        r.end_time_seconds = t + 1.2;
        t += 1.4;
    }
    if (transcript_coalesce::coalesce_to_lines(rows, "Speaker", transcript_coalesce::kTurnGapSeconds).empty())
        return state.SkipWithError("rendered nothing");
    for (auto _ : state)
        benchmark::DoNotOptimize(transcript_coalesce::coalesce_to_lines(rows, "Speaker", transcript_coalesce::kTurnGapSeconds));
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CoalesceToLines)->ArgName("rows")->Arg(5000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();

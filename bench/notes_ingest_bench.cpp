// Meeting ingestion of a full meeting (80 notes, 40 insights, 40 highlights, 30 topics: the
// most one run files) into an empty inbox, against the model-server double answering every
// classification at once and without a model: the time ingestion spends beyond the replies,
// and the bytes each model call sends.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/sessions.h"
#include "db/topics.h"
#include "model_double.h"
#include "notes/ingest.h"
#include "support/temp_dir.h"

namespace {

constexpr int kNotes = 80;
constexpr int kInsights = 40;
constexpr int kHighlights = 40;
constexpr int kTopics = 30;
constexpr int kModelCalls = kNotes + kInsights + kHighlights;

void ingest_bench_ok(const qv::Status& s) {
    if (!s) throw std::runtime_error(s.error().message());
}

// The double's reply: a forced call of the classification tool.
std::string ingest_bench_reply() {
    const nlohmann::json arguments{{"kind", "decision"},
                                   {"topics", {"pricing", "launch"}},
                                   {"confidence", 0.82},
                                   {"rationale", "A decision the team took on the launch date."}};
    const nlohmann::json call{{"id", "c1"},
                              {"type", "function"},
                              {"function", {{"name", "classify_ingested_item"}, {"arguments", arguments.dump()}}}};
    const nlohmann::json message{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", {call}}};
    return nlohmann::json{{"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}}}.dump();
}

struct IngestMeetingFixture {
    qv::test::TempDir dir{"bench-notes-ingest"};
    qv::db::Database db = [this] {
        auto opened = qv::db::Database::open(dir.path());
        if (!opened) throw std::runtime_error(opened.error().message());
        return std::move(*opened);
    }();

    IngestMeetingFixture() {
        ingest_bench_ok(qv::db::create_session(db, "s1", "Quarterly pricing review"));
        for (int i = 0; i < kNotes; ++i)
            ingest_bench_ok(qv::db::add_note(
                db, fmt::format("n{}", i), "s1",
                fmt::format("Note {}: the discount for the enterprise tier needs sign-off from finance before the "
                            "launch on June 17, and legal reviews the pricing page again.",
                            i),
                2.0 * i, i, "[]"));
        for (int i = 0; i < kInsights; ++i)
            ingest_bench_ok(qv::db::insert_insight(
                db, fmt::format("i{}", i), "s1", i % 2 ? "decision" : "action",
                fmt::format("Insight {}: Ben owns the pricing page rewrite and shares a draft with legal by Friday.", i)));
        for (int i = 0; i < kHighlights; ++i)
            ingest_bench_ok(qv::db::insert_highlight(
                db, fmt::format("h{}", i), "s1", "quote",
                fmt::format("Highlight {}: we cannot ship the new tier without the legal sign-off.", i), i, i + 1));
        for (int i = 0; i < kTopics; ++i) {
            auto topic = qv::db::open_topic(db, "s1", fmt::format("Topic {}", i), std::nullopt, 30.0 * i, i);
            if (!topic) throw std::runtime_error(topic.error().message());
            ingest_bench_ok(qv::db::set_topic_summary(db, "s1", *topic, "Pricing tiers and the launch plan"));
        }
    }
    // The inbox as before the first run, so every run files the whole meeting.
    void empty_inbox() {
        for (const char* sql : {"DELETE FROM note_proposals", "DELETE FROM note_activity", "DELETE FROM note_embeddings"})
            if (auto done = db.execute(sql, {}); !done) throw std::runtime_error(done.error().message());
    }
    void run(benchmark::State& state, const qv::llm::SharedLlmEngine* engine) {
        for (auto _ : state) {
            state.PauseTiming();
            empty_inbox();
            state.ResumeTiming();
            auto summary = qv::notes::ingest::run_notes_ingest_for_meeting_internal(db, engine, "s1");
            if (!summary || (*summary)["created"] != kNotes + kInsights + kHighlights + kTopics)
                return state.SkipWithError("the meeting was not filed whole");
        }
    }
};

// Wall and calling-thread CPU time, in milliseconds. On a loaded machine the wall time of 160
// round trips swings by more than ingestion adds; the thread's CPU time does not.
struct IngestBenchClock {
    double wall_ms = 0.0;
    double cpu_ms = 0.0;
    static IngestBenchClock now() {
        timespec cpu{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
        return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6};
    }
    IngestBenchClock since(const IngestBenchClock& start) const {
        return {wall_ms - start.wall_ms, cpu_ms - start.cpu_ms};
    }
};

// The 160 classification calls of a meeting with nothing around them: the replies' own share.
IngestBenchClock ingest_bench_calls_alone(const qv::llm::SharedLlmEngine& engine) {
    const std::string text =
        "Note 1: the discount for the enterprise tier needs sign-off from finance before the launch on June 17.";
    const auto start = IngestBenchClock::now();
    for (int i = 0; i < kModelCalls; ++i) {
        auto c = qv::notes::ingest::classify_candidate(&engine, "Quarterly pricing review", text, "text");
        if (c.confidence != 0.82) throw std::runtime_error("the double's reply was not read");
    }
    return IngestBenchClock::now().since(start);
}

// Each iteration also runs the calls alone, untimed, right before: the difference of the two,
// taken side by side, is what ingestion adds to its replies even when the machine's load
// drifts between iterations.
void BM_IngestMeeting(benchmark::State& state) {
    IngestMeetingFixture meeting;
    qv::bench::DoubleEngine model("");
    model.srv.set_fallback({.body = ingest_bench_reply()});
    IngestBenchClock beyond;
    for (auto _ : state) {
        state.PauseTiming();
        meeting.empty_inbox();
        const auto calls = ingest_bench_calls_alone(model.engine);
        state.ResumeTiming();
        const auto start = IngestBenchClock::now();
        auto summary = qv::notes::ingest::run_notes_ingest_for_meeting_internal(meeting.db, &model.engine, "s1");
        const auto took = IngestBenchClock::now().since(start);
        beyond.wall_ms += took.wall_ms - calls.wall_ms;
        beyond.cpu_ms += took.cpu_ms - calls.cpu_ms;
        if (!summary || (*summary)["created"] != kNotes + kInsights + kHighlights + kTopics)
            return state.SkipWithError("the meeting was not filed whole");
    }
    std::vector<std::size_t> sizes;
    for (const auto& r : model.srv.requests())
        if (r.method == "POST") sizes.push_back(r.body.size());
    if (sizes.size() != 2 * kModelCalls * static_cast<std::size_t>(state.iterations()))
        return state.SkipWithError("not one model call per note, insight and highlight");
    // The last run's requests are the ingestion's own.
    const auto bytes = std::accumulate(sizes.end() - kModelCalls, sizes.end(), std::size_t{0});
    state.counters["model_calls"] = kModelCalls;
    state.counters["bytes_per_call"] = static_cast<double>(bytes) / kModelCalls;
    state.counters["beyond_replies_ms"] = beyond.wall_ms / static_cast<double>(state.iterations());
    state.counters["beyond_replies_cpu_ms"] = beyond.cpu_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_IngestMeeting)->Unit(benchmark::kMillisecond)->UseRealTime();

// What ingestion costs when no model is loaded: reads, the fallback classification and the
// writes of 170 proposals with their index records.
void BM_IngestMeetingWithoutModel(benchmark::State& state) {
    IngestMeetingFixture meeting;
    meeting.run(state, nullptr);
}
BENCHMARK(BM_IngestMeetingWithoutModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

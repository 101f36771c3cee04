// Meeting ingestion of a full meeting (80 notes, 40 insights, 40 highlights, 30 topics: the
// most one run files) into an empty inbox: against the model-server double answering every
// classification at once, without a model, and the 160 classification calls alone. The first
// less the third is the time ingestion spends beyond the replies; the request size is counted
// per model call.
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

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

void BM_IngestMeeting(benchmark::State& state) {
    IngestMeetingFixture meeting;
    qv::bench::DoubleEngine model("");
    model.srv.set_fallback({.body = ingest_bench_reply()});
    meeting.run(state, &model.engine);
    const auto requests = model.srv.requests();
    std::size_t bytes = 0;
    std::size_t posts = 0;
    for (const auto& r : requests) {
        if (r.method != "POST") continue;
        bytes += r.body.size();
        ++posts;
    }
    if (posts != kModelCalls * static_cast<std::size_t>(state.iterations()))
        return state.SkipWithError("not one model call per note, insight and highlight");
    state.counters["model_calls"] = kModelCalls;
    state.counters["bytes_per_call"] = static_cast<double>(bytes) / static_cast<double>(posts);
}
BENCHMARK(BM_IngestMeeting)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IngestMeetingWithoutModel(benchmark::State& state) {
    IngestMeetingFixture meeting;
    meeting.run(state, nullptr);
}
BENCHMARK(BM_IngestMeetingWithoutModel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The replies' own share: the same 160 classification calls with nothing around them.
void BM_IngestClassificationCallsAlone(benchmark::State& state) {
    qv::bench::DoubleEngine model("");
    model.srv.set_fallback({.body = ingest_bench_reply()});
    const std::string text =
        "Note 1: the discount for the enterprise tier needs sign-off from finance before the launch on June 17.";
    for (auto _ : state) {
        for (int i = 0; i < kModelCalls; ++i) {
            auto c = qv::notes::ingest::classify_candidate(&model.engine, "Quarterly pricing review", text, "text");
            if (c.confidence != 0.82) return state.SkipWithError("the double's reply was not read");
            benchmark::DoNotOptimize(c);
        }
    }
    state.counters["model_calls"] = kModelCalls;
}
BENCHMARK(BM_IngestClassificationCallsAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

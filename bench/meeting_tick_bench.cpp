// The meeting tick runs every 30 s while recording, so its own work must stay small however
// long the meeting gets: one tick on a session of 5,000 rows, 500 notes and 20 topics against
// a model-server double that answers at once, and the model round trip alone (the same
// messages), whose difference is the tick's share. Single ticks are repeated for a p95.
//
// Beside it, what the real llama-server (the tiny 8K test model) can reuse between two ticks
// one row apart: the share of the second request's prompt tokens served from its cache.
#include <benchmark/benchmark.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/guarded.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/notes.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/topics.h"
#include "llm/hardware.h"
#include "llm/llm_config.h"
#include "llm/llm_priority.h"
#include "llm/server_process.h"
#include "llm/shared_engine.h"
#include "meeting/grounding/contract_store.h"
#include "meeting/meeting_tick.h"
#include "model_double.h"
#include "speaker/speaker_registry.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace {

using nlohmann::json;
namespace meeting = qv::meeting;
namespace db = qv::db;

constexpr int kRows = 5000;
constexpr int kNotes = 500;
constexpr int kTopics = 20;
constexpr const char* kSession = "bench-session";

// A meeting of `rows` rows (two speakers, 6 s apart, sentences of about 60 bytes), `topics`
// topics over it (all but the last closed with a summary), and `notes` model notes spread over
// the topics, a fifth of them decisions or action items.
struct MeetingStore {
    qv::test::TempDir dir{"bench-tick"};
    db::Database database = *db::Database::open(dir.path());

    MeetingStore(int rows, int notes, int topics) {
        (void)db::create_session(database, kSession, "Quarterly planning");
        (void)database.transaction([&]() -> qv::Status {
            for (int n = 1; n <= rows; ++n) {
                const int index = n % 2 == 1 ? 1 : 2;
                auto id = db::insert_segment(
                    database, {.session_id = kSession,
                               .sequence_number = n,
                               .speaker = fmt::format("Speaker {}", index),
                               .speaker_index = index,
                               .text = fmt::format("Row {} says the rollout plan needs one more review by Friday.", n),
                               .start_time = 6.0 * n,
                               .end_time = 6.0 * n + 5.0,
                               .audio_source = "system"});
                if (!id) return std::unexpected(id.error());
            }
            return {};
        });
        std::vector<std::string> topic_ids;
        const int rows_per_topic = std::max(rows / topics, 1);
        for (int t = 0; t < topics; ++t) {
            const int first = t * rows_per_topic + 1;
            auto id = db::open_topic(database, kSession, fmt::format("Topic {}", t), std::nullopt, 6.0 * first, first);
            if (!id) continue;
            topic_ids.push_back(*id);
            if (t + 1 == topics) break;
            const int last = first + rows_per_topic - 1;
            (void)db::close_topic(database, *id, last, 6.0 * last + 5.0);
            (void)db::set_topic_summary(database, kSession, *id, fmt::format("Topic {} settled its open points.", t));
        }
        static const char* kTags[] = {R"(["ai","key-point"])", R"(["ai","key-point"])", R"(["ai","key-point"])",
                                      R"(["ai","decision"])", R"(["ai","action-item"])"};
        for (int i = 0; i < notes; ++i) {
            const std::string id = qv::new_uuid_v4();
            (void)db::add_note(database, id, kSession, fmt::format("Note {}: the team agreed on item {}.", i, i),
                               6.0 * (i * rows / std::max(notes, 1) + 1), std::nullopt, kTags[i % 5]);
            if (!topic_ids.empty()) (void)db::tag_note_with_topic(database, id, topic_ids[i * topic_ids.size() / notes]);
        }
        meeting::grounding::save_grounding_contract(database, "meeting_notes", kSession,
                                                    {.intent = "Notes a latecomer can act on",
                                                     .success_criteria = {"names every owner"}});
    }
};

// What a tick sees of the application besides the database.
struct TickParts {
    qv::speaker::SpeakerRegistry speakers;
    qv::Guarded<std::optional<std::string>> topic_slot;
    meeting::TickServices services(db::Database& database, const qv::llm::SharedLlmEngine& engine) {
        return {.db = database,
                .engine = engine,
                .speakers = speakers,
                .current_topic_slot = topic_slot,
                .is_recording = [] { return true; },
                .change_point_within = [](double, double) { return false; }};
    }
};

// Keeps the open topic and changes nothing, so every tick sees the same state.
std::string quiet_reply(int topics) {
    return json{{"topic_status", "continue"}, {"topic", fmt::format("Topic {}", topics - 1)},
                {"operations", json::array()}}
        .dump();
}

using qv::bench::DoubleEngine;
using qv::bench::p95;

}  // namespace

// `range(0)`: the rows new since the last tick (60: a tick on time; all: a page that starts late).
static void BM_MeetingTick(benchmark::State& state) {
    MeetingStore store(kRows, kNotes, kTopics);
    DoubleEngine d(quiet_reply(kTopics));
    TickParts parts;
    const auto services = parts.services(store.database, d.engine);
    const auto last_processed = static_cast<std::int32_t>(kRows - state.range(0));
    if (meeting::run_meeting_tick(services, kSession, last_processed).value("processed", false) != true)
        return state.SkipWithError("the tick did not process");
    for (auto _ : state) benchmark::DoNotOptimize(meeting::run_meeting_tick(services, kSession, last_processed));
    state.counters["prompt_bytes"] = static_cast<double>(d.srv.requests().back().body.size());
}
BENCHMARK(BM_MeetingTick)->Arg(60)->Arg(kRows)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

// The same request without the tick: what the double's round trip costs.
static void BM_TickRoundTripOnly(benchmark::State& state) {
    MeetingStore store(kRows, kNotes, kTopics);
    DoubleEngine d(quiet_reply(kTopics));
    TickParts parts;
    (void)meeting::run_meeting_tick(parts.services(store.database, d.engine), kSession, kRows - 60);
    const json sent = d.srv.requests().back().json();
    const std::string system = sent["messages"][0]["content"];
    const std::string user = sent["messages"][1]["content"];
    const json schema = sent["response_format"]["json_schema"]["schema"];
    for (auto _ : state)
        benchmark::DoNotOptimize(d.engine.simple_chat_schema(system, user, "meeting_tick", schema, 4000, 0.2f));
}
BENCHMARK(BM_TickRoundTripOnly)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(40)
    ->ComputeStatistics("p95", p95)->ReportAggregatesOnly(true);

// Two ticks one row apart on the real llama-server: the requests are the ones the tick sends
// (taken from the double), replayed in order; the second's prompt tokens served from the cache.
static void BM_TickPromptCacheOnRealServer(benchmark::State& state) {
    if (!std::filesystem::exists(qv::test::tiny_gguf_model_hd32_8k()))
        return state.SkipWithError("no test model: run make test-data");
    MeetingStore store(40, 30, 3);
    DoubleEngine d(quiet_reply(3));
    TickParts parts;
    const auto services = parts.services(store.database, d.engine);
    (void)meeting::run_meeting_tick(services, kSession, 30);
    (void)db::insert_segment(store.database, {.session_id = kSession,
                                              .sequence_number = 41,
                                              .speaker = "Speaker 2",
                                              .speaker_index = 2,
                                              .text = "Row 41 moves the review to Monday.",
                                              .start_time = 246.0,
                                              .end_time = 251.0,
                                              .audio_source = "system"});
    (void)meeting::run_meeting_tick(services, kSession, 40);
    const auto sent = d.srv.requests();
    if (sent.size() < 2) return state.SkipWithError("the ticks sent nothing");
    const std::string first = sent[sent.size() - 2].body, second = sent.back().body;

    qv::llm::HardwareProfile two_cores;
    two_cores.perf_cores = 2;
    auto port = qv::test::free_loopback_port();
    if (!port) return state.SkipWithError("no free port");
    qv::llm::ServerStartOptions options;
    options.port = static_cast<std::uint16_t>(*port);
    qv::llm::SharedLlmEngine engine;
    auto loaded = qv::llm::SharedLlmEngine::load_static(
        engine.slot(), qv::test::llama_server_path(), qv::test::tiny_gguf_model_hd32_8k().string(),
        qv::llm::LlmConfig::cpu_fallback("tiny-random-hd32-8k", two_cores), options);
    if (!loaded) return state.SkipWithError(loaded.error().message().c_str());
    const std::string url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", options.port);
    double cached = 0, prompt = 0;
    for (auto _ : state) {
        (void)qv::llm::llm_priority::post_json(url, first, 300);
        auto reply = qv::llm::llm_priority::post_json(url, second, 300);
        if (!reply) return state.SkipWithError(reply.error().message().c_str());
        const json timings = json::parse(*reply, nullptr, false).value("timings", json::object());
        cached = timings.value("cache_n", 0.0);
        prompt = timings.value("prompt_n", 0.0);
    }
    engine.unload();
    if (cached + prompt <= 0) return state.SkipWithError("the server reported no timings");
    state.counters["cache_share"] = cached / (cached + prompt);
    state.counters["prompt_tokens"] = cached + prompt;
}
BENCHMARK(BM_TickPromptCacheOnRealServer)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();

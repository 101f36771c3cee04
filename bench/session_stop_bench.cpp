// The end of a recording: how long `stop_session` takes while the model server is busy with a
// long generation (it must never wait for it), and how long the audio loop takes from the
// cleared recording flag to its last final row stored, with a scripted recogniser and a
// 20 s system turn stream plus a microphone tail left to flush.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "db/database.h"
#include "db/sessions.h"
#include "llm/server_process.h"
#include "scripted_speech.h"
#include "session/app_state.h"
#include "session/audio_loop.h"
#include "session/live_commit.h"
#include "session/session_stop.h"
#include "support/fake_llm_server.h"
#include "support/log_capture.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::session::AppState;

std::unique_ptr<AppState> stop_bench_state(const fs::path& dir, qv::session::SessionHooks hooks = {}) {
    auto db = qv::db::Database::open(dir);
    if (!db) return nullptr;
    return std::make_unique<AppState>(
        AppState::Parts{.db = std::move(*db), .app_data_dir = dir, .hooks = std::move(hooks)});
}

// What a session start leaves for a stop to end.
bool stop_bench_recording(AppState& app) {
    const auto id = qv::new_uuid_v4();
    if (!qv::db::create_session(app.db, id, std::nullopt)) return false;
    app.current_session_id.set(id);
    app.is_recording.set(true);
    auto [capture_tx, capture_rx] = qv::make_channel<std::monostate>();
    app.capture_stop_tx.set(std::move(capture_tx));
    app.speaker_registry.set(0, "You");
    return true;
}

// stop_session while the model server spends 60 s on one generation.
void BM_StopSessionDuringGeneration(benchmark::State& state) {
    qv::test::LogCapture quiet(true);
    qv::test::TempDir dir("bench-stop");
    auto srv = std::make_unique<qv::test::FakeLlmServer>(
        std::vector<qv::test::FakeReply>{{.body = qv::test::chat_reply("late"), .delay = 60s}});
    srv->answer_probes();
    auto app = stop_bench_state(dir.path());
    if (!app) return state.SkipWithError("database did not open");
    app->llm_engine.install(qv::llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv->port())));
    (void)app->llm_engine.is_ready();
    std::jthread generation([&] {
        (void)app->llm_engine.chat({{.role = "user", .content = "a long answer"}}, std::nullopt, 512, 0.2f);
    });
    std::this_thread::sleep_for(200ms);   // the generation holds the request lock

    for (auto _ : state) {
        state.PauseTiming();
        if (!stop_bench_recording(*app)) return state.SkipWithError("session row not created");
        state.ResumeTiming();
        if (!qv::session::stop_session(*app)) return state.SkipWithError("stop failed");
    }
    if (app->is_recording.get()) state.SkipWithError("still recording");
    srv.reset();   // ends the generation, and the action-item threads waiting behind it
    generation.join();
}
BENCHMARK(BM_StopSessionDuringGeneration)->Unit(benchmark::kMillisecond)->Iterations(20);

// From the cleared recording flag to the loop's end, its last final row stored. The capture
// side is gone, so the drain ends at once: all of it is flushing.
void BM_StopFlagToLastFinalRow(benchmark::State& state) {
    qv::test::LogCapture quiet(true);
    qv::test::ScriptedState script;
    script.generate = [](std::span<const float> samples) {
        return std::vector<qv::test::ScriptedSegment>{qv::bench::heard_words(0.0, samples, 8)};
    };
    std::size_t stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        qv::test::TempDir dir("bench-stop-loop");
        qv::session::SessionHooks hooks;
        // A stand-in for the token commit: the block as one pending system row.
        hooks.loop.commit_tokens = [](AppState& app, qv::EventSink* sink, std::string_view sid,
                                      std::vector<qv::transcription::TokenTiming> tokens,
                                      qv::session::WriteSource source, std::string_view) {
            qv::transcription::Segment row;
            row.sequence_number = static_cast<std::uint32_t>(app.next_sequence_number.fetch_add(1));
            row.speaker = "(pending)";
            row.speaker_index = -1;
            for (const auto& t : tokens) row.text += t.text;
            row.start_time_seconds = tokens.front().start;
            row.end_time_seconds = tokens.back().end;
            row.is_final = true;
            row.tokens = std::move(tokens);
            qv::session::commit_segment_span_aware(app, sink, sid, std::move(row), "system", source, {.emit = true});
            return std::size_t{1};
        };
        auto app = stop_bench_state(dir.path(), hooks);
        if (!app) return state.SkipWithError("database did not open");
        app->transcription_engine.set(
            qv::transcription::TranscriptionEngine(std::make_unique<qv::test::ScriptedContext>(script)));
        app->mic_muted.set(false);
        const auto id = qv::new_uuid_v4();
        if (!qv::db::create_session(app->db, id, std::nullopt)) return state.SkipWithError("session row not created");
        app->is_recording.set(true);
        auto [tx, rx] = qv::make_channel<qv::session::AudioMessage>();
        qv::session::AudioLoop loop(*app, {.session_id = id, .session_start = std::chrono::steady_clock::now(),
                                           .audio = std::move(rx)});
        loop.lanes().system_turn->push_samples(qv::bench::lane_audio(20.0, 0.0));
        loop.lanes().mic_turn->push_samples(qv::bench::lane_audio(6.0, 0.0));
        tx.reset();
        app->is_recording.set(false);
        state.ResumeTiming();

        loop.run({});

        state.PauseTiming();
        stored = static_cast<std::size_t>(
            app->db.query_one("SELECT COUNT(*) FROM segments", {}, [](const qv::db::Statement& r) { return r.int64(0); })
                .value()
                .value_or(0));
        state.ResumeTiming();
    }
    if (stored < 2) state.SkipWithError("the flush stored no rows");
    state.counters["rows"] = static_cast<double>(stored);
}
BENCHMARK(BM_StopFlagToLastFinalRow)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
BENCHMARK_MAIN();

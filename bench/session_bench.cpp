// Recording-session costs: how long a chunk takes from the system-audio helper's write to the
// audio loop's decode step (through the capture thread, the audio channel and the intake), what
// the intake of one 100 ms system chunk costs with its disk write, and what a session start
// costs once the whisper engine is loaded.
//
// The latency benchmark runs this program a second time as the fake helper
// (QV_BENCH_STAMP_WRITER set): it writes 100 ms blocks every 100 ms, each starting with its
// write time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/runtime.h"
#include "core/uuid.h"
#include "db/database.h"
#include "session/app_state.h"
#include "session/audio_intake.h"
#include "session/audio_loop.h"
#include "session/capture_thread.h"
#include "session/session_start.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "stamp_writer.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qv::bench::now_ns;
using qv::bench::percentile;
using qv::session::AppState;

constexpr std::size_t kBlockSamples = 1600;   // 100 ms
constexpr int kBlocks = 50;                   // 5 s

std::unique_ptr<AppState> bench_state(const fs::path& dir, qv::session::SessionHooks hooks = {}) {
    auto db = qv::db::Database::open(dir);
    if (!db) return nullptr;
    return std::make_unique<AppState>(AppState::Parts{.db = std::move(*db), .app_data_dir = dir, .hooks = std::move(hooks)});
}

// The stamp in the first four samples of a block in the lane's buffer.
std::int64_t block_stamp(std::span<const float> block) {
    std::int16_t raw[4];
    for (int i = 0; i < 4; ++i) raw[i] = static_cast<std::int16_t>(block[static_cast<std::size_t>(i)] * 32768.0f);
    std::int64_t t;
    std::memcpy(&t, raw, sizeof t);
    return t;
}

// From the helper's write to the block in the loop's decode step.
void BM_CaptureToLoopLatency(benchmark::State& state) {
    qv::test::LogCapture quiet(true);
    const auto self = fs::read_symlink("/proc/self/exe");
    ::setenv("QV_BENCH_STAMP_WRITER", "1", 1);
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        qv::test::TempDir dir("bench-capture-loop");
        std::mutex mutex;
        std::size_t next_block = 0;
        qv::session::SessionHooks hooks;
        hooks.loop.commit = [&](qv::session::LoopContext& ctx) {
            const std::int64_t arrived = now_ns();
            auto ring = ctx.lanes.system_turn->buffer();
            std::lock_guard lock(mutex);
            for (; (next_block + 1) * kBlockSamples <= ring.size(); ++next_block)
                latencies_ms.push_back(static_cast<double>(arrived - block_stamp(ring.subspan(next_block * kBlockSamples))) /
                                       1e6);
        };
        auto app = bench_state(dir.path(), hooks);
        if (!app) return state.SkipWithError("database did not open");
        app->mic_muted.set(true);
        app->is_recording.set(true);
        const auto id = qv::new_uuid_v4();
        (void)app->audio_buffer_manager.with([&](auto& b) { return b.start_session(id); });
        auto [audio_tx, audio_rx] = qv::make_channel<qv::session::AudioMessage>();
        auto [stop_tx, stop_rx] = qv::make_channel<std::monostate>();
        qv::session::AudioLoop loop(*app, {.session_id = id,
                                           .session_start = std::chrono::steady_clock::now(),
                                           .audio = std::move(audio_rx)});
        std::jthread capture([&, in = qv::session::CaptureThreadInputs{std::nullopt, dir.path() / "no-hushwell", self,
                                                                       std::move(audio_tx), std::move(stop_rx)}](
                                 std::stop_token st) mutable { qv::session::run_capture_thread(*app, std::move(in), st); });
        std::jthread looping([&](std::stop_token st) { loop.run(st); });
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (next_block >= kBlocks) break;
            }
            if (std::chrono::steady_clock::now() > deadline) return state.SkipWithError("blocks went missing");
            std::this_thread::sleep_for(20ms);
        }
    }
    ::unsetenv("QV_BENCH_STAMP_WRITER");
    state.counters["median_ms"] = percentile(latencies_ms, 0.5);
    state.counters["p95_ms"] = percentile(latencies_ms, 0.95);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
}
BENCHMARK(BM_CaptureToLoopLatency)->Iterations(2)->Unit(benchmark::kSecond);

// One queued 100 ms system chunk: conversion, the turn stream, the chunk file and its
// position file, the hand-off to diarization.
void BM_IntakeOneSystemChunk(benchmark::State& state) {
    qv::test::LogCapture quiet(true);
    qv::test::TempDir dir("bench-intake");
    auto app = bench_state(dir.path());
    if (!app) return state.SkipWithError("database did not open");
    const auto id = qv::new_uuid_v4();
    if (!app->audio_buffer_manager.with([&](auto& b) { return b.start_session(id); }))
        return state.SkipWithError("buffer did not start");
    auto [diar_tx, diar_rx] = qv::make_channel<std::vector<float>>();
    app->diarization_audio_tx.set(std::move(diar_tx));
    qv::session::LiveLanes lanes(qv::SystemClock::instance());
    lanes.system_turn = qv::transcription::TurnStream::default_live(qv::session::kLaneSampleRate);
    qv::session::IntakeState intake;
    auto [tx, rx] = qv::make_channel<qv::session::AudioMessage>();
    qv::audio::SampleChunk chunk(kBlockSamples);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::int16_t>((i * 131) % 4000 - 2000);

    std::vector<double> took_ms;
    std::size_t n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tx.send({qv::session::AudioSource::System, chunk});
        if (++n % 100 == 0) {
            lanes.system_turn->fast_forward(0.0);   // a decode would keep the ring this short
            while (diar_rx.try_recv()) {
            }
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = qv::session::take_audio(*app, rx, lanes, intake);
        took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (r.taken != 1) return state.SkipWithError("the chunk was not taken");
    }
    if (!fs::exists(dir.path() / "audio_buffer" / id / "1.pcm")) return state.SkipWithError("nothing reached the disk");
    state.counters["p50_ms"] = percentile(took_ms, 0.5);
    state.counters["p95_ms"] = percentile(took_ms, 0.95);
}
BENCHMARK(BM_IntakeOneSystemChunk)->Iterations(3000)->Unit(benchmark::kMicrosecond);

// A start with the engine already loaded: the row, the resets, the buffer folder, the three
// workers. Capture finds no helpers and ends at once; the warm-up finds no model server.
void BM_StartSessionEngineLoaded(benchmark::State& state) {
    qv::test::LogCapture quiet(true);
    qv::test::TempDir dir("bench-start");
    fs::create_directories(dir.path() / "models");
    fs::create_symlink(qv::test::tiny_whisper_model(), dir.path() / "models" / "ggml-large-v3-turbo.bin");
    qv::Runtime runtime(qv::Runtime::Options{.task_threads = 1, .blocking_threads = 1});
    auto db = qv::db::Database::open(dir.path());
    if (!db) return state.SkipWithError("database did not open");
    auto app = std::make_unique<AppState>(AppState::Parts{.db = std::move(*db),
                                                          .app_data_dir = dir.path(),
                                                          .runtime = &runtime,
                                                          .hooks = {.helpers_dir = dir.path() / "helpers"}});
    app->llm_host.find_server = [] { return std::optional<fs::path>(); };
    if (auto first = qv::session::start_session(*app, {}); !first) return state.SkipWithError(first.error().message().c_str());

    std::vector<double> took_ms;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto id = qv::session::start_session(*app, {.mic_muted = true});
        took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!id) return state.SkipWithError(id.error().message().c_str());
    }
    state.counters["p50_ms"] = percentile(took_ms, 0.5);
    state.counters["p95_ms"] = percentile(took_ms, 0.95);
}
BENCHMARK(BM_StartSessionEngineLoaded)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("QV_BENCH_STAMP_WRITER") != nullptr) return qv::bench::run_stamp_writer(kBlockSamples, kBlocks, 100ms);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

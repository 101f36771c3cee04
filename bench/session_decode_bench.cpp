// The loop's decode step and the bounding of long system rows: what bounding a long row costs,
// what the decode step costs per decode besides whisper, how often the lanes decode per minute
// of audio, and how long a captured chunk takes to show up as provisional text.
//
// The scripted recogniser hears one word every 0.35 s on the session timeline wherever the
// audio is loud, every eighth word ending a sentence; the latency benchmark can also run the
// tiny random whisper model (random weights: it decodes to its token limit, which is no
// measure of a real model's speed).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/events.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/database.h"
#include "session/app_state.h"
#include "session/audio_loop.h"
#include "session/decode_lanes.h"
#include "session/system_row_bounds.h"
#include "scripted_speech.h"
#include "stamp_writer.h"
#include "support/scripted_context.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "transcription/engine.h"
#include "transcription/turn_stream.h"

namespace {

using namespace std::chrono_literals;
using qv::bench::percentile;
using qv::session::AppState;
using qv::session::DecodeLanes;
using qv::session::DecodeOutput;
using qv::session::LiveLanes;
using qv::transcription::TokenTiming;
using qv::transcription::TranscriptionEngine;

constexpr std::size_t kChunk = 1600;   // 100 ms
constexpr double kMinuteS = 60.0;
constexpr long kWordsPerSentence = 8;

qv::test::ScriptedSegment words_heard(double offset, std::span<const float> samples) {
    return qv::bench::heard_words(offset, samples, kWordsPerSentence);
}

double thread_cpu_us() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

std::unique_ptr<AppState> bench_state(const std::filesystem::path& dir, qv::EventSink* events = nullptr,
                                      qv::session::SessionHooks hooks = {}) {
    auto db = qv::db::Database::open(dir);
    if (!db) return nullptr;
    return std::make_unique<AppState>(
        AppState::Parts{.db = std::move(*db), .app_data_dir = dir, .events = events, .hooks = std::move(hooks)});
}

// A live system row of `n` tokens, 0.3 s a word. Arg 0: sentences of twelve words with a comma
// in each and boundary hints at every sentence start; arg 1: one unpunctuated run (every cut
// is a forced one, the slowest search).
void BM_BoundSystemRow(benchmark::State& state) {
    const std::size_t n = 300;
    const bool plain = state.range(0) == 1;
    std::vector<TokenTiming> tokens;
    std::vector<double> hints;
    for (std::size_t i = 0; i < n; ++i) {
        const double start = 0.3 * static_cast<double>(i);
        std::string text = plain || i % 12 != 0 ? " word" : " Next";
        if (!plain && i % 12 == 5) text += ",";
        if (!plain && i % 12 == 11) text += ".";
        if (!plain && i % 12 == 0 && i > 0) hints.push_back(start);
        tokens.push_back({.text = std::move(text), .start = start, .end = start + 0.28, .prob = 0.9f});
    }
    std::size_t ranges = 0;
    for (auto _ : state) {
        auto r = qv::session::bounded_system_token_ranges_with_hints(tokens, hints, 10.0);
        ranges = r.size();
        benchmark::DoNotOptimize(r);
    }
    if (ranges < 2) return state.SkipWithError("the row was not cut");
    state.counters["ranges"] = static_cast<double>(ranges);
}
BENCHMARK(BM_BoundSystemRow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The decode step's own work per decode of the system turn stream (trigger, token ends, hints,
// utterance decision, commit, block, provisional event and live text file) over the scripted
// recogniser. The engine wrapper is in the figure: it reads the process's memory through `ps`
// on every tenth decode, which the p95 shows. Wall and thread CPU time per decode: on a busy
// machine the CPU time is the steadier figure.
void BM_DecodeStepPerDecode(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    qv::test::TempDir dir("bench-decode-step");
    auto app = bench_state(dir.path());
    if (!app) return state.SkipWithError("database did not open");
    app->mic_muted.set(true);
    LiveLanes lanes(qv::SystemClock::instance());
    lanes.system_turn = qv::transcription::TurnStream::default_live(qv::session::kLaneSampleRate);
    qv::test::ScriptedState script;
    auto* turn = &*lanes.system_turn;
    script.generate = [turn](std::span<const float> samples) {
        return std::vector{words_heard(turn->buffer_start_s(), samples)};
    };
    app->transcription_engine.set(TranscriptionEngine(std::make_unique<qv::test::ScriptedContext>(script)));
    DecodeLanes decode(*app, qv::new_uuid_v4());
    const auto audio = qv::bench::lane_audio(3.0, 0.0);

    std::vector<double> took_us, cpu_us;
    std::size_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        turn->push_samples(audio);
        DecodeOutput out;
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_us();
        decode.run(lanes, turn->stream_end_s(), out);
        cpu_us.push_back(thread_cpu_us() - c0);
        took_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        blocks += out.system_block.has_value();
    }
    qv::set_log_to_stderr(true);
    if (script.calls.size() != took_us.size()) return state.SkipWithError("not every step decoded");
    if (blocks == 0) return state.SkipWithError("nothing was committed");
    state.counters["p50_us"] = percentile(took_us, 0.5);
    state.counters["p95_us"] = percentile(took_us, 0.95);
    state.counters["cpu_p50_us"] = percentile(cpu_us, 0.5);
    state.counters["cpu_p95_us"] = percentile(cpu_us, 0.95);
    state.counters["commits"] = static_cast<double>(blocks);
}
BENCHMARK(BM_DecodeStepPerDecode)->Iterations(400)->Unit(benchmark::kMicrosecond);

// Decodes of the system turn stream per minute of audio. First arg: 0 for speech throughout, or
// the length in seconds of alternating speech and silence; second: how far the wall clock runs
// ahead of the audio (12: the lane lags).
void BM_TurnDecodesPerAudioMinute(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const double behind = static_cast<double>(state.range(1));
    const auto audio = qv::bench::lane_audio(kMinuteS, static_cast<double>(state.range(0)));
    std::size_t decodes = 0, blocks = 0;
    for (auto _ : state) {
        qv::test::TempDir dir("bench-turn-minute");
        auto app = bench_state(dir.path());
        if (!app) return state.SkipWithError("database did not open");
        app->mic_muted.set(true);
        LiveLanes lanes(qv::SystemClock::instance());
        lanes.system_turn = qv::transcription::TurnStream::default_live(qv::session::kLaneSampleRate);
        auto* turn = &*lanes.system_turn;
        qv::test::ScriptedState script;
        script.generate = [turn](std::span<const float> samples) {
            return std::vector{words_heard(turn->buffer_start_s(), samples)};
        };
        app->transcription_engine.set(TranscriptionEngine(std::make_unique<qv::test::ScriptedContext>(script)));
        DecodeLanes decode(*app, qv::new_uuid_v4());
        blocks = 0;
        for (std::size_t at = 0; at < audio.size(); at += kChunk) {
            turn->push_samples(std::span(audio).subspan(at, kChunk));
            DecodeOutput out;
            decode.run(lanes, turn->stream_end_s() + behind, out);
            blocks += out.system_block.has_value();
        }
        decodes = script.calls.size();
    }
    qv::set_log_to_stderr(true);
    state.counters["decodes_per_audio_min"] = static_cast<double>(decodes);
    state.counters["commits_per_audio_min"] = static_cast<double>(blocks);
}
BENCHMARK(BM_TurnDecodesPerAudioMinute)
    ->Args({0, 0})
    ->Args({0, 12})
    ->Args({5, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Decodes of both sliding lanes per minute of audio. Arg: 0 for speech throughout, or the
// length in seconds of alternating speech and silence.
void BM_SlidingDecodesPerAudioMinute(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const auto audio = qv::bench::lane_audio(kMinuteS, static_cast<double>(state.range(0)));
    std::size_t decodes = 0;
    for (auto _ : state) {
        qv::test::TempDir dir("bench-sliding-minute");
        auto app = bench_state(dir.path());
        if (!app) return state.SkipWithError("database did not open");
        LiveLanes lanes(qv::SystemClock::instance());
        qv::test::ScriptedState script;
        // Each lane's decode sees its own window; the two lanes get the same audio here.
        const qv::transcription::SlidingWhisperStream* current = nullptr;
        script.generate = [&](std::span<const float> samples) {
            return std::vector{words_heard(current->buffer_start_s(), samples)};
        };
        app->transcription_engine.set(TranscriptionEngine(std::make_unique<qv::test::ScriptedContext>(script)));
        DecodeLanes decode(*app, qv::new_uuid_v4());
        for (std::size_t at = 0; at < audio.size(); at += kChunk) {
            const auto chunk = std::span(audio).subspan(at, kChunk);
            lanes.mic_sliding.push_samples(chunk);
            lanes.system_sliding.push_samples(chunk);
            // Both windows start together, so either one times the words.
            current = &lanes.mic_sliding;
            DecodeOutput out;
            decode.run(lanes, lanes.mic_sliding.buffer_end_s(), out);
        }
        decodes = script.calls.size() / 2;
    }
    qv::set_log_to_stderr(true);
    state.counters["decodes_per_lane_per_audio_min"] = static_cast<double>(decodes);
}
BENCHMARK(BM_SlidingDecodesPerAudioMinute)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(3);

// Page events of one kind with their arrival times.
class TimedEvents final : public qv::EventSink {
public:
    void deliver(std::string_view event, std::string_view payload) override {
        if (event != "transcript:provisional") return;
        const auto at = qv::bench::now_ns();
        const double end = nlohmann::json::parse(payload).value("end_time_seconds", 0.0);
        std::lock_guard lock(mutex_);
        ends_.emplace_back(at, end);
    }
    std::vector<std::pair<std::int64_t, double>> taken() {
        std::lock_guard lock(mutex_);
        return std::exchange(ends_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::int64_t, double>> ends_;
};

// From a system chunk's arrival in the audio channel to the first "transcript:provisional"
// whose window covers it, at the capture's real pace (30 s of speech per iteration). Arg 0:
// the scripted recogniser; arg 1: the tiny random whisper model.
void BM_ChunkToProvisional(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const bool whisper = state.range(0) == 1;
    if (whisper && !std::filesystem::exists(qv::test::tiny_whisper_model()))
        return state.SkipWithError("no tiny model; run make test-data");
    const double seconds = 30.0;
    const auto audio = qv::bench::lane_audio(seconds, 0.0);
    std::vector<double> latencies_ms;
    for (auto _ : state) {
        qv::test::TempDir dir("bench-chunk-provisional");
        TimedEvents events;
        auto app = bench_state(dir.path(), &events);
        if (!app) return state.SkipWithError("database did not open");
        app->mic_muted.set(true);
        app->is_recording.set(true);
        qv::test::ScriptedState script;
        const qv::transcription::TurnStream* turn = nullptr;
        if (whisper) {
            auto engine = TranscriptionEngine::load(qv::test::tiny_whisper_model().string());
            if (!engine) return state.SkipWithError(engine.error().message().c_str());
            app->transcription_engine.set(std::move(*engine));
        } else {
            script.generate = [&turn](std::span<const float> samples) {
                return std::vector{words_heard(turn->buffer_start_s(), samples)};
            };
            app->transcription_engine.set(TranscriptionEngine(std::make_unique<qv::test::ScriptedContext>(script)));
        }
        auto [tx, rx] = qv::make_channel<qv::session::AudioMessage>();
        qv::session::AudioLoop loop(*app, {.session_id = qv::new_uuid_v4(),
                                           .session_start = std::chrono::steady_clock::now(),
                                           .audio = std::move(rx)});
        turn = &*loop.lanes().system_turn;
        std::jthread looping([&](std::stop_token st) { loop.run(st); });

        std::vector<std::int64_t> sent;
        auto next = std::chrono::steady_clock::now();
        for (std::size_t at = 0; at + kChunk <= audio.size(); at += kChunk) {
            std::this_thread::sleep_until(next);
            next += 100ms;
            qv::audio::SampleChunk chunk(kChunk);
            for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::int16_t>(audio[at + i] * 32767.0f);
            sent.push_back(qv::bench::now_ns());
            tx.send({qv::session::AudioSource::System, std::move(chunk)});
        }
        std::this_thread::sleep_for(whisper ? 30s : 4s);
        app->is_recording.set(false);
        looping.join();

        std::size_t next_chunk = 0;
        for (const auto& [at, end] : events.taken())
            for (; next_chunk < sent.size() && 0.1 * static_cast<double>(next_chunk + 1) <= end + 1e-6; ++next_chunk)
                latencies_ms.push_back(static_cast<double>(at - sent[next_chunk]) / 1e6);
        state.counters["chunks_shown"] = static_cast<double>(next_chunk);
        state.counters["chunks_sent"] = static_cast<double>(sent.size());
    }
    qv::set_log_to_stderr(true);
    if (latencies_ms.empty()) return state.SkipWithError("no provisional text");
    state.counters["p50_ms"] = percentile(latencies_ms, 0.5);
    state.counters["p95_ms"] = percentile(latencies_ms, 0.95);
    state.counters["max_ms"] = percentile(latencies_ms, 1.0);
}
BENCHMARK(BM_ChunkToProvisional)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// Live decoding without whisper: how often the sliding window decodes per minute of audio, and
// what its own bookkeeping (window upkeep, speech gate, token agreement, ring, segment, prompt)
// costs per decode. The recogniser is scripted: one word every 0.35 s on the session timeline,
// so every decode agrees with the one before it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "core/log.h"
#include "scripted_speech.h"
#include "support/scripted_context.h"
#include "transcription/cross_source_echo.h"
#include "transcription/engine.h"
#include "transcription/provisional_buffer.h"
#include "transcription/sliding_stream.h"
#include "transcription/utterance_tracker.h"

namespace {

using qv::transcription::Segment;
using qv::transcription::SlidingWhisperStream;
using qv::transcription::TokenTiming;

using qv::bench::heard_words;
using qv::bench::kWordEveryS;
using qv::bench::lane_audio;

constexpr std::size_t kChunk = 1600;   // 100 ms capture chunks
constexpr double kMinuteS = 60.0;

struct MinuteRun {
    std::size_t decodes = 0;
    std::size_t words = 0;
};

// One minute of one lane as the session loop drives it: push each chunk, tick when due and not
// quiet.
template <class Tick>
MinuteRun run_minute(const std::vector<float>& audio, SlidingWhisperStream& stream, Tick&& tick) {
    MinuteRun run;
    for (std::size_t at = 0; at < audio.size(); at += kChunk) {
        stream.push_samples(std::span(audio).subspan(at, std::min(kChunk, audio.size() - at)));
        if (!stream.is_due() || stream.skip_quiet_tick()) continue;
        auto out = tick();
        if (out)
            for (const auto& s : *out) run.words += s.tokens.size();
    }
    return run;
}

// Decodes per minute of audio through the real engine over a scripted recogniser. Arg: 0 for
// speech throughout, or the length in seconds of alternating speech and silence.
void BM_SlidingDecodesPerAudioMinute(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const auto audio = lane_audio(kMinuteS, static_cast<double>(state.range(0)));
    MinuteRun last;
    for (auto _ : state) {
        qv::test::ScriptedState script;
        SlidingWhisperStream stream(16000, 6.0, 2.0);
        script.generate = [&](std::span<const float> samples) {
            return std::vector{heard_words(stream.buffer_start_s(), samples)};
        };
        qv::transcription::TranscriptionEngine engine{std::make_unique<qv::test::ScriptedContext>(script)};
        last = run_minute(audio, stream, [&] { return stream.tick(engine); });
        last.decodes = script.calls.size();
    }
    if (state.range(0) == 0 && last.words == 0) return state.SkipWithError("emitted nothing");
    state.counters["decodes_per_audio_min"] = static_cast<double>(last.decodes);
    state.counters["words_emitted"] = static_cast<double>(last.words);
    std::size_t spoken = 0;
    for (long k = 0; k * kWordEveryS < kMinuteS; ++k) spoken += audio[static_cast<std::size_t>(k * kWordEveryS * 16000)] != 0.0f;
    state.counters["words_spoken"] = static_cast<double>(spoken);
}
BENCHMARK(BM_SlidingDecodesPerAudioMinute)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond);

// The stream's own cost per decode: a minute of pushes and ticks with every decode's result
// recorded beforehand and replayed, so neither whisper nor the engine wrapper is in the figure.
void BM_SlidingBookkeepingPerDecode(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const auto audio = lane_audio(kMinuteS, 0.0);
    std::vector<std::vector<Segment>> recorded;
    {
        qv::test::ScriptedState script;
        SlidingWhisperStream stream(16000, 6.0, 2.0);
        script.generate = [&](std::span<const float> samples) {
            return std::vector{heard_words(stream.buffer_start_s(), samples)};
        };
        qv::transcription::TranscriptionEngine engine{std::make_unique<qv::test::ScriptedContext>(script)};
        run_minute(audio, stream, [&] {
            return stream.tick([&](std::span<const float> s, std::string_view p, double offset) {
                auto r = engine.transcribe_with_prompt(s, p, offset);
                if (r) recorded.push_back(*r);
                return r;
            });
        });
    }
    if (recorded.empty()) return state.SkipWithError("recorded no decode");
    std::size_t decodes = 0;
    auto started = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SlidingWhisperStream stream(16000, 6.0, 2.0);
        std::size_t next = 0;
        auto replay = [&](std::span<const float>, std::string_view, double) -> qv::Result<std::vector<Segment>> {
            return recorded[std::min(next++, recorded.size() - 1)];
        };
        auto run = run_minute(audio, stream, [&] { return stream.tick(replay); });
        benchmark::DoNotOptimize(run);
        decodes = next;
    }
    if (decodes != recorded.size()) return state.SkipWithError("replay went another way");
    double elapsed_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
    state.counters["decodes"] = static_cast<double>(decodes);
    // Wall time per decode, pushes included: the loop's whole share of the lane without whisper.
    state.counters["us_per_decode"] = elapsed_us / static_cast<double>(state.iterations() * decodes);
}
BENCHMARK(BM_SlidingBookkeepingPerDecode)->Unit(benchmark::kMillisecond);

// The turn stream's decision after each decode: a 12 s span of 40 tokens.
void BM_UtteranceDecision(benchmark::State& state) {
    std::vector<TokenTiming> tokens;
    std::vector<double> ends;
    for (int i = 0; i < 40; ++i) {
        TokenTiming t;
        t.text = i % 9 == 8 ? " end." : " word";
        t.start = 0.3 * i;
        t.end = t.start + 0.25;
        t.prob = 0.8f;
        tokens.push_back(t);
        ends.push_back(t.end);
    }
    std::vector<std::vector<float>> embeddings(tokens.size(), std::vector<float>(192, 0.07f));
    qv::transcription::UtteranceEndConfig config;
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::transcription::find_utterance_end_with_tail_speech(
            tokens, ends, embeddings, true, config, ends.back() + 0.1));
}
BENCHMARK(BM_UtteranceDecision)->Unit(benchmark::kMicrosecond);

// One decode's tokens into the provisional buffer, half of them already there.
void BM_ProvisionalAppend(benchmark::State& state) {
    std::vector<TokenTiming> tokens;
    for (int i = 0; i < 20; ++i) {
        TokenTiming t;
        t.text = " word";
        t.start = 0.3 * i;
        t.end = t.start + 0.25;
        tokens.push_back(t);
    }
    for (auto _ : state) {
        qv::transcription::ProvisionalBuffer buf;
        for (int d = 0; d < 7; ++d) {
            std::vector<TokenTiming> shifted = tokens;
            for (auto& t : shifted) t.start += 3.0 * d, t.end += 3.0 * d;
            benchmark::DoNotOptimize(buf.append(1, shifted));
        }
        benchmark::DoNotOptimize(buf.finalize_runs(true));
    }
    state.SetItemsProcessed(state.iterations() * 7);
}
BENCHMARK(BM_ProvisionalAppend)->Unit(benchmark::kMicrosecond);

// One microphone segment against a full ring of system texts.
void BM_EchoScanFullRing(benchmark::State& state) {
    qv::transcription::RecentSystemRing ring;
    for (int i = 0; i < 256; ++i) ring.record("and so we should probably go over the numbers again", 10.0, 11.0);
    Segment mic;
    mic.text = "we should go over the numbers";
    mic.start_time_seconds = 10.2;
    mic.end_time_seconds = 11.2;
    std::vector<Segment> mics{mic};
    std::vector<qv::transcription::EchoScanBatch> batches = {{"microphone", mics}};
    if (qv::transcription::scan_echo_candidates(batches, ring).size() != 256) return state.SkipWithError("no echo");
    for (auto _ : state) benchmark::DoNotOptimize(qv::transcription::scan_echo_candidates(batches, ring));
}
BENCHMARK(BM_EchoScanFullRing)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

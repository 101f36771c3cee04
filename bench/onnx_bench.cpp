// Cost of the ONNX models on the live path: voice activity per second of audio and one forced
// alignment call. The models and audio come from the test set-up (make test-data).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "audio/vad.h"
#include "core/log.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/forced_align.h"

namespace {

std::vector<float> onnx_bench_speech() { return qv::test::read_wav_pcm16(qv::test::speech_wav()); }

// One second of audio through is_speech_sys with a threshold no window reaches, so all 31 full
// windows and the padded 32nd run: the worst case of a call.
void BM_VadIsSpeechPerSecond(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    ::setenv("QUORVANE_VAD_THRESHOLD_SYS", "2", 1);
    auto vad = qv::audio::Vad::create(qv::test::silero_vad_path());
    ::unsetenv("QUORVANE_VAD_THRESHOLD_SYS");
    auto speech = onnx_bench_speech();
    if (!vad.is_silero() || speech.size() < 16000) return state.SkipWithError("no Silero model or speech audio");
    const std::span second(speech.data(), 16000);
    for (auto _ : state) benchmark::DoNotOptimize(vad.is_speech_sys(second));
    state.counters["audio_s_per_s"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["windows_per_s"] = benchmark::Counter(32.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VadIsSpeechPerSecond)->Unit(benchmark::kMillisecond);

// One 512-sample window: the cost of a loud stretch (it stops at the first window) and of
// probability_stateless.
void BM_VadOneWindow(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    auto vad = qv::audio::Vad::create(qv::test::silero_vad_path());
    auto speech = onnx_bench_speech();
    if (!vad.is_silero() || speech.size() < 16000) return state.SkipWithError("no Silero model or speech audio");
    const std::span window(speech.data() + 8000, qv::audio::Vad::kWindow);
    for (auto _ : state) benchmark::DoNotOptimize(vad.probability_stateless(window));
}
BENCHMARK(BM_VadOneWindow)->Unit(benchmark::kMicrosecond);

// One align() call on the last 3.2 s of speech with the wav2vec2 stand-in (real input and
// output shapes, tiny random network), at 2 and 4 intra-op threads.
void BM_AlignCall(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    const auto model = qv::test::test_data_dir() / "wav2vec2-base-960h-dual.onnx";
    auto aligner = qv::transcription::ForcedAligner::load(model, static_cast<int>(state.range(0)));
    auto speech = onnx_bench_speech();
    if (!aligner || speech.size() < 51200) return state.SkipWithError("no wav2vec2 stand-in or speech audio");
    const double tail = static_cast<double>(speech.size() - 51200) / 16000.0;
    std::vector<qv::transcription::TokenTiming> tokens;
    for (const char* word : {" let", " us", " review", " the", " budget", " for", " the", " next", " quarter"})
        tokens.push_back({.text = word, .start = tail + 0.3 * static_cast<double>(tokens.size())});
    if (!aligner->align(speech, tokens, 0.0)) return state.SkipWithError("align failed");
    for (auto _ : state) {
        auto copy = tokens;
        benchmark::DoNotOptimize(aligner->align(speech, copy, 0.0));
    }
}
BENCHMARK(BM_AlignCall)->Arg(2)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

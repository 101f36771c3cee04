// Cost of the ONNX models on the live path: voice activity per second of audio and one forced
// alignment call. The models and audio come from the test set-up (make test-data).
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "audio/onnx_env.h"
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
    auto vad = qv::audio::Vad::create(qv::test::silero_vad_path(), {.sys = 2.0f});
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

// Consecutive windows of speech with the recurrent state carried, as is_speech_sys runs them:
// through SileroVad::infer, and as the bare runtime runs them with the same session options on
// tensors made once (the state passed back by swapping two buffers, nothing copied). The gap
// between the two is what our wrapping costs a window; the bare figure is the model's own work.
void BM_VadWindowInfer(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    auto silero = qv::audio::SileroVad::load(qv::test::silero_vad_path());
    auto speech = onnx_bench_speech();
    if (!silero || speech.size() < 16000) return state.SkipWithError("no Silero model or speech audio");
    const std::size_t windows = speech.size() / qv::audio::Vad::kWindow;
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(silero->infer(std::span(speech).subspan(at * qv::audio::Vad::kWindow, qv::audio::Vad::kWindow)));
        at = (at + 1) % windows;
    }
}
BENCHMARK(BM_VadWindowInfer)->Unit(benchmark::kMicrosecond);

void BM_VadWindowBareRun(benchmark::State& state) {
    qv::set_log_to_stderr(false);
    auto speech = onnx_bench_speech();
    if (speech.size() < 16000) return state.SkipWithError("no speech audio");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    options.SetGraphOptimizationLevel(ORT_ENABLE_BASIC);
    options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    options.AddConfigEntry("session.inter_op.allow_spinning", "0");
    std::optional<Ort::Session> session;
    try {
        session.emplace(qv::audio::onnx_env(), qv::test::silero_vad_path().c_str(), options);
    } catch (const std::exception& e) {
        return state.SkipWithError(e.what());
    }
    Ort::AllocatorWithDefaultOptions alloc;
    std::vector<Ort::AllocatedStringPtr> names;
    std::vector<const char*> in_names, out_names;
    for (std::size_t i = 0; i < session->GetInputCount(); ++i)
        in_names.push_back(names.emplace_back(session->GetInputNameAllocated(i, alloc)).get());
    for (std::size_t i = 0; i < session->GetOutputCount(); ++i)
        out_names.push_back(names.emplace_back(session->GetOutputNameAllocated(i, alloc)).get());
    if (in_names.size() != 3 || out_names.size() != 2) return state.SkipWithError("not the Silero model's inputs");

    auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::size_t windows = speech.size() / qv::audio::Vad::kWindow;
    const std::array<std::int64_t, 2> audio_shape{1, static_cast<std::int64_t>(qv::audio::Vad::kWindow)};
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    const std::array<std::int64_t, 1> rate_shape{1};
    const std::array<std::int64_t, 2> prob_shape{1, 1};
    std::array<qv::audio::SileroVad::State, 2> states{};
    std::int64_t rate = 16000;
    float prob = 0.0f;
    // Every window's input tensor, made over the audio itself, and the two ways round of the state.
    std::vector<Ort::Value> audio;
    for (std::size_t w = 0; w < windows; ++w)
        audio.push_back(Ort::Value::CreateTensor<float>(memory, speech.data() + w * qv::audio::Vad::kWindow,
                                                        qv::audio::Vad::kWindow, audio_shape.data(), audio_shape.size()));
    std::array<Ort::Value, 2> state_values{
        Ort::Value::CreateTensor<float>(memory, states[0].data(), states[0].size(), state_shape.data(), state_shape.size()),
        Ort::Value::CreateTensor<float>(memory, states[1].data(), states[1].size(), state_shape.data(), state_shape.size())};
    Ort::Value rate_value = Ort::Value::CreateTensor<std::int64_t>(memory, &rate, 1, rate_shape.data(), rate_shape.size());
    Ort::Value prob_value = Ort::Value::CreateTensor<float>(memory, &prob, 1, prob_shape.data(), prob_shape.size());
    std::size_t at = 0, current = 0;
    const Ort::RunOptions run_options{nullptr};
    for (auto _ : state) {
        const std::array<const OrtValue*, 3> in{audio[at], state_values[current], rate_value};
        std::array<OrtValue*, 2> out{prob_value, state_values[1 - current]};
        Ort::ThrowOnError(Ort::GetApi().Run(*session, run_options, in_names.data(), in.data(), in.size(),
                                            out_names.data(), out.size(), out.data()));
        benchmark::DoNotOptimize(prob);
        current = 1 - current;
        at = (at + 1) % windows;
    }
}
BENCHMARK(BM_VadWindowBareRun)->Unit(benchmark::kMicrosecond);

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

// Cost of the speaker-embedding path: the filterbank, one embedding, the final re-pass's dense
// 1 s / 0.5 s extraction of a 10-minute recording, one PLDA transform and a seeded VBx pass.
// The models are the test set-up's stand-ins (make test-data): their network is tiny, so the
// figures are our own work plus the runtime's per-call overhead; BM_EmbedFromFbank is that
// model part alone, so the feature work of a dense pass is its time minus windows x that.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/log.h"
#include "diarization/streaming/embedding_model.h"
#include "diarization/streaming/plda.h"
#include "diarization/streaming/speaker_fbank.h"
#include "diarization/streaming/vbx.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace {

using namespace qv::diarization;

// The two test voices one after the other, repeated to `seconds`.
std::vector<float> bench_speech(std::size_t seconds) {
    auto a = qv::test::read_wav_pcm16(qv::test::voice_a_wav());
    const auto b = qv::test::read_wav_pcm16(qv::test::voice_b_wav());
    a.insert(a.end(), b.begin(), b.end());
    std::vector<float> out;
    if (a.empty()) return out;
    out.reserve(seconds * 16000);
    while (out.size() < seconds * 16000)
        out.insert(out.end(), a.begin(), a.begin() + static_cast<std::ptrdiff_t>(std::min(a.size(), seconds * 16000 - out.size())));
    return out;
}

std::optional<EmbeddingModel> bench_model() {
    qv::set_log_to_stderr(false);
    auto m = EmbeddingModel::new_with_compute_units(qv::test::test_data_dir() / "wespeaker-resnet34.onnx",
                                                    ComputeUnits::All, 2);
    if (!m) return std::nullopt;
    return std::move(*m);
}

void BM_FbankTwoSeconds(benchmark::State& state) {
    const auto pcm = bench_speech(2);
    if (pcm.size() < 32000) return state.SkipWithError("no test voices (make test-data)");
    SpeakerFbank fb;
    std::vector<float> out;
    for (auto _ : state) {
        out.clear();
        fb.frames(pcm, pcm.size(), EmbeddingModel::kWindowFrames, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["frames_per_s"] = benchmark::Counter(198.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FbankTwoSeconds)->Unit(benchmark::kMicrosecond);

void BM_Extract(benchmark::State& state) {
    auto model = bench_model();
    const auto pcm = bench_speech(2);
    if (!model || pcm.size() < 32000) return state.SkipWithError("no stand-in or voices (make test-data)");
    if (!model->extract(pcm)) return state.SkipWithError("extract failed");
    for (auto _ : state) benchmark::DoNotOptimize(model->extract(pcm));
}
BENCHMARK(BM_Extract)->Unit(benchmark::kMicrosecond);

// The model part of an embedding: mean removal and the runtime call on 198 ready frames.
void BM_EmbedFromFbank(benchmark::State& state) {
    auto model = bench_model();
    const auto pcm = bench_speech(2);
    if (!model || pcm.size() < 32000) return state.SkipWithError("no stand-in or voices (make test-data)");
    SpeakerFbank fb;
    std::vector<float> frames, window;
    fb.frames(pcm, pcm.size(), EmbeddingModel::kWindowFrames, frames);
    for (auto _ : state) {
        window = frames;
        benchmark::DoNotOptimize(model->embed_from_window_fbank(window, EmbeddingModel::kWindowFrames));
    }
}
BENCHMARK(BM_EmbedFromFbank)->Unit(benchmark::kMicrosecond);

// The filterbank of a whole 10-minute recording, as the dense pass computes it once.
void BM_FbankTenMinutes(benchmark::State& state) {
    const auto pcm = bench_speech(600);
    if (pcm.empty()) return state.SkipWithError("no test voices (make test-data)");
    SpeakerFbank fb;
    std::vector<float> out;
    for (auto _ : state) {
        out.clear();
        fb.frames(pcm, pcm.size(), SpeakerFbank::frame_count(pcm.size()), out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["audio_s_per_s"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FbankTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 s windows every 0.5 s over 10 minutes: 1199 embeddings.
void BM_DenseTenMinutes(benchmark::State& state) {
    auto model = bench_model();
    const auto pcm = bench_speech(600);
    if (!model || pcm.empty()) return state.SkipWithError("no stand-in or voices (make test-data)");
    for (auto _ : state) {
        auto dense = model->extract_dense_with_progress(pcm, 16000, 8000);
        if (!dense || dense->embeddings.size() != 1199) return state.SkipWithError("dense extraction failed");
    }
    state.counters["windows"] = 1199;
    state.counters["audio_s_per_s"] = benchmark::Counter(600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DenseTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

std::optional<PldaModel> bench_plda() {
    qv::set_log_to_stderr(false);
    auto m = PldaModel::load(qv::test::voices_xvec_transform(), qv::test::voices_plda());
    if (!m) return std::nullopt;
    return std::move(*m);
}

std::vector<float> bench_random_embedding(std::mt19937& rng, const std::vector<float>& centre, float spread) {
    std::normal_distribution<float> g(0.0f, 1.0f);
    std::vector<float> v(centre.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = centre[i] + spread * g(rng);
    return v;
}

void BM_PldaTransform(benchmark::State& state) {
    auto plda = bench_plda();
    if (!plda) return state.SkipWithError("no PLDA pair (make test-data)");
    std::mt19937 rng(3);
    const auto x = bench_random_embedding(rng, std::vector<float>(plda->input_dim(), 0.0f), 1.0f);
    if (!plda->transform(x)) return state.SkipWithError("transform failed");
    for (auto _ : state) benchmark::DoNotOptimize(plda->transform(x));
}
BENCHMARK(BM_PldaTransform)->Unit(benchmark::kMicrosecond);

// Five speakers of ten anchors each, 1,000 embeddings in runs of 20 per speaker.
void BM_VbxSeeded(benchmark::State& state) {
    auto plda = bench_plda();
    if (!plda) return state.SkipWithError("no PLDA pair (make test-data)");
    std::mt19937 rng(5);
    std::vector<std::vector<float>> voices;
    for (int k = 0; k < 5; ++k) voices.push_back(bench_random_embedding(rng, std::vector<float>(256, 0.0f), 1.0f));
    StreamingVbx::Anchors anchors;
    for (int k = 0; k < 5; ++k)
        for (int a = 0; a < 10; ++a)
            anchors["speaker " + std::to_string(k)].push_back(bench_random_embedding(rng, voices[k], 0.2f));
    StreamingVbx::TimedEmbeddings embeddings;
    for (int i = 0; i < 1000; ++i) embeddings.emplace_back(bench_random_embedding(rng, voices[(i / 20) % 5], 0.2f), 0.5 * i);
    StreamingVbx vbx(std::move(*plda));
    if (vbx.run_seeded(anchors, embeddings, std::nullopt).empty()) return state.SkipWithError("assigned nothing");
    for (auto _ : state) benchmark::DoNotOptimize(vbx.run_seeded(anchors, embeddings, std::nullopt));
    state.counters["embeddings_per_s"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VbxSeeded)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

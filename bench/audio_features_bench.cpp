// Acoustic analysis cost. Both run beside live recording, so the figures that matter are the
// real-time factors on 2 cores (`taskset -c 0,1`): audio seconds analysed per wall second.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "audio/acoustic_features.h"
#include "audio/acoustic_signals.h"
#include "audio/audio_switches.h"
#include "core/cpu.h"
#include "support/scoped_switches.h"

namespace {

using qv::audio::AcousticFeatures;

const std::vector<float>& bench_hour() {
    static const auto pcm = qv::audio::test::mixed_session(3600 * 16000);
    return pcm;
}

// Arg 0: the single path; arg 1: min(P − 1, 8) workers for this process's CPUs.
void BM_VoiceIdentityFramesHour(benchmark::State& state) {
    const auto& pcm = bench_hour();
    const unsigned cpus = qv::available_parallelism().value_or(1);
    const std::optional<unsigned> parallelism = state.range(0) == 0 ? 1u : cpus;
    const unsigned workers = qv::audio::voice_frames_worker_count(qv::audio::frame_count(pcm.size()), parallelism);
    for (auto _ : state) {
        auto s = AcousticFeatures::extract_voice_identity_frames_with_threads(
            pcm, {.available_parallelism = parallelism});
        if (s.n_frames == 0) return state.SkipWithError("measured nothing");
        benchmark::DoNotOptimize(s);
    }
    state.counters["workers"] = workers;
    state.counters["audio_s_per_s"] = benchmark::Counter(3600.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VoiceIdentityFramesHour)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Arg: heavy series off (0) or on (1).
void BM_ExtractWithFrames10s(benchmark::State& state) {
    const auto pcm = qv::audio::test::mixed_session(10 * 16000);
    qv::test::ScopedSwitches heavy(qv::audio::AudioSwitches{.token_matrix_heavy = state.range(0) != 0});
    if (qv::audio::heavy_series_enabled() != (state.range(0) != 0)) return state.SkipWithError("heavy switch not set");
    for (auto _ : state) benchmark::DoNotOptimize(AcousticFeatures::extract_with_frames(pcm));
    state.counters["audio_s_per_s"] = benchmark::Counter(10.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ExtractWithFrames10s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

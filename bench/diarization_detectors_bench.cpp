// The live boundary detectors run on the audio loop's task for every committed system-lane token,
// so their cost adds to the lag the loop can build up. Measured: all of them together per token
// over a 10,000-token meeting (with the pseudo ground truth the loop feeds the cascade), one
// faithful-cascade run over a full ring of 180 tokens, and one batch over 120 buffered tokens.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "diarization/tokens/change_point_detector.h"
#include "diarization/tokens/cooccurrence_detector.h"
#include "diarization/tokens/faithful_cascade.h"
#include "diarization/tokens/pending_cluster.h"

namespace {

namespace diar = qv::diarization;

constexpr std::size_t kMeetingTokens = 10'000;
constexpr std::size_t kRowTokens = 10;    // tokens per committed row
constexpr std::size_t kTurnTokens = 60;   // tokens per speaker turn
constexpr std::size_t kSpeakerDim = 256;
constexpr std::size_t kPldaDim = 128;

// One token as the loop hands it to each detector.
struct MeetingToken {
    diar::ChangePointToken change_point;
    diar::CooccurrenceToken cooccurrence;
    diar::TokenSnapshot snapshot;
    diar::PendingToken pending;
};

// Three speakers taking turns, each with its own level on every feature and its own voice
// vector, with noise on every token.
std::vector<MeetingToken> meeting(std::size_t n) {
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<std::vector<float>> levels(3), voices(3), plda(3);
    for (std::size_t s = 0; s < 3; ++s) {
        for (std::size_t f = 0; f < 40; ++f) levels[s].push_back(100.0f + 5.0f * noise(rng));
        for (std::size_t i = 0; i < kSpeakerDim; ++i) voices[s].push_back(noise(rng));
        for (std::size_t i = 0; i < kPldaDim; ++i) plda[s].push_back(noise(rng));
    }
    std::vector<MeetingToken> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t s = (i / kTurnTokens) % 3;
        auto value = [&](std::size_t f) { return levels[s][f] + noise(rng); };
        auto& m = out[i];
        const double t = 0.3 * static_cast<double>(i);
        m.change_point = {.start_time = t, .zcr_mean = value(0), .spectral_flatness = value(1),
                          .spectral_rolloff = value(2), .rms_mean = value(3), .spectral_centroid = value(4),
                          .f0_mean = value(5), .formant_f1 = value(6), .formant_f2 = value(7), .hnr_db = value(8),
                          .naq = value(9), .pitch_slope_hz_per_s = value(10), .jitter_pct = value(11)};
        m.cooccurrence.start = t;
        for (std::size_t k = 0; k < diar::kCooccurrenceSignalCount; ++k) m.cooccurrence.signals[k] = value(k);
        m.snapshot.t = t;
        for (std::size_t k = 0; k < diar::kFaithfulScalarCount; ++k) m.snapshot.scalars[k] = value(k);
        auto jitter = [&](const std::vector<float>& v) {
            std::vector<float> out_v(v);
            for (float& x : out_v) x += 0.3f * noise(rng);
            return out_v;
        };
        m.snapshot.set_vector("wespeaker_emb", jitter(voices[s]));
        m.snapshot.set_vector("plda_whitened_emb", jitter(plda[s]));
        m.pending = {.text = " word", .start = t, .end = t + 0.25, .signals = m.cooccurrence.signals,
                     .tag = {static_cast<std::uint32_t>(i / kRowTokens), static_cast<std::uint32_t>(i % kRowTokens)}};
    }
    return out;
}

struct Detectors {
    diar::ChangePointDetector change_point{true};
    diar::FaithfulCascade cascade;
    diar::CooccurrenceDetector cooccurrence;
    diar::PendingClusterManager pending;
    std::size_t reported = 0;

    // What the audio loop does per token, lock handling aside.
    void feed(const std::vector<MeetingToken>& tokens, std::size_t i) {
        const auto& m = tokens[i];
        if (i % kRowTokens == 0) {
            if (i % kTurnTokens == 0) cascade.add_pseudo_gt_typed(diar::PseudoGtKind::SpeakerChange, m.snapshot.t);
            cascade.add_pseudo_gt_typed(diar::PseudoGtKind::RowStart, m.snapshot.t);
        }
        if (auto c = change_point.on_token(m.change_point)) {
            ++reported;
            if (c->tier == diar::Tier::Confirmed) cascade.add_pseudo_gt(c->time);
        }
        reported += change_point.maybe_run_batch().size();
        reported += cascade.on_token(m.snapshot).size();
        const bool fired = cooccurrence.on_token(m.cooccurrence, m.pending.tag).has_value();
        reported += fired;
        pending.push_token(m.pending);
        if (fired) pending.push_boundary(pending.tokens().size() - 1);
    }
};

void BM_AllDetectorsPerToken(benchmark::State& state) {
    const auto tokens = meeting(kMeetingTokens);   // untimed
    {
        Detectors check;
        for (std::size_t i = 0; i < tokens.size(); ++i) check.feed(tokens, i);
        if (check.reported == 0) return state.SkipWithError("the detectors reported nothing");
    }
    for (auto _ : state) {
        Detectors d;
        for (std::size_t i = 0; i < tokens.size(); ++i) d.feed(tokens, i);
        benchmark::DoNotOptimize(d.reported);
    }
    state.counters["s_per_token"] = benchmark::Counter(static_cast<double>(kMeetingTokens),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_AllDetectorsPerToken)->Unit(benchmark::kMillisecond);

void BM_FaithfulRunOver180Tokens(benchmark::State& state) {
    const auto tokens = meeting(180);
    diar::FaithfulCascade cascade({.run_every = 1'000'000});
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i % kRowTokens == 0) cascade.add_pseudo_gt_typed(diar::PseudoGtKind::RowStart, tokens[i].snapshot.t);
        if (i % kTurnTokens == 0) cascade.add_pseudo_gt_typed(diar::PseudoGtKind::SpeakerChange, tokens[i].snapshot.t);
        (void)cascade.on_token(tokens[i].snapshot);
    }
    // Later runs find their boundaries already reported but do the same work to get there.
    if (cascade.run_cascade().empty()) return state.SkipWithError("the run reported nothing");
    for (auto _ : state) benchmark::DoNotOptimize(cascade.run_cascade());
}
BENCHMARK(BM_FaithfulRunOver180Tokens)->Unit(benchmark::kMicrosecond);

void BM_BatchOver120Tokens(benchmark::State& state) {
    const auto all = meeting(120);
    std::vector<diar::ChangePointToken> tokens;
    for (const auto& m : all) tokens.push_back(m.change_point);
    const diar::ChangePointBatchSettings settings;
    if (diar::run_batch_cascade(tokens, settings).empty()) return state.SkipWithError("the batch reported nothing");
    for (auto _ : state) benchmark::DoNotOptimize(diar::run_batch_cascade(tokens, settings));
}
BENCHMARK(BM_BatchOver120Tokens)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();

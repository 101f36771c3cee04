/*
 * Turns each observation window into one cosine between the mean directions of its two sides,
 * stores it in a ring per pair, and judges the whole ring. Pairs are keyed by lower id first, so
 * both argument orders share one history, while the verdict repeats the caller's order. The tests
 * run in a fixed sequence, and the first one that fails supplies the hold reason.
 */
#include "diarization/identity/state/merge_judge.h"

#include <algorithm>
#include <cmath>

namespace qv::diarization::wave11 {
namespace {

// A window mean this close to zero has no direction; it stays near zero, so its cosine fails the
// merge thresholds instead of passing on scaled-up rounding.
constexpr double kMeanMinNorm = 1e-8;

MergeVerdict judge(std::int32_t a, std::int32_t b, const std::deque<WindowObservation>* ring) {
    const std::size_t count = ring ? ring->size() : 0;
    auto hold = [&](HoldReason reason) { return MergeVerdictHold{.a = a, .b = b, .reason = reason}; };
    // This return also covers a null or empty ring, so the front() reads below are valid.
    if (count < MergeJudge::kWantWindows) return hold(NeedMoreWindows{.have = count, .want = MergeJudge::kWantWindows});

    // Bounds come from min and max, so windows need not arrive in time order. Gaps count towards
    // the span: windows 0-2, 8-10 and 14-16 span 16 seconds and pass the 15 second minimum.
    double earliest = ring->front().start, latest = ring->front().end, sum = 0.0;
    for (const auto& o : *ring) {
        earliest = std::min(earliest, o.start);
        latest = std::max(latest, o.end);
        sum += o.cosine;
    }
    const double span = latest - earliest;
    if (span < MergeJudge::kMinSpanSeconds) return hold(ShortEvidenceSpan{.have_seconds = span});
    const double mean = sum / static_cast<double>(count);
    if (mean < MergeJudge::kMinMeanCos) return hold(MeanBelowThreshold{.mean_cos = static_cast<float>(mean)});
    double squares = 0.0;
    for (const auto& o : *ring) squares += (o.cosine - mean) * (o.cosine - mean);
    const double std_cos = std::sqrt(squares / static_cast<double>(count));
    if (std_cos > MergeJudge::kMaxStdCos) return hold(HighVariance{.std_cos = static_cast<float>(std_cos)});

    // Least-squares slope of the last few cosines against their index: any fall is drift.
    const std::size_t m = std::min(count, MergeJudge::kDriftWindows);
    if (m >= 2) {
        const double x_mean = static_cast<double>(m - 1) / 2.0;
        double y_mean = 0.0;
        for (std::size_t i = count - m; i < count; ++i) y_mean += (*ring)[i].cosine;
        y_mean /= static_cast<double>(m);
        double num = 0.0, den = 0.0;
        // Indexes are centred on their mean, so five windows give dx of -2 to 2 and den = 10.
        // Cosines 0.95, 0.94, 0.93, 0.92, 0.91 give num = -0.1 and a slope of -0.01: held as
        // drift, although their mean of 0.93 and deviation of 0.014 both pass.
        for (std::size_t i = 0; i < m; ++i) {
            const double dx = static_cast<double>(i) - x_mean;
            num += ((*ring)[count - m + i].cosine - y_mean) * dx;
            den += dx * dx;
        }
        if (den != 0.0 && num / den < 0.0) return hold(DriftDetected{});
    }
    return MergeVerdictMerge{.a = a, .b = b, .winner = std::min(a, b), .mean_cos = static_cast<float>(mean),
                             .std_cos = static_cast<float>(std_cos), .windows = count, .span_seconds = span};
}

}  // namespace

MergeVerdict MergeJudge::observe(std::int32_t a, std::int32_t b, MergeObservationWindow window) {
    // Ids 0 and -1 and a pair of equal ids are refused before any ring is touched.
    if (a == -1 || a == 0 || b == -1 || b == 0 || a == b) return MergeVerdictHold{.a = a, .b = b, .reason = InvalidPair{}};
    const std::pair<std::int32_t, std::int32_t> key{std::min(a, b), std::max(a, b)};
    // A window with one side empty records nothing, but the call still returns a verdict on the
    // history gathered so far.
    if (!window.embeddings_a.empty() && !window.embeddings_b.empty()) {
        const Embedding mean_a = mean_direction(window.embeddings_a, kMeanMinNorm);
        const Embedding mean_b = mean_direction(window.embeddings_b, kMeanMinNorm);
        // Rounding can carry the dot product of two unit means slightly past 1; the clamp keeps
        // the stored cosine in range.
        const float cosine = std::clamp(dot(mean_a, mean_b), -1.0f, 1.0f);
        // A broken embedding or time would pass every threshold below unnoticed (NaN compares
        // false), so such a window is not evidence.
        if (std::isfinite(cosine) && std::isfinite(window.start) && std::isfinite(window.end)) {
            auto& ring = rings_[key];
            ring.push_back({.start = window.start, .end = window.end, .cosine = cosine});
            while (ring.size() > kRingSize) ring.pop_front();
        }
    }
    // find() rather than operator[], so a pair without a usable window gets no empty ring and
    // pair_count() counts only pairs with observations.
    const auto it = rings_.find(key);
    return judge(a, b, it == rings_.end() ? nullptr : &it->second);
}

void MergeJudge::forget_pair(std::int32_t a, std::int32_t b) { rings_.erase({std::min(a, b), std::max(a, b)}); }

std::size_t MergeJudge::observation_count() const {
    std::size_t n = 0;
    for (const auto& [pair, ring] : rings_) n += ring.size();
    return n;
}

}  // namespace qv::diarization::wave11

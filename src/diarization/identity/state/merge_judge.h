// Whether two live clusters are one person, judged from repeated evidence: each observation
// window brings fresh embeddings of both clusters and becomes one cosine in the pair's ring
// (the last 16). Merge only when the ring is long enough in count and in time, consistently
// high, steady and not drifting apart; otherwise Hold with the reason.
//
// One judge per identity aggregator, used under its lock. Rings are never cleared by a
// verdict; the aggregator forgets a pair when it enacts the merge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "diarization/identity/state/identity_space.h"

namespace qv::diarization::wave11 {

struct MergeObservationWindow {
    std::vector<Embedding> embeddings_a;
    std::vector<Embedding> embeddings_b;
    double start = 0.0;
    double end = 0.0;
};

struct WindowObservation {
    double start = 0.0;
    double end = 0.0;
    float cosine = 0.0f;   // in [-1, 1]
};

struct NeedMoreWindows {
    std::uint64_t have = 0;
    std::uint64_t want = 0;
};
struct MeanBelowThreshold {
    float mean_cos = 0.0f;
};
struct HighVariance {
    float std_cos = 0.0f;
};
struct DriftDetected {};
struct ShortEvidenceSpan {
    double have_seconds = 0.0;
};
struct InvalidPair {};
using HoldReason = std::variant<NeedMoreWindows, MeanBelowThreshold, HighVariance, DriftDetected, ShortEvidenceSpan,
                                InvalidPair>;

struct MergeVerdictMerge {
    std::int32_t a = 0;   // the caller's order
    std::int32_t b = 0;
    std::int32_t winner = 0;   // the lower id; the other is the loser
    float mean_cos = 0.0f;
    float std_cos = 0.0f;
    std::uint64_t windows = 0;
    double span_seconds = 0.0;
};
struct MergeVerdictHold {
    std::int32_t a = 0;
    std::int32_t b = 0;
    HoldReason reason;
};
using MergeVerdict = std::variant<MergeVerdictMerge, MergeVerdictHold>;

class MergeJudge {
public:
    static constexpr std::size_t kRingSize = 16;
    static constexpr std::uint64_t kWantWindows = 3;
    static constexpr double kMinSpanSeconds = 15.0;
    static constexpr float kMinMeanCos = 0.88f;
    static constexpr float kMaxStdCos = 0.04f;
    static constexpr std::size_t kDriftWindows = 5;

    // Records the window's cosine for the pair when both sides have embeddings (and its bounds
    // and cosine are finite), then judges the pair's history.
    MergeVerdict observe(std::int32_t a, std::int32_t b, MergeObservationWindow window);

    // The aggregator's half: drops the pair's ring once it enacted their merge.
    void forget_pair(std::int32_t a, std::int32_t b);

    std::size_t pair_count() const { return rings_.size(); }
    // Observations held over all rings.
    std::size_t observation_count() const;

private:
    std::map<std::pair<std::int32_t, std::int32_t>, std::deque<WindowObservation>> rings_;
};

}  // namespace qv::diarization::wave11

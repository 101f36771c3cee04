// Where a committed system block may be split into rows of different speakers, and who says
// each piece: the detectors' recent boundary candidates that fall inside the block (a verdict on
// a candidate overrides its score, 12 without one), and the speaker of each piece from its
// tokens' pooled embedding against the token centroids. Live row forming (the session's) decides
// the cuts and forms the rows; the record's boundary_split_candidates and split_child_identity
// use the helpers below.
//
// Thread rule: the verdict map is held across the three list scans (each list locked in turn);
// the centroid store is locked for each child's classification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "diarization/tokens/token_centroid_store.h"

namespace qv::diarization {

inline constexpr double kCandidateEdgeS = 0.3;
inline constexpr float kCandidateMinScore = 12.0f;
inline constexpr float kMoveCosine = 0.7f;
inline constexpr float kStayCosine = 0.75f;

struct SplitCandidates {
    std::vector<double> times;          // time candidates, in list order
    std::vector<std::size_t> indices;   // co-occurrence cuts at a token of this block
};

// The mean of the non-empty embeddings of the first one's length, at unit length; none when no
// token has one.
std::optional<std::vector<float>> pool_child_embedding(std::span<const std::vector<float>> embeddings);

struct ChildTier {
    std::string_view tier;   // "A", "NOOP-STAY", "NOOP-NOSPAWN", "NOOP-EMPTY", "NOOP-NOPOOL"
    std::int32_t index = -1;
    float cosine = 0.0f;
    bool assigned() const { return (tier == "A" || tier == "NOOP-STAY") && index >= 1; }
};

// What the centroids say about a child's pooled embedding against the reference speaker.
ChildTier child_identity_tier(const TokenCentroidStore& store, const std::optional<std::vector<float>>& pooled,
                              std::int32_t reference);

}  // namespace qv::diarization

// A proposed speaker change in the stream of committed word tokens, as the change-point detector,
// its batch re-examination and the faithful cascade report it: when (the start of the first token
// after the change), how strongly, and which features moved. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::diarization {

enum class Tier : std::uint8_t { Confirmed, Provisional, Reject };

// The text a tier is logged under: "Confirmed", "Provisional", "Reject".
constexpr std::string_view tier_name(Tier tier) {
    switch (tier) {
        case Tier::Confirmed: return "Confirmed";
        case Tier::Provisional: return "Provisional";
        case Tier::Reject: return "Reject";
    }
    return "Reject";
}

// One feature that moved at the boundary.
struct FeatureShift {
    std::string_view feature;   // static text of the producer's feature table
    float z = 0.0f;
    float effect = 0.0f;        // the contrast that was scored
};

struct BoundaryCandidate {
    std::vector<FeatureShift> features;   // by |z|, largest first
    double time = 0.0;                    // seconds on the session clock
    std::size_t feature_count = 0;        // features.size()
    float score = 0.0f;                   // the producer's evidence sum
    Tier tier = Tier::Provisional;
};

// One entry of the session's recent boundary lists (change point, faithful cascade,
// co-occurrence), as the loop's row forming reads them to cut a committed block.
struct LiveBoundaryCandidate {
    std::vector<std::string> families;   // names of the signals that fired
    double time = 0.0;                   // session seconds
    std::int32_t kind = 0;               // kRowTokenBoundary, or a time boundary
    std::int32_t row_sequence = 0;       // kRowTokenBoundary: the row it cuts
    std::int32_t token_index = 0;        // kRowTokenBoundary: the cut inside that row
    float score = 0.0f;
    bool consumed = false;               // already used to cut (change-point list only)
    bool confirmed = false;              // a Confirmed change point (change-point list only)
};

// A co-occurrence boundary tied to a token of one row rather than to a time.
inline constexpr std::int32_t kRowTokenBoundary = 1;

// What a check of a boundary concluded; kept by the boundary's time in whole milliseconds.
struct BoundaryVerdict {
    bool accepted = false;
};

}  // namespace qv::diarization

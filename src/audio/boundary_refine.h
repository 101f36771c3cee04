// Moves speaker-turn boundaries onto natural breaks: the edge of a stretch of relative silence in
// the session audio, or the start of a word that follows punctuation. Three pure functions over
// 16 kHz mono float audio; frames are 320 samples (20 ms) in the gap search.
// Thread rule: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace qv::audio {

// A stretch of relative silence, seconds from the start of the analysed audio; start < end.
struct SilenceGap {
    double start_s = 0.0;
    double end_s = 0.0;
    bool operator==(const SilenceGap&) const = default;
};

// The start of a word whose preceding word ends in punctuation: "," (is_comma) or ".", "?", "!".
struct PunctuationAnchor {
    double time_s = 0.0;
    bool is_comma = false;
};

struct BoundaryRefinement {
    std::vector<double> boundaries;   // ascending, no two closer than 0.05 s
    std::size_t moved = 0;            // boundaries that snapped to another time
    double mean_shift_s = 0.0;        // mean distance over the moved ones; 0 when none moved
};

// RMS of each complete, non-overlapping frame (a partial last frame is ignored); empty for an
// empty input or a zero frame length.
std::vector<float> frame_rms_for_pcm(std::span<const float> samples, std::size_t frame_len);

// Runs of 20 ms frames quieter than mean - k * std of the voiced frames, at least min_gap_s long,
// in time order. Digital silence always counts as silent; a clip with no voiced frame has no gap.
std::vector<SilenceGap> detect_silence_gaps(std::span<const float> samples, double min_gap_s, double spread_k);

// Snaps each boundary to the nearest silence-gap edge or punctuation anchor within tolerance_s
// (a silence edge wins a tie against punctuation), then sorts and drops near-duplicates.
BoundaryRefinement refine_boundaries_with_anchors(std::span<const double> boundaries,
                                                  std::span<const SilenceGap> gaps,
                                                  std::span<const PunctuationAnchor> anchors, double tolerance_s);

}  // namespace qv::audio

// The live change-point detector. For every committed word token it contrasts the three newest
// tokens with the three before them on twelve acoustic features, scores each feature's effect
// size against that feature's own last 50 (a robust z), and proposes a boundary in front of the
// third-newest token when features shift unusually: Provisional for one, Confirmed for three
// or more with a summed |z| of 2.5 and a spectral/energy feature among them.
//
// Every 20 tokens it can also re-examine its last 120 tokens at once (the batch): each position
// is contrasted the same way, but a feature is normalised over all positions of the batch rather
// than over its past, so the batch needs no warm-up. A batch position is reported (Confirmed)
// when its summed z reaches the batch's 90th percentile and 5.0 and four features, one of them
// a voice feature, fire there.
//
//   if (auto c = detector.on_token(token)) log(*c);          // nothing before the 27th token
//   for (auto& c : detector.maybe_run_batch()) log(c);       // under the same lock
//
// Memory is bounded (64 + 120 tokens, 12 rings of 50 effect sizes). Nothing is ever reset, so
// a recording session starts on the previous session's rings. Neither mode remembers what it
// reported: neighbouring tokens can each propose the same change, and de-duplication is the
// caller's.
// Thread rule: no locking inside; the owner locks it across on_token and the maybe_run_batch
// that follows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "diarization/tokens/boundary_candidate.h"
#include "diarization/tokens/window_effect.h"

namespace qv::diarization {

enum class ChangePointGroup : std::uint8_t { SpectralEnergy, Voice, Other };

struct ChangePointFeature {
    std::string_view name;
    ChangePointGroup group;
};

inline constexpr std::size_t kChangePointFeatureCount = 12;

// In evaluation order, which is also the order of fired features before sorting and of ties.
inline constexpr std::array<ChangePointFeature, kChangePointFeatureCount> kChangePointFeatures = {{
    {"zcr_mean", ChangePointGroup::SpectralEnergy},
    {"spectral_flatness", ChangePointGroup::SpectralEnergy},
    {"spectral_rolloff", ChangePointGroup::SpectralEnergy},
    {"rms_mean", ChangePointGroup::SpectralEnergy},
    {"spectral_centroid", ChangePointGroup::SpectralEnergy},
    {"f0_mean", ChangePointGroup::Voice},
    {"formant_f1", ChangePointGroup::Voice},
    {"formant_f2", ChangePointGroup::Voice},
    {"hnr_db", ChangePointGroup::Voice},
    {"naq", ChangePointGroup::Voice},
    {"pitch_slope_hz_per_s", ChangePointGroup::Other},
    {"jitter_pct", ChangePointGroup::Other},
}};

// One committed word token. The caller leaves a voice value empty when its aggregate is not
// finite; a non-finite plain value is simply left out of the windows.
struct ChangePointToken {
    double start_time = 0.0;   // seconds on the session clock
    float zcr_mean = 0.0f;
    float spectral_flatness = 0.0f;
    float spectral_rolloff = 0.0f;
    float rms_mean = 0.0f;
    float spectral_centroid = 0.0f;
    std::optional<float> f0_mean;
    std::optional<float> formant_f1;
    std::optional<float> formant_f2;
    std::optional<float> hnr_db;
    std::optional<float> naq;
    float pitch_slope_hz_per_s = 0.0f;
    float jitter_pct = 0.0f;
};

// The batch's settings, one group.
struct ChangePointBatchSettings {
    std::vector<std::string_view> voice_features{"f0_mean", "formant_f1", "formant_f2", "hnr_db", "naq"};
    std::size_t batch_half_window = 3;
    std::size_t batch_interval = 20;     // tokens between runs
    std::size_t batch_buffer_cap = 120;
    std::size_t batch_min_tokens = 40;   // smallest batch examined
    std::size_t batch_min_features = 4;  // fired features a reported position needs
    float batch_quantile = 0.9f;
    float batch_score_floor = 5.0f;
    float batch_fire_z = 1.5f;
    bool batch_needs_voice = true;       // one fired feature must be a voice feature
};

struct ChangePointSettings {
    ChangePointBatchSettings batch;
    std::size_t half_window = 3;
    std::size_t min_tokens = 8;            // tokens seen before anything is evaluated
    std::size_t history_cap = 64;
    std::size_t effect_history_cap = 50;
    std::size_t min_effect_history = 20;   // effect sizes a feature needs for a z
    std::size_t confirm_min_features = 3;
    float fire_z = 1.5f;                   // |z| that fires; also the lowest reported score
    float confirm_score = 2.5f;
    bool confirm_needs_spectral = true;
};

class ChangePointDetector {
public:
    explicit ChangePointDetector(bool batch_enabled, ChangePointSettings settings = {});

    // Records the token; a candidate when features shift at the boundary in front of the
    // third-newest token.
    std::optional<BoundaryCandidate> on_token(const ChangePointToken& token);

    // The batch over the buffered tokens once `batch_interval` tokens arrived since the last
    // run (the count restarts even when the batch is too small to examine); empty otherwise
    // and always while batch mode is off.
    std::vector<BoundaryCandidate> maybe_run_batch();

    bool batch_enabled() const { return batch_enabled_; }
    std::uint32_t tokens_seen() const { return tokens_seen_; }
    std::uint32_t tokens_since_batch() const { return tokens_since_batch_; }
    const std::deque<ChangePointToken>& batch_buffer() const { return batch_buffer_; }
    // The feature's recorded effect sizes, oldest first; empty for an unknown name.
    std::vector<float> effect_history(std::string_view feature) const;

private:
    ChangePointSettings settings_;
    bool batch_enabled_;
    std::deque<ChangePointToken> history_;
    std::deque<ChangePointToken> batch_buffer_;
    std::vector<EffectHistory> effect_history_;   // by feature
    std::uint32_t tokens_seen_ = 0;
    std::uint32_t tokens_since_batch_ = 0;
};

// The token's value of feature `feature` (an index into kChangePointFeatures); NaN when empty.
float change_point_value(const ChangePointToken& token, std::size_t feature);

// Robust z of `x` against the finite values of `history`: (x - median) / (1.4826 MAD), or over
// the population standard deviation when the MAD is below 1e-8; none with fewer than
// `min_history` values or a standard deviation below 0.0001.
std::optional<float> change_point_robust_z(float x, std::span<const float> history, std::size_t min_history);

// The candidate for the features that fired at one token (given in table order): sorted by |z|
// (stable), scored by the sum of |z|, tiered; none when nothing fired.
std::optional<BoundaryCandidate> change_point_candidate(std::vector<FeatureShift> fired, double time,
                                                        const ChangePointSettings& settings);

// One batch over `tokens` (oldest first): the reported positions in ascending time, Confirmed.
std::vector<BoundaryCandidate> run_batch_cascade(std::span<const ChangePointToken> tokens,
                                                 const ChangePointBatchSettings& settings);

// Index of the threshold score among `positions` ascending scores: floor(min(quantile *
// positions, positions - 1)) in f32, negative counted as 0. 34 positions give 30, 114 give 102.
std::size_t batch_threshold_index(std::size_t positions, float quantile);

}  // namespace qv::diarization

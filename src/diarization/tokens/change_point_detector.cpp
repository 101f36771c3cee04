/*
 * Turns the contrast between neighbouring token windows into boundary candidates, live for each
 * token and in batches over a longer buffer. Both paths take their effect sizes from
 * cp_window_effect and differ in the baseline: on_token scores against a ring of past effects per
 * feature, run_batch_cascade against the other positions of the same batch. on_token also fills
 * the buffer and the counter that maybe_run_batch reads, so the batch call belongs after it. Live
 * shifts are tiered in change_point_candidate, while the batch applies its own threshold.
 */
#include "diarization/tokens/change_point_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/vector_math.h"
#include "diarization/tokens/window_effect.h"

namespace qv::diarization {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// The MAD of normally distributed values times this is their standard deviation.
constexpr float kMadToSigma = 1.4826f;
// Below this the MAD says nothing about the spread.
constexpr float kMadFloor = 1e-8f;
// The fallback spread needs some size too: below it the effects are all alike and a z would only
// blow up rounding noise.
constexpr float kStdFloor = 0.0001f;
// A batch feature with fewer valid positions has no baseline to be normalised against.
constexpr std::size_t kBatchMinValidPositions = 5;
// One extreme contrast must not outvote the other features of its position on its own.
constexpr float kBatchMaxZ = 15.0f;

std::optional<std::size_t> cp_feature_index(std::string_view name) {
    for (std::size_t f = 0; f < kChangePointFeatureCount; ++f)
        if (kChangePointFeatures[f].name == name) return f;
    return std::nullopt;
}

bool cp_is_voice(std::size_t feature) { return kChangePointFeatures[feature].group == ChangePointGroup::Voice; }

// A MAD of zero is common, since it takes only more than half of the effects being equal; the
// standard deviation then stands in, so a rare shift still gets a z. With median 0.5 and MAD 0.2,
// an effect of 2.0 gives 1.5 / 0.2965, about 5.1.
std::optional<float> cp_robust_z(float x, const EffectHistory& history, std::size_t min_history) {
    if (history.size() < min_history) return std::nullopt;
    const auto mm = history.median_and_mad();
    if (!mm) return std::nullopt;
    if (mm->mad >= kMadFloor) return (x - mm->median) / (kMadToSigma * mm->mad);
    const float std_dev = population_std_dev(history.finite_sorted());
    if (std_dev < kStdFloor) return std::nullopt;
    return (x - mm->median) / std_dev;
}

// The effect size of feature `f` between tokens [begin, begin + w) and [begin + w, begin + 2w)
// of `tokens`; `left` and `right` are scratch of size w.
template <class Tokens>
std::optional<float> cp_window_effect(const Tokens& tokens, std::size_t begin, std::size_t w, std::size_t f,
                                      std::vector<float>& left, std::vector<float>& right) {
    left.resize(w);
    right.resize(w);
    // With begin 4 and w 3 the left side is tokens 4 to 6 and the right side 7 to 9. The caller
    // must ensure that begin + 2w tokens exist.
    for (std::size_t i = 0; i < w; ++i) {
        left[i] = change_point_value(tokens[begin + i], f);
        right[i] = change_point_value(tokens[begin + w + i], f);
    }
    return window_effect_size(left, right);
}

}  // namespace

// The case numbers must follow the order of kChangePointFeatures; moving a table row without its
// case would report one feature's shift under another's name.
float change_point_value(const ChangePointToken& token, std::size_t feature) {
    switch (feature) {
        case 0: return token.zcr_mean;
        case 1: return token.spectral_flatness;
        case 2: return token.spectral_rolloff;
        case 3: return token.rms_mean;
        case 4: return token.spectral_centroid;
        case 5: return token.f0_mean.value_or(kNaN);
        case 6: return token.formant_f1.value_or(kNaN);
        case 7: return token.formant_f2.value_or(kNaN);
        case 8: return token.hnr_db.value_or(kNaN);
        case 9: return token.naq.value_or(kNaN);
        case 10: return token.pitch_slope_hz_per_s;
        case 11: return token.jitter_pct;
        default: return kNaN;
    }
}

// The ring is made as large as the input so that it can hold every value, and the score comes from
// the same function the live detector uses.
std::optional<float> change_point_robust_z(float x, std::span<const float> history, std::size_t min_history) {
    EffectHistory h(history.size());
    for (float v : history) h.push(v);
    return cp_robust_z(x, h, min_history);
}

std::optional<BoundaryCandidate> change_point_candidate(std::vector<FeatureShift> fired, double time,
                                                        const ChangePointSettings& settings) {
    if (fired.empty()) return std::nullopt;
    // Absolute values are summed so that a rise in one feature and a fall in another add up
    // instead of cancelling.
    float score = 0.0f;
    bool spectral = false;
    for (const auto& shift : fired) {
        score += std::fabs(shift.z);
        auto f = cp_feature_index(shift.feature);
        spectral = spectral || (f && kChangePointFeatures[*f].group == ChangePointGroup::SpectralEnergy);
    }
    std::stable_sort(fired.begin(), fired.end(),
                     [](const FeatureShift& a, const FeatureShift& b) { return std::fabs(a.z) > std::fabs(b.z); });
    // With the default settings, z values of 1.6, -1.5 and 2.0 sum to 5.1: Confirmed if one of the
    // three is a spectral/energy feature, otherwise Provisional. A lone 1.6 is Provisional too,
    // because it reaches fire_z but not three features.
    Tier tier;
    if (score >= settings.confirm_score && fired.size() >= settings.confirm_min_features &&
        (!settings.confirm_needs_spectral || spectral))
        tier = Tier::Confirmed;
    else if (score >= settings.fire_z)
        tier = Tier::Provisional;
    else
        return std::nullopt;
    // Read before the move below, which comes first in the initialiser and would leave nothing to
    // count.
    const std::size_t count = fired.size();
    return BoundaryCandidate{.features = std::move(fired), .time = time, .feature_count = count, .score = score,
                             .tier = tier};
}

ChangePointDetector::ChangePointDetector(bool batch_enabled, ChangePointSettings settings)
    : settings_(std::move(settings)),
      batch_enabled_(batch_enabled),
      effect_history_(kChangePointFeatureCount, EffectHistory(settings_.effect_history_cap)) {}

// Both buffers and counters are updated before any early return, so tokens that arrive during the
// warm-up still reach the batch.
std::optional<BoundaryCandidate> ChangePointDetector::on_token(const ChangePointToken& token) {
    ++tokens_seen_;   // wraps, like every counter of the detector
    batch_buffer_.push_back(token);
    while (batch_buffer_.size() > settings_.batch.batch_buffer_cap) batch_buffer_.pop_front();
    ++tokens_since_batch_;
    history_.push_back(token);
    while (history_.size() > settings_.history_cap) history_.pop_front();

    // With the defaults the first effect is recorded at token 8, so a feature that yields one each
    // time has its 20 effects, the current one included, at token 27.
    const std::size_t w = settings_.half_window;
    if (tokens_seen_ < settings_.min_tokens || history_.size() < 2 * w) return std::nullopt;
    const std::size_t n = history_.size();
    // The first token of the right-hand window, so a candidate is dated w tokens back: with 64
    // tokens held and w 3 it is index 61.
    const double time = history_[n - w].start_time;

    std::vector<float> left, right;
    std::vector<FeatureShift> fired;
    for (std::size_t f = 0; f < kChangePointFeatureCount; ++f) {
        auto effect = cp_window_effect(history_, n - 2 * w, w, f, left, right);
        // A voice feature missing on the window's tokens says nothing about this boundary;
        // the others count as unchanged.
        if (!effect) {
            if (cp_is_voice(f)) continue;
            effect = 0.0f;
        }
        // Recorded first: the current effect is part of the history it is scored against.
        effect_history_[f].push(*effect);
        const auto z = cp_robust_z(*effect, effect_history_[f], settings_.min_effect_history);
        if (z && std::fabs(*z) >= settings_.fire_z)
            fired.push_back({.feature = kChangePointFeatures[f].name, .z = *z, .effect = *effect});
    }
    return change_point_candidate(std::move(fired), time, settings_);
}

std::vector<BoundaryCandidate> ChangePointDetector::maybe_run_batch() {
    if (!batch_enabled_ || tokens_since_batch_ < settings_.batch.batch_interval) return {};
    tokens_since_batch_ = 0;
    // A deque is not contiguous, so the tokens are copied into a vector that can be passed as a
    // span.
    const std::vector<ChangePointToken> tokens(batch_buffer_.begin(), batch_buffer_.end());
    return run_batch_cascade(tokens, settings_.batch);
}

std::vector<float> ChangePointDetector::effect_history(std::string_view feature) const {
    auto f = cp_feature_index(feature);
    if (!f) return {};
    const auto& values = effect_history_[*f].values();
    return {values.begin(), values.end()};
}

// The cap at positions - 1 keeps a quantile of 1.0 on the last score: 34 positions give 33 instead
// of running past the end. Zero positions give 0, which the caller must still check against the
// size.
std::size_t batch_threshold_index(std::size_t positions, float quantile) {
    const float k = static_cast<float>(positions);
    const float idx = std::floor(std::min(quantile * k, k - 1.0f));
    return idx > 0.0f ? static_cast<std::size_t>(idx) : 0;
}

// Works in passes, because a feature's median needs its effects at every position and the
// threshold needs every position's score.
std::vector<BoundaryCandidate> run_batch_cascade(std::span<const ChangePointToken> tokens,
                                                 const ChangePointBatchSettings& settings) {
    const std::size_t n = tokens.size();
    const std::size_t w = settings.batch_half_window;
    if (n < settings.batch_min_tokens || n < 2 * w) return {};
    // 40 tokens with w 3 give 34 positions, which test the boundaries in front of tokens 3 to 36.
    // Exactly 2w tokens give none, and the loops below then do nothing.
    const std::size_t k = n - 2 * w;

    // Position i tests the boundary in front of token w + i.
    std::array<std::vector<std::optional<float>>, kChangePointFeatureCount> effects;
    std::vector<float> left, right;
    for (std::size_t f = 0; f < kChangePointFeatureCount; ++f) {
        effects[f].resize(k);
        for (std::size_t i = 0; i < k; ++i) {
            auto effect = cp_window_effect(tokens, i, w, f, left, right);
            // A missing voice effect stays empty, so it enters neither the baseline nor the score
            // of its position; for the other features it counts as no change.
            if (!effect && !cp_is_voice(f)) effect = 0.0f;
            effects[f][i] = effect;
        }
    }

    struct BatchPosition {
        float score = 0.0f;
        std::vector<FeatureShift> fired;
    };
    std::vector<BatchPosition> positions(k);
    std::vector<float> valid;
    for (std::size_t f = 0; f < kChangePointFeatureCount; ++f) {
        valid.clear();
        for (const auto& e : effects[f])
            if (e && std::isfinite(*e)) valid.push_back(*e);
        // A skipped feature adds nothing to any position, so all scores of the batch stay
        // comparable.
        if (valid.size() < kBatchMinValidPositions) continue;
        std::sort(valid.begin(), valid.end());
        const auto [median, mad] = median_and_mad_of_sorted(valid);
        // Unlike the live z, this one has a floor instead of giving up. For 33 effects of 0 and
        // one of 2 the MAD is 0 and the standard deviation about 0.338, so the odd one gets a z of
        // about 5.9.
        const float scale = mad >= kMadFloor ? kMadToSigma * mad : std::max(population_std_dev(valid), kStdFloor);
        for (std::size_t i = 0; i < k; ++i) {
            if (!effects[f][i]) continue;
            // Deviations below the median count like those above it.
            const float z = std::min(std::fabs(*effects[f][i] - median) / scale, kBatchMaxZ);
            // Every z counts towards the score, including those too small to fire; the live score
            // sums only fired features.
            positions[i].score += z;
            if (z >= settings.batch_fire_z)
                positions[i].fired.push_back({.feature = kChangePointFeatures[f].name, .z = z, .effect = *effects[f][i]});
        }
    }

    std::vector<float> scores;
    scores.reserve(k);
    for (const auto& p : positions) scores.push_back(p.score);
    std::sort(scores.begin(), scores.end());
    const std::size_t idx = batch_threshold_index(k, settings.batch_quantile);
    // With 34 positions the threshold is the score at index 30, so about the top four pass, more
    // with ties. The floor keeps a quiet batch from reporting its best positions merely for being
    // its best.
    const float threshold = idx < k ? std::max(scores[idx], settings.batch_score_floor) : settings.batch_score_floor;

    std::vector<BoundaryCandidate> out;
    for (std::size_t i = 0; i < k; ++i) {
        auto& p = positions[i];
        if (!(p.score >= threshold) || p.fired.size() < settings.batch_min_features) continue;
        if (settings.batch_needs_voice) {
            // Matched by name against the configured list and not by the table's Voice group, so
            // changing a feature's group does not change this test.
            const bool voice = std::any_of(p.fired.begin(), p.fired.end(), [&](const FeatureShift& s) {
                return std::find(settings.voice_features.begin(), settings.voice_features.end(), s.feature) !=
                       settings.voice_features.end();
            });
            if (!voice) continue;
        }
        // The z values are already absolute here, so plain comparison is enough; equal ones stay
        // in table order.
        std::stable_sort(p.fired.begin(), p.fired.end(),
                         [](const FeatureShift& a, const FeatureShift& b) { return a.z > b.z; });
        const std::size_t count = p.fired.size();
        out.push_back({.features = std::move(p.fired), .time = tokens[w + i].start_time, .feature_count = count,
                       .score = p.score, .tier = Tier::Confirmed});
    }
    return out;
}

}  // namespace qv::diarization

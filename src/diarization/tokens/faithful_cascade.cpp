/*
 * Turns a rolling buffer of word tokens into speaker-change candidates. on_token stores a snapshot
 * and now and then starts run_cascade, which matches token starts against the pseudo_gt_ rings,
 * has faithful_shift_table contrast both sides of each position, lets faithful_select thin the
 * positions out, and builds a candidate from each survivor not yet in emitted_ms_. These steps
 * share one numbering: position p means the token at half_window + p. A pseudo ground-truth time
 * influences only runs that start after it was added.
 */
#include "diarization/tokens/faithful_cascade.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "diarization/tokens/window_effect.h"

namespace qv::diarization {
namespace {

constexpr float kFaithfulNaN = std::numeric_limits<float>::quiet_NaN();
// Below this a mean vector has no direction to compare.
constexpr float kFaithfulMinNorm = 1e-8f;
// More than the 180 tokens the buffer keeps by default, at most one boundary each, so a boundary
// still in view is never given twice; the search is linear, so far larger only costs time.
constexpr std::size_t kFaithfulEmittedCap = 512;
constexpr std::size_t kFaithfulNoFeature = std::numeric_limits<std::size_t>::max();

// Searches [begin, end) but returns the index in the whole table, so "mfcc_mean" gives 32 and
// set_vector has to subtract kFaithfulScalarCount.
std::optional<std::size_t> faithful_index(std::string_view name, std::size_t begin, std::size_t end) {
    for (std::size_t f = begin; f < end; ++f)
        if (kFaithfulFeatures[f] == name) return f;
    return std::nullopt;
}

// The mean vector of one window side: the element-wise average of its vectors of the first one's
// dimension. Absent for a side without vectors.
struct FaithfulMean {
    bool present = false;
    std::vector<float> mean;   // dimension of the side's first vector
    float norm = 0.0f;
};

// Overwrites every field of `out`, so the caller can reuse one object for many windows.
void faithful_mean(std::span<const std::vector<float>* const> side, FaithfulMean& out) {
    out.present = !side.empty();
    out.mean.clear();
    out.norm = 0.0f;
    if (!out.present) return;
    const std::size_t dim = side.front()->size();
    out.mean.assign(dim, 0.0f);
    std::size_t used = 0;
    for (const auto* v : side) {
        // The first vector always matches its own dimension, so `used` is at least 1 and the
        // division below is never by zero.
        if (v->size() != dim) continue;
        for (std::size_t i = 0; i < dim; ++i) out.mean[i] += (*v)[i];
        ++used;
    }
    float sq = 0.0f;
    for (float& x : out.mean) {
        x /= static_cast<float>(used);
        sq += x * x;
    }
    out.norm = std::sqrt(sq);
}

std::optional<float> faithful_shift_of_means(const FaithfulMean& l, const FaithfulMean& r) {
    if (!l.present || !r.present || l.mean.empty() || l.mean.size() != r.mean.size()) return std::nullopt;
    // Written so that a norm that is not a number counts as too small.
    if (!(l.norm >= kFaithfulMinNorm) || !(r.norm >= kFaithfulMinNorm)) return std::nullopt;
    float dot = 0.0f;
    for (std::size_t i = 0; i < l.mean.size(); ++i) dot += l.mean[i] * r.mean[i];
    // Rounding can push the quotient slightly past 1 in magnitude; the clamp keeps the result
    // within [0, 2].
    return 1.0f - std::clamp(dot / (l.norm * r.norm), -1.0f, 1.0f);
}

bool faithful_near(const std::deque<double>& times, double t, double tolerance) {
    return std::any_of(times.begin(), times.end(), [&](double g) { return std::fabs(t - g) <= tolerance; });
}

// Halves away from zero, as the reported boundaries are keyed.
std::int64_t faithful_key_ms(double t) { return static_cast<std::int64_t>(std::llround(t * 1000.0)); }

}  // namespace

// A vector's name is refused here, as a scalar's is in set_vector, because each searches only its
// own part of the table.
bool TokenSnapshot::set_scalar(std::string_view name, std::optional<float> value) {
    auto f = faithful_index(name, 0, kFaithfulScalarCount);
    if (!f) return false;
    scalars[*f] = value;
    return true;
}

bool TokenSnapshot::set_vector(std::string_view name, std::optional<std::vector<float>> value) {
    auto f = faithful_index(name, kFaithfulScalarCount, kFaithfulFeatureCount);
    if (!f) return false;
    vectors[*f - kFaithfulScalarCount] = std::move(value);
    return true;
}

std::optional<float> faithful_vector_shift(std::span<const std::vector<float>* const> left,
                                           std::span<const std::vector<float>* const> right) {
    FaithfulMean l, r;
    faithful_mean(left, l);
    faithful_mean(right, r);
    return faithful_shift_of_means(l, r);
}

// With 180 tokens and a half window of 3 there are 174 positions: position 0 contrasts tokens 0-2
// with 3-5 and stands for the start of token 3.
FaithfulShiftTable faithful_shift_table(const std::deque<TokenSnapshot>& tokens, std::size_t half_window) {
    const std::size_t w = half_window;
    // Also keeps the unsigned subtraction below from wrapping. The table still has a row for each
    // feature, but the rows hold no positions.
    if (tokens.size() < 2 * w) return FaithfulShiftTable(kFaithfulFeatureCount);
    const std::size_t m = tokens.size() - 2 * w;
    FaithfulShiftTable shifts(kFaithfulFeatureCount, std::vector<std::optional<float>>(m));
    std::vector<float> left(w), right(w);
    for (std::size_t f = 0; f < kFaithfulScalarCount; ++f)
        for (std::size_t p = 0; p < m; ++p) {
            for (std::size_t i = 0; i < w; ++i) {
                // A missing scalar becomes NaN so that both sides keep w entries; a missing vector
                // is simply left out of its side further down.
                left[i] = tokens[p + i].scalars[f].value_or(kFaithfulNaN);
                right[i] = tokens[p + w + i].scalars[f].value_or(kFaithfulNaN);
            }
            shifts[f][p] = window_effect_size(left, right);
        }
    // The left side of position p is the right side of position p - w: each window's mean is
    // formed once.
    std::vector<FaithfulMean> means(m + w);
    // Points into `tokens`, which stays unchanged while the table is built.
    std::vector<const std::vector<float>*> side;
    for (std::size_t v = 0; v < kFaithfulVectorCount; ++v) {
        for (std::size_t q = 0; q < means.size(); ++q) {
            side.clear();
            for (std::size_t i = 0; i < w; ++i)
                if (const auto& x = tokens[q + i].vectors[v]) side.push_back(&*x);
            faithful_mean(side, means[q]);
        }
        for (std::size_t p = 0; p < m; ++p)
            shifts[kFaithfulScalarCount + v][p] = faithful_shift_of_means(means[p], means[p + w]);
    }
    return shifts;
}

// Values are compared with their sign, not by magnitude. Every index in `positives` must be a
// valid column of the table.
std::optional<FaithfulSelection> faithful_select(const FaithfulShiftTable& shifts,
                                                 std::span<const std::size_t> positives, std::size_t max_levels) {
    FaithfulSelection sel;
    std::vector<bool> used(shifts.size(), false);

    // Level 1: the narrowest net that still catches every positive.
    std::size_t best = kFaithfulNoFeature;
    std::vector<std::size_t> best_fired, fired;
    for (std::size_t f = 0; f < shifts.size(); ++f) {
        const auto& row = shifts[f];
        float threshold = std::numeric_limits<float>::infinity();
        bool everywhere = true;
        for (std::size_t p : positives) {
            if (!row[p]) {
                everywhere = false;
                break;
            }
            // The lowest positive sets the bar: positives at 0.9, 0.6 and 0.8 give 0.6, and every
            // position at 0.6 or above fires.
            threshold = std::min(threshold, *row[p]);
        }
        if (!everywhere) continue;
        fired.clear();
        for (std::size_t p = 0; p < row.size(); ++p)
            if (row[p] && *row[p] >= threshold) fired.push_back(p);
        // Strictly fewer, so on a tie the feature earlier in the table stays.
        if (best == kFaithfulNoFeature || fired.size() < best_fired.size()) {
            best = f;
            best_fired = fired;
        }
    }
    if (best == kFaithfulNoFeature) return std::nullopt;
    used[best] = true;
    sel.used.push_back(best);
    sel.survivors = std::move(best_fired);

    // Reject levels: the positives' own range of a further feature.
    std::vector<bool> surviving(shifts.empty() ? 0 : shifts.front().size(), false);
    for (std::size_t p : sel.survivors) surviving[p] = true;
    std::vector<std::size_t> kept, best_kept;
    for (std::size_t level = 2; level <= max_levels; ++level) {
        best = kFaithfulNoFeature;
        for (std::size_t f = 0; f < shifts.size(); ++f) {
            if (used[f]) continue;
            const auto& row = shifts[f];
            // Starts as an inverted, empty range, so the first positive with a value sets both
            // ends.
            float lo = std::numeric_limits<float>::infinity(), hi = -lo;
            bool any = false;
            for (std::size_t p : positives) {
                if (!row[p] || !surviving[p]) continue;
                lo = std::min(lo, *row[p]);
                hi = std::max(hi, *row[p]);
                any = true;
            }
            if (!any) continue;
            kept.clear();
            // A survivor without this feature is kept, since nothing speaks against it; this also
            // carries positives that lack the value through. With a range of 0.2 to 0.5, a
            // survivor at 0.7 goes while 0.4 stays.
            for (std::size_t p : sel.survivors)
                if (!row[p] || (*row[p] >= lo && *row[p] <= hi)) kept.push_back(p);
            if (best == kFaithfulNoFeature || kept.size() < best_kept.size()) {
                best = f;
                std::swap(best_kept, kept);
            }
        }
        // best_kept is a subset of the survivors, so equal size means that even the best feature
        // rejects nothing and further levels could not either.
        if (best == kFaithfulNoFeature || best_kept.size() == sel.survivors.size()) break;
        used[best] = true;
        sel.used.push_back(best);
        // Clear before setting: best_kept lies within the old survivors, so the reverse order
        // would erase its marks.
        for (std::size_t p : sel.survivors) surviving[p] = false;
        for (std::size_t p : best_kept) surviving[p] = true;
        std::swap(sel.survivors, best_kept);
    }
    return sel;
}

FaithfulCascade::FaithfulCascade(FaithfulCascadeSettings settings) : settings_(settings) {}

// Each kind has its own ring, indexed by the enum's value. A full ring drops the time added first,
// which need not be the earliest one.
void FaithfulCascade::add_pseudo_gt_typed(PseudoGtKind kind, double t) {
    auto& ring = pseudo_gt_[static_cast<std::size_t>(kind)];
    ring.push_back(t);
    while (ring.size() > settings_.pseudo_gt_cap) ring.pop_front();
}

std::vector<BoundaryCandidate> FaithfulCascade::on_token(TokenSnapshot snapshot) {
    tokens_.push_back(std::move(snapshot));
    while (tokens_.size() > settings_.max_tokens) tokens_.pop_front();
    if (++calls_since_run_ < settings_.run_every) return {};
    // Reset even if the run then finds too few tokens: with the defaults, the runs at calls 20 and
    // 40 return nothing and call 60 is the first that can report.
    calls_since_run_ = 0;
    return run_cascade();
}

// A direct call leaves calls_since_run_ alone, so it does not shift the schedule of on_token.
std::vector<BoundaryCandidate> FaithfulCascade::run_cascade() {
    const std::size_t w = settings_.half_window;
    const std::size_t n = tokens_.size();
    if (n < settings_.min_tokens || n < 2 * w) return {};
    const std::size_t m = n - 2 * w;

    // Positives: near two or more kinds (strong), else near change points alone (weak); never
    // a mix of both.
    std::vector<std::size_t> strong, weak;
    for (std::size_t p = 0; p < m; ++p) {
        const double t = tokens_[w + p].t;
        std::array<bool, 3> near{};
        for (std::size_t k = 0; k < near.size(); ++k)
            near[k] = faithful_near(pseudo_gt_[k], t, settings_.match_tolerance_s);
        const int kinds = near[0] + near[1] + near[2];
        if (kinds >= 2) strong.push_back(p);
        else if (near[static_cast<std::size_t>(PseudoGtKind::ChangePoint)] && kinds == 1) weak.push_back(p);
    }
    const std::vector<std::size_t>* positives = nullptr;
    // With a minimum of 3, two strong and five weak positions calibrate on the five weak ones
    // alone; the strong ones are not added.
    if (strong.size() >= settings_.min_positives) positives = &strong;
    else if (weak.size() >= settings_.min_positives) positives = &weak;
    else return {};

    const auto shifts = faithful_shift_table(tokens_, w);
    auto sel = faithful_select(shifts, *positives, settings_.max_levels);
    if (!sel) return {};

    std::vector<BoundaryCandidate> out;
    std::vector<std::int64_t> keys;
    for (std::size_t p : sel->survivors) {
        const double t = tokens_[w + p].t;
        // Tokens that start in the same millisecond share a key, and the first one wins. `keys`
        // catches such pairs within this run, emitted_ms_ those from earlier runs.
        const std::int64_t key = faithful_key_ms(t);
        if (std::find(emitted_ms_.begin(), emitted_ms_.end(), key) != emitted_ms_.end() ||
            std::find(keys.begin(), keys.end(), key) != keys.end())
            continue;
        keys.push_back(key);
        BoundaryCandidate c{.time = t, .tier = Tier::Confirmed};
        // A survivor may lack a feature adopted at a reject level, so feature_count can be smaller
        // than the number of features used.
        for (std::size_t f : sel->used)
            if (const auto& shift = shifts[f][p]) {
                // Both fields carry the raw shift, and the score sums magnitudes: shifts of 0.9
                // and -1.5 score 2.4, with -1.5 listed first after the sort.
                c.features.push_back({.feature = kFaithfulFeatures[f], .z = *shift, .effect = *shift});
                c.score += std::fabs(*shift);
            }
        // Stable, so equal magnitudes stay in the order the levels adopted them.
        std::stable_sort(c.features.begin(), c.features.end(), [](const FeatureShift& a, const FeatureShift& b) {
            return std::fabs(a.z) > std::fabs(b.z);
        });
        c.feature_count = c.features.size();
        out.push_back(std::move(c));
    }
    for (std::int64_t key : keys) emitted_ms_.push_back(key);
    while (emitted_ms_.size() > kFaithfulEmittedCap) emitted_ms_.pop_front();
    return out;
}

}  // namespace qv::diarization

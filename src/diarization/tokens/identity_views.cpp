/*
 * Gives the identity passes a by-row table of usable vectors and, from it, one centroid per
 * speaker label. Rows are added to running sums per label and view, and sums are scaled to unit
 * length only when a centroid is asked for, so a row can be taken out again without rebuilding the
 * rest. Unusable vectors and positions out of range are skipped rather than reported. The last
 * function is separate from the sums: it checks whether a speaker is heard close to a row on both
 * sides.
 */
#include "diarization/tokens/identity_views.h"

#include <algorithm>
#include <cmath>

namespace qv::diarization {
namespace {

// A sum this close to zero has no direction to scale to; it is left as it is.
constexpr double kViewsMinNorm = 1e-9;
// A speaker heard within 4 s on both sides of a row is still in the conversation there; wider
// windows would let a distant turn vouch for a row that was someone else's.
constexpr double kEnvelopeSeconds = 4.0;

// One NaN or infinity would spread through a whole sum, so a single bad element rejects the
// vector.
bool identity_views_usable(const std::optional<std::vector<float>>& v) {
    return v && !v->empty() && std::all_of(v->begin(), v->end(), [](float x) { return std::isfinite(x); });
}

}  // namespace

// The lists may differ in length: the table is as long as the longest, and gaps stay null. It
// stores addresses, not copies, so the vectors must stay in place while it is used.
IdentityViews::IdentityViews(ViewList joined, ViewList one_s, ViewList two_s) : lists_{joined, one_s, two_s} {
    std::size_t n = 0;
    for (const auto& l : lists_) n = std::max(n, l.size());
    usable_.assign(n, {nullptr, nullptr, nullptr});
    for (std::size_t v = 0; v < kViewCount; ++v) {
        for (std::size_t r = 0; r < lists_[v].size(); ++r) {
            if (identity_views_usable(lists_[v][r])) usable_[r][v] = &*lists_[v][r];
        }
    }
}

// True for a vector that exists even if at() refuses it as empty or not finite; callers use the
// difference to tell bad data from no data.
bool IdentityViews::present(std::size_t v, std::size_t row) const {
    return v < kViewCount && row < lists_[v].size() && lists_[v][row].has_value();
}

const std::vector<float>* IdentityViews::at(std::size_t v, std::size_t row) const {
    return row < usable_.size() && v < kViewCount ? usable_[row][v] : nullptr;
}

std::size_t IdentityViews::usable_count(std::size_t row) const {
    std::size_t n = 0;
    for (std::size_t v = 0; v < kViewCount; ++v) n += at(v, row) != nullptr;
    return n;
}

// Compares lengths within a view, not between views. Rows without a usable vector are ignored, so
// an empty list passes.
bool IdentityViews::uniform_lengths(std::span<const std::size_t> rows) const {
    for (std::size_t v = 0; v < kViewCount; ++v) {
        std::optional<std::size_t> len;
        for (std::size_t r : rows) {
            const auto* x = at(v, r);
            if (!x) continue;
            if (len && *len != x->size()) return false;
            len = x->size();
        }
    }
    return true;
}

// {3, 4} has norm 5 and becomes {0.6, 0.8}. Empty input gives empty output.
std::vector<float> unit_or_raw(std::span<const double> sum) {
    double sq = 0.0;
    for (double x : sum) sq += x * x;
    const double norm = std::sqrt(sq);
    const double scale = norm > kViewsMinNorm ? 1.0 / norm : 1.0;
    std::vector<float> out(sum.size());
    for (std::size_t k = 0; k < sum.size(); ++k) out[k] = static_cast<float>(sum[k] * scale);
    return out;
}

void ProfileSums::add(std::size_t label, const IdentityViews& views, std::size_t row) {
    LabelSum& s = sums_[label];
    // The row counts even when none of its views is usable, so `rows` can exceed the number of
    // vectors in a view.
    ++s.rows;
    for (std::size_t v = 0; v < kViewCount; ++v) {
        const auto* x = views.at(v, row);
        if (!x) continue;
        Sum& sum = s.views[v];
        if (sum.vectors == 0) {
            // The first vector fixes the length of the sum; longer ones are cut to it, and shorter
            // ones add to its front part only.
            sum.values.assign(x->begin(), x->end());
        } else {
            const std::size_t n = std::min(sum.values.size(), x->size());
            for (std::size_t k = 0; k < n; ++k) sum.values[k] += (*x)[k];
        }
        ++sum.vectors;
    }
}

// Undoes one add() and holds only for a row that was added to this same label with the same views.
void ProfileSums::take_out(LabelSum& s, const IdentityViews& views, std::size_t row) {
    if (s.rows > 0) --s.rows;
    for (std::size_t v = 0; v < kViewCount; ++v) {
        const auto* x = views.at(v, row);
        Sum& sum = s.views[v];
        if (!x || sum.vectors == 0) continue;
        // Clearing at zero drops the rounding residue of the subtractions, which unit_or_raw could
        // otherwise scale up into a false direction, and lets the next vector set the length
        // afresh.
        if (--sum.vectors == 0) {
            sum.values.clear();
            continue;
        }
        const std::size_t n = std::min(sum.values.size(), x->size());
        for (std::size_t k = 0; k < n; ++k) sum.values[k] -= (*x)[k];
    }
}

void ProfileSums::remove(std::size_t label, const IdentityViews& views, std::size_t row) {
    const auto it = sums_.find(label);
    if (it == sums_.end()) return;
    take_out(it->second, views, row);
    // Erased so that centroids() does not return a profile with no rows behind it.
    if (it->second.rows == 0) sums_.erase(it);
}

// The sum is not divided by its count, since scaling to unit length gives the same direction. A
// view without vectors stays unset.
ProfileCentroid ProfileSums::finish(const LabelSum& s) {
    ProfileCentroid c;
    c.count = s.rows;
    for (std::size_t v = 0; v < kViewCount; ++v) {
        if (s.views[v].vectors > 0) c.views[v] = unit_or_raw(s.views[v].values);
    }
    return c;
}

ProfileMap ProfileSums::centroids() const {
    ProfileMap out;
    for (const auto& [label, s] : sums_) out.emplace(label, finish(s));
    return out;
}

std::optional<ProfileCentroid> ProfileSums::centroid(std::size_t label) const {
    const auto it = sums_.find(label);
    if (it == sums_.end()) return std::nullopt;
    return finish(it->second);
}

// Works on a copy, so the sums keep the row. `times` is how often the row was added: a label with
// three entries, two of them this row, leaves a count of 1.
std::optional<ProfileCentroid> ProfileSums::without(std::size_t label, const IdentityViews& views, std::size_t row,
                                                    std::size_t times) const {
    const auto it = sums_.find(label);
    if (it == sums_.end()) return std::nullopt;
    LabelSum s = it->second;
    for (std::size_t i = 0; i < times; ++i) take_out(s, views, row);
    if (s.rows == 0) return std::nullopt;
    return finish(s);
}

ProfileMap build_centroids(std::span<const std::size_t> positions, const IdentityViews& views,
                           std::span<const std::optional<std::size_t>> labels, std::optional<std::size_t> excluded) {
    ProfileSums sums;
    for (std::size_t r : positions) {
        // An empty `excluded` equals no position, so nothing is left out then. A position listed
        // twice is added twice.
        if (r >= labels.size() || !labels[r] || r == excluded) continue;
        sums.add(*labels[r], views, r);
    }
    return sums.centroids();
}

std::vector<bool> position_mask(std::span<const std::size_t> list, std::size_t n_rows) {
    std::vector<bool> mask(n_rows, false);
    for (std::size_t r : list) {
        if (r < n_rows) mask[r] = true;
    }
    return mask;
}

// Before and after go by row position; time only limits the distance. For a row at 20-21 s,
// support ending at 17 and starting at 24 passes with gaps of 3 s, but a start at 26 fails.
// Overlapping rows give a negative gap and count as near, and the row never vouches for itself.
bool has_local_support_envelope(std::size_t r, std::size_t label, std::span<const SegmentRow> rows,
                                const std::vector<bool>& support, std::span<const std::optional<std::size_t>> labels) {
    if (r >= rows.size()) return false;
    const auto carries = [&](std::size_t s) { return s < support.size() && support[s] && s < labels.size() && labels[s] == label; };
    bool before = false;
    for (std::size_t s = 0; s < r && !before; ++s) {
        before = carries(s) && rows[r].start - rows[s].end <= kEnvelopeSeconds;
    }
    if (!before) return false;
    for (std::size_t s = r + 1; s < rows.size(); ++s) {
        if (carries(s) && rows[s].start - rows[r].end <= kEnvelopeSeconds) return true;
    }
    return false;
}

}  // namespace qv::diarization

// The three speaker-embedding views of a finished session's rows that the session-end identity
// passes (identity_provisional.h, identity_multiview.h) compare at once, and the speaker profiles
// they build from trusted rows:
//
//   view      what the final re-pass pools per row
//   joined    the row's embedding over its whole span
//   1s, 2s    the row's embeddings over 1 s and 2 s windows
//
// Each view is a list parallel to the rows: absent, or a vector (L2-normalised by the caller,
// possibly empty). A row is addressed by its position in the rows list. A vector counts only when
// it is present, not empty and every value is finite: one broken value would otherwise poison the
// whole profile it is summed into.
//
// A profile of a label is the sum of its support rows' vectors per view (the first vector of a
// view sets the length, later ones are added over the shorter length), normalised to unit length
// when its norm is above 1e-9. Sums are kept in double, so taking one row out of a profile again
// (the leave-one-out profiles of the multi-view pass) agrees with rebuilding it far below float
// precision.
//
// Plain values; the views borrow the caller's lists for one call. No thread rule beyond that.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "diarization/segment_row.h"

namespace qv::diarization {

// One view: one optional vector per row.
using ViewList = std::span<const std::optional<std::vector<float>>>;
// One optional speaker label per row, parallel to the rows; the passes change it in place.
using ClusterLabels = std::vector<std::optional<std::size_t>>;

// Views are numbered 0 joined, 1 the 1 s view, 2 the 2 s view.
inline constexpr std::size_t kViewCount = 3;

class IdentityViews {
public:
    IdentityViews(ViewList joined, ViewList one_s, ViewList two_s);

    // The row's vector in view `v` when it counts (present, not empty, finite), else null.
    const std::vector<float>* at(std::size_t v, std::size_t row) const;
    // Whether the row has a vector in view `v` at all, usable or not.
    bool present(std::size_t v, std::size_t row) const;
    std::size_t usable_count(std::size_t row) const;   // 0 to 3
    // Whether every usable vector of each view among `rows` has one length (a view may differ
    // from another).
    bool uniform_lengths(std::span<const std::size_t> rows) const;

private:
    std::array<ViewList, kViewCount> lists_;
    std::vector<std::array<const std::vector<float>*, kViewCount>> usable_;
};

struct ProfileCentroid {
    std::array<std::optional<std::vector<float>>, kViewCount> views;
    std::size_t count = 0;   // support rows of the label

    const std::optional<std::vector<float>>& at(std::size_t v) const { return views[v]; }
    bool all_views() const { return views[0] && views[1] && views[2]; }
};

// Ascending label order.
using ProfileMap = std::map<std::size_t, ProfileCentroid>;

// Running per-label sums of support vectors.
class ProfileSums {
public:
    void add(std::size_t label, const IdentityViews& views, std::size_t row);
    // Takes a row added before out again. Only meaningful while each view's vectors share one
    // length (IdentityViews::uniform_lengths); a label left with no rows disappears.
    void remove(std::size_t label, const IdentityViews& views, std::size_t row);

    ProfileMap centroids() const;
    // The label's profile as the sums stand; none when the label has no row.
    std::optional<ProfileCentroid> centroid(std::size_t label) const;
    // The label's profile with `row` taken out `times` times (as often as it was added); none when
    // the label has no row left.
    std::optional<ProfileCentroid> without(std::size_t label, const IdentityViews& views, std::size_t row,
                                           std::size_t times) const;
    std::size_t label_count() const { return sums_.size(); }

private:
    struct Sum {
        std::vector<double> values;
        std::size_t vectors = 0;
    };
    struct LabelSum {
        std::array<Sum, kViewCount> views;
        std::size_t rows = 0;
    };
    static ProfileCentroid finish(const LabelSum& s);
    static void take_out(LabelSum& s, const IdentityViews& views, std::size_t row);

    std::map<std::size_t, LabelSum> sums_;
};

// The profiles of the labels found at `positions`, in ascending label order: each position inside
// `labels` that carries a label and is not `excluded` adds its usable vectors and counts once.
ProfileMap build_centroids(std::span<const std::size_t> positions, const IdentityViews& views,
                           std::span<const std::optional<std::size_t>> labels,
                           std::optional<std::size_t> excluded = std::nullopt);

// Positions of `list` that lie inside `n_rows`, as a mask over the rows.
std::vector<bool> position_mask(std::span<const std::size_t> list, std::size_t n_rows);

// Whether `label` is carried by a support row before `r` (any lower position) that ends at most
// 4.0 s before r starts, and by one after r (any higher position) that starts at most 4.0 s after
// r ends; overlaps count. False when r is outside the rows.
bool has_local_support_envelope(std::size_t r, std::size_t label, std::span<const SegmentRow> rows,
                                const std::vector<bool>& support, std::span<const std::optional<std::size_t>> labels);

// `sum` as floats, scaled to unit length when its norm is above 1e-9 and left as it is otherwise.
std::vector<float> unit_or_raw(std::span<const double> sum);

}  // namespace qv::diarization

// The label table of the final re-clustering: one optional cluster label per row, first from the
// support core (each other row takes the label of the core row nearest in time), then moved to
// the best-fitting cluster profile in the fused view (checked against own-fit floors learned from
// the core in three views), handed to the session-end identity passes (cohort promotion,
// multi-view refinement), and finally repaired for rows of the first 90 s whose voice fits their
// own cluster badly.
//
//   auto labels = initial_label_table(rows, core.rows, support.labels);
//   project_onto_support_profiles(rows, views, core.rows, support.labels, labels);
//
// Pure apart from the log lines; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "diarization/segment_row.h"
#include "diarization/tokens/identity_views.h"
#include "repass/row_views.h"

namespace qv::repass {

struct SupportProfileCentroid {
    std::vector<float> centroid;   // unit length
    std::size_t count = 0;
};

// One optional profile per label, 0 ... the largest support label.
using SupportProfiles = std::vector<std::optional<SupportProfileCentroid>>;

diarization::ClusterLabels initial_label_table(std::span<const diarization::SegmentRow> rows,
                                               std::span<const std::size_t> support_rows,
                                               std::span<const std::size_t> support_labels);

SupportProfiles support_profile_centroids(std::span<const std::size_t> support_rows,
                                          std::span<const std::size_t> support_labels, const ViewTable& view);

// The robust floor of the support rows' cosines to their own profile, in [0.55, 0.82]; 0 with none.
float support_own_fit_floor(std::span<const std::size_t> support_rows, std::span<const std::size_t> support_labels,
                            const ViewTable& view, const SupportProfiles& profiles);

// (label, cosine) of the best profile; the later label wins a tie.
std::optional<std::pair<std::size_t, float>> support_profile_best_fit(std::span<const float> vector,
                                                                      const SupportProfiles& profiles);

// Moves non-core joined rows to their best joined profile; logs the projection line.
void project_onto_support_profiles(std::span<const diarization::SegmentRow> rows, const RowViews& views,
                                   std::span<const std::size_t> support_rows,
                                   std::span<const std::size_t> support_labels, diarization::ClusterLabels& labels);

// Cohort promotion and multi-view refinement of the identity passes, each with its log line.
void refine_identity_labels(std::span<const diarization::SegmentRow> rows, const RowViews& views,
                            std::span<const std::size_t> support_rows, diarization::ClusterLabels& labels);

inline constexpr double kIntroWindowSecs = 90.0;

// Rows starting before 90 s that fit their own cluster badly move to a clearly better one.
void repair_intro_rows(std::span<const diarization::SegmentRow> rows, const ViewTable& joined_view,
                       diarization::ClusterLabels& labels);

}  // namespace qv::repass

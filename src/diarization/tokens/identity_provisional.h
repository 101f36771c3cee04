// Session-end promotion of voices nobody known: after the final re-pass has clustered a finished
// session, some rows fit no trusted speaker profile (someone who spoke briefly, rows left
// unassigned). Those rows are grouped into cohorts that agree in at least two of the three
// embedding views (identity_views.h), and a cohort becomes a new speaker label only where it
// forms a real local turn (two rows or more spanning at least 4 s, none more than 3 s after the
// previous); rows left alone go to their best-fitting profile or keep a label of their own.
//
//   auto report = promote_provisional_cohorts(rows, review, support, joined, one_s, two_s, labels);
//   // then refine_assignments_multiview (identity_multiview.h) on the same labels
//
// Each promoted run is logged ("[identity-provisional] promoted local cohort ..."); the caller
// prints the report. Touches no database; never fails: rows outside the lists, without a usable
// vector in every view or shorter than 0.45 s are skipped. Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "diarization/segment_row.h"
#include "diarization/tokens/identity_views.h"

namespace qv::diarization {

struct ProvisionalPromotionReport {
    std::size_t reviewed = 0;               // review rows that passed the entry checks
    std::size_t candidates = 0;             // reviewed rows that fit no profile (latent)
    std::size_t mature_absorbed = 0;        // reviewed rows that fit a profile and were left alone
    std::size_t latent_cohorts = 0;
    std::size_t promoted = 0;               // local runs given a new label
    std::size_t assigned_rows = 0;          // rows of those runs
    std::size_t singleton_projected = 0;    // candidates outside promoted runs moved to their best profile
    std::size_t preserved_existing = 0;     // candidates outside promoted runs that kept a label of their own
    std::size_t support_profiles = 0;
    std::size_t support_rows = 0;
    float floor_joined = 0.0f;              // own-fit floors of the three views
    float floor_1s = 0.0f;
    float floor_2s = 0.0f;
    bool operator==(const ProvisionalPromotionReport&) const = default;
};

// `review` and `support` are row positions; `labels` is parallel to the rows and changed in place.
ProvisionalPromotionReport promote_provisional_cohorts(std::span<const SegmentRow> rows,
                                                       std::span<const std::size_t> review,
                                                       std::span<const std::size_t> support, ViewList joined,
                                                       ViewList one_s, ViewList two_s, ClusterLabels& labels);

// How close a row must be to its own speaker, from that speaker's rows' similarities: the larger
// of the 10th percentile and median - 2 x MAD, clamped to [0.55, 0.82]; 0 when no value is finite.
float robust_floor(std::span<const float> values);

}  // namespace qv::diarization

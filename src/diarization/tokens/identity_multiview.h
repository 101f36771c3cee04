// Session-end multi-view check of every row's speaker label, run right after
// promote_provisional_cohorts (identity_provisional.h) on the labels it left: a row moves to
// another speaker only when that speaker's trusted profile fits it clearly better in several of
// the three embedding views (identity_views.h) at once. Support rows are judged against profiles
// built without themselves, and rows of small provisional labels stay unless the new speaker is
// well supported around them.
//
//   auto report = refine_assignments_multiview(rows, support, joined, one_s, two_s, labels);
//
// Each move is logged ("[identity-multiview] reassigned ..."); the caller prints the report.
// Touches no database; never fails: a row for which nothing can be decided keeps its label.
// Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "diarization/segment_row.h"
#include "diarization/tokens/identity_views.h"

namespace qv::diarization {

struct MultiviewRefinementReport {
    std::size_t reviewed = 0;                         // rows that passed the entry checks
    std::size_t changed = 0;                          // rows moved to another label
    std::size_t support_profiles = 0;
    std::size_t support_rows = 0;
    std::size_t weak_view_rejects = 0;                // best alternative too weak
    std::size_t margin_rejects = 0;                   // best alternative not better by enough
    std::size_t singleton_protects = 0;               // support rows whose own label has too few supporters
    std::size_t provisional_singleton_protects = 0;   // rows of small provisional labels without local support
    bool operator==(const MultiviewRefinementReport&) const = default;
};

// How well a row fits a profile. A view's cosine is present when both the row and the profile
// have a vector there: dot / (|a| |b|) over the shorter length, clamped to [-1, 1], 0 when either
// norm is below 1e-9.
struct ProfileFit {
    std::optional<float> cos_joined;
    std::optional<float> cos_1s;
    std::optional<float> cos_2s;
    std::size_t strong_views = 0;   // present cosines of at least 0.5
    float fit = 0.0f;               // mean of the present cosines

    std::optional<float> cos(std::size_t v) const { return v == 0 ? cos_joined : v == 1 ? cos_1s : cos_2s; }
};

// `support` holds row positions; `labels` is parallel to the rows and changed in place.
MultiviewRefinementReport refine_assignments_multiview(std::span<const SegmentRow> rows,
                                                       std::span<const std::size_t> support, ViewList joined,
                                                       ViewList one_s, ViewList two_s, ClusterLabels& labels);

// None when `label` has no profile or no view yields a cosine.
std::optional<ProfileFit> fit_segment_to_profile(std::size_t r, std::size_t label, const ProfileMap& profiles,
                                                 const IdentityViews& views);

// Whether the row's own boundary is strong enough that a lone provisional label on it is kept
// without local support: a boundary source of TokenPause or PyannoteSpeakerChange, or OverlapEdge
// on a row of at most 1.25 s (names compared ignoring ASCII case).
bool provisional_singleton_boundary_authority(const SegmentRow& row);

}  // namespace qv::diarization

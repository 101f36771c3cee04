// The switches of the live speaker identity (live_speaker_identity.h), read by the start-up and
// handed to the record when the application state is built.
#pragma once

#include <optional>

namespace qv::diarization {

// The switches of live token identity, consulted for every row: its classification, the split
// of a row at boundaries, the change-point override, the token feature rows, the category merges
// of the identity passes and the boundary side file; the identity passes' thresholds when given.
struct LiveIdentitySwitches {
    // The identity aggregator (identity_aggregator.h): QUORVANE_WAVE11, and whether its decisions
    // reach the rows, QUORVANE_WAVE11_DRIVES, as read (ignored while wave11 is off).
    bool wave11 = true;
    bool wave11_drives = true;
    bool token_diar = true;            // QUORVANE_TOKEN_DIAR
    bool split_on_boundaries = true;   // QUORVANE_SPLIT_ON_BOUNDARIES
    bool cp_attrib_override = true;    // QUORVANE_CP_ATTRIB_OVERRIDE
    bool token_matrix = true;          // QUORVANE_TOKEN_MATRIX
    bool category_merge = true;        // QUORVANE_CATEGORY_MERGE
    bool boundary_sidecar = false;     // QUORVANE_BOUNDARY_SIDECAR
    std::optional<float> em_merge_thresh;   // QUORVANE_EM_MERGE_THRESH: the maintenance merge
    std::optional<float> token_em_merge;    // QUORVANE_TOKEN_EM_MERGE: the projection's merge
    std::optional<float> category_min;      // QUORVANE_CATEGORY_MIN

    bool wave11_drives_effective() const { return wave11 && wave11_drives; }
};

}  // namespace qv::diarization

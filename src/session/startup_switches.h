// The feature switches the start-up reads from the environment, once, each value trimmed of
// surrounding white space first. Most are on unless set to "0" or "false" (any case); a few
// are also off when set to an empty value; the pending-cluster switch is on only for "1" or
// "true"; the coordinator mode is a small number.
//
//   QUORVANE_FORCED_ALIGN, QUORVANE_CP_DETECTOR, QUORVANE_CP_BATCH, QUORVANE_CP_FAITHFUL,
//   QUORVANE_COOCCURRENCE_DETECTOR, QUORVANE_LIVE_EMIT    on unless "0"/"false"
//   QUORVANE_WAVE11, QUORVANE_PROV_BUFFER                  on unless empty, "0"/"false"
//   QUORVANE_WAVE11_DRIVES                                 unset: as QUORVANE_WAVE11; else as above
//   QUORVANE_PENDING_CLUSTER                               on only for "1"/"true"
//   QUORVANE_USE_COORDINATOR                               0, 1 or 2
//   QUORVANE_SYSTEM_ROW_MAX_SECS                           a number from 2 to 30, else 10
//   DIAR_DEBUG_LOG                                         the diarizer's debug log, as given
//   QUORVANE_TOKEN_DIAR, QUORVANE_SPLIT_ON_BOUNDARIES,
//   QUORVANE_CP_ATTRIB_OVERRIDE, QUORVANE_TOKEN_MATRIX,
//   QUORVANE_CATEGORY_MERGE                                on unless "0"/"false"
//   QUORVANE_BOUNDARY_SIDECAR                              on only for "1"/"true"
//   QUORVANE_EM_MERGE_THRESH, QUORVANE_TOKEN_EM_MERGE,
//   QUORVANE_CATEGORY_MIN                                  a number, else unset
//
// Thread rule: read_startup_switches reads the environment; call it before threads change it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

inline constexpr double kDefaultSystemRowMaxS = 10.0;

struct StartupSwitches {
    bool forced_align = true;
    bool wave11 = true;
    // As read; the start-up ignores it while wave11 is off (wave11_drives_effective()).
    bool wave11_drives = true;
    bool cp_detector = true;
    bool cp_batch = true;
    bool cp_faithful = true;
    bool cooccurrence_detector = true;
    bool pending_cluster = false;
    bool prov_buffer = true;
    bool live_emit = true;
    std::uint8_t coordinator_mode = 0;
    // The longest live system row in seconds; a longer one is cut at its best boundaries.
    double system_row_max_secs = kDefaultSystemRowMaxS;
    // The diarizer's debug log under the app data folder (untrimmed; empty: off).
    std::string diar_debug_log;
    // Live token identity, consulted for every row: its classification, the split of a row at
    // boundaries, the change-point override, the token feature rows, the category merges of the
    // identity passes and the boundary side file.
    bool token_diar = true;
    bool split_on_boundaries = true;
    bool cp_attrib_override = true;
    bool token_matrix = true;
    bool category_merge = true;
    bool boundary_sidecar = false;
    // The identity passes' thresholds when given: the maintenance merge, the projection's merge
    // and the category minimum.
    std::optional<float> em_merge_thresh;
    std::optional<float> token_em_merge;
    std::optional<float> category_min;
    // Whether QUORVANE_WAVE11 / QUORVANE_PROV_BUFFER were given at all: both are on when unset,
    // and the start-up log says which.
    bool wave11_given = false;
    bool prov_buffer_given = false;

    bool wave11_drives_effective() const { return wave11 && wave11_drives; }
};

StartupSwitches read_startup_switches();

// A switch's value as a number (trimmed, then parsed whole), or none.
std::optional<float> switch_float(const char* name);

// An unsigned 8-bit decimal number with one optional leading "+"; anything else gives 0, and a
// number above 2 gives 2. Nullopt (unset) gives 0.
std::uint8_t parse_coordinator_mode(std::optional<std::string_view> value);

// "OFF — existing pipeline", "Track A — session-end single-decode", ...
std::string_view coordinator_mode_label(std::uint8_t mode);

}  // namespace qv::session

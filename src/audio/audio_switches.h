// The audio library's environment switches (see core/switches.h): read by the start-up, set
// before a session starts, read through switches<AudioSwitches>().
#pragma once

namespace qv::audio {

struct AudioSwitches {
    // The heavy per-frame series of a token's window (QUORVANE_TOKEN_MATRIX_HEAVY: on unless
    // empty, "0" or "false"; unset or not UTF-8 is off), and whether they also run while a
    // recording is on (QUORVANE_TOKEN_MATRIX_HEAVY_LIVE: on only for "1" or "true").
    bool token_matrix_heavy = false;
    bool token_matrix_heavy_live = false;
};

}  // namespace qv::audio

// The recording session's own switches: what the session reads of the start-up's switches
// (main/startup_switches.h, where each variable's rule stands), handed to AppState once and
// read-only afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "diarization/live/live_identity_switches.h"

namespace qv::session {

inline constexpr double kDefaultSystemRowMaxS = 10.0;
inline constexpr float kDefaultMicTurnRmsGate = 0.02f;
inline constexpr double kDefaultTailRescueWindowS = 24.0;

struct SessionSwitches {
    bool prov_buffer = true;
    bool live_emit = true;
    std::uint8_t coordinator_mode = 0;
    // The longest live system row in seconds; a longer one is cut at its best boundaries.
    double system_row_max_secs = kDefaultSystemRowMaxS;
    // Live token identity and the identity aggregator, which the speaker identity of the state keeps.
    diarization::LiveIdentitySwitches identity;
    // The live lanes: the system and microphone turn streams and their catch-up, the
    // microphone's level gate, and the window the stop's tail rescue decodes again.
    bool turn_stream = true;
    bool mic_turn_stream = true;
    // Whether the two were given at all: both are on when unset, and the loop's start line says
    // which (switch_origin).
    bool turn_stream_given = false;
    bool mic_turn_stream_given = false;
    bool turn_catch_up = true;
    float mic_turn_rms_gate = kDefaultMicTurnRmsGate;
    double tail_rescue_window_secs = kDefaultTailRescueWindowS;
    // An approved speech model that wins over the one the settings chose.
    std::optional<std::string> whisper_model;
    bool live_extract_probe = false;
    // QUORVANE_LOOP_TRACE: the audio loop's trace line per decoding turn (loop_trace.h).
    bool loop_trace = false;
    // QEL_STOP_HOLD_MS: End waits this long once the recording flag is off, before it ends the
    // session's row, as a busy machine may take. Tests land a start inside a running End with it.
    std::chrono::milliseconds stop_hold{0};
};

// How a switch that is on by default came to be on, for its start-up line: "QUORVANE_X=1" when
// it was given, "on by default; QUORVANE_X=0 turns it off" when not.
std::string switch_origin(std::string_view name, bool given);

}  // namespace qv::session

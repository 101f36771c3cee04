// The commit step of an audio-loop turn: every decoded row of the turn is screened, labelled and
// stored. It is the only place where the loop stores rows while recording.
//
//   echo scan (logged only) -> per batch: recent system texts noted
//     -> per row: token-gap note -> microphone admission -> text gates -> turn signals
//        -> repeat guard -> change markers and pending change -> speaker label
//        -> stored through the one door (live_commit.h), or held in the provisional buffer
//   -> after a turn that stored system rows, with the engine held: the gap repair's turn (it
//      stores a finished rescue and hands on the next place; the decode runs off the loop), then
//      the identity projection (not while the system lane lags 6 s or more)
//
// Rows it drops silently: blank text, text made only of ">>" markers, annotations ("(…", "[…"),
// and a third identical row in a row. A microphone row without speech evidence is dropped with
// a "[mic-admit]" line. Read errors while looking for markers or context give none; a storage
// error is logged by the door and the step goes on.
//
// Thread rule: the audio loop's thread. Each shared slot is locked only around its own use,
// except the engine slot, held across the gap repair and the projection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/identity/turn_evidence/turn_signal_log.h"
#include "diarization/live/diarize_history.h"
#include "session/decode_lanes.h"
#include "transcription/cross_source_echo.h"

namespace qv {
class EventSink;
}

namespace qv::session {

struct AppState;

inline constexpr double kRecentSystemWindowS = 12.0;
inline constexpr double kGapMarkerS = 0.3;
inline constexpr double kAcousticGapSignalS = 1.0;
inline constexpr double kTokenGapNoteS = 0.3;
inline constexpr double kTokenGapMarkerS = 0.5;
inline constexpr double kPendingChangeKeepS = 120.0;
inline constexpr double kProjectionMaxLagS = 6.0;

// What the step keeps from turn to turn, for the loop's life.
struct CommitStepState {
    double last_committed_end = 0.0;   // of the last row stored or held back
    std::string repeat_key;            // "<batch speaker index>:<trimmed text>"
    std::uint32_t repeat_count = 0;
    transcription::RecentSystemRing recent_system{kRecentSystemWindowS};
    // Set while an identity aggregator runs; empty: there is none and no signal is recorded.
    diarization::wave11::TurnSignalRecorder record_turn_signal;
};

// What the step reads of the loop's turn.
struct CommitTurn {
    std::string_view session_id;
    const diarization::DiarizeHistory& history;
    bool system_audio_active = false;
    // The system lane decodes on its sliding stream (it has no turn stream).
    bool system_sliding = false;
    // The system turn stream's lane lag; none on the sliding stream.
    std::optional<double> system_lane_lag_s;
};

// Screens, labels and stores the turn's rows, batch by batch and row by row. Answers whether a
// system row was stored.
bool run_live_commit_step(AppState& state, EventSink* app, std::vector<LaneBatch>& batches, CommitStepState& step,
                          const CommitTurn& turn);

}  // namespace qv::session

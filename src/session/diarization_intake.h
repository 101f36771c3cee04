// Step 3 of an audio-loop turn: what the "diarization" thread reported since the last turn,
// taken without waiting. Speaker events become the loop's diarize history (who spoke when, to
// label live rows), keep `current_speaker` up to date and are recorded as speaker changes; the
// segmentation frames, the latest centroid snapshot and the acoustic change points are parked
// in the application state for other readers.
//
// Every shared list is bounded and trimmed in one block when it outgrows its cap:
//   diarize history       more than 600 entries -> the oldest 300 go
//   speaker changes       more than 50 after a change event -> the oldest 25 go;
//                         more than 100 after the change points -> the oldest 50 go
//   segmentation frames   more than 60000 -> the oldest 10000 go
// A receiver that is missing or disconnected is simply empty; nothing here fails.
//
// Thread rule: the audio loop's thread. The speaker-event receiver's slot is held for the whole
// drain, and `current_speaker` and `acoustic_changes` are each locked briefly inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/channel.h"
#include "diarization/streaming/diarize_messages.h"
#include "session/diarize_history.h"

namespace qv::session {

struct AppState;

inline constexpr std::size_t kDiarizeHistoryCap = 600;
inline constexpr std::size_t kDiarizeHistoryTrim = 300;
inline constexpr std::size_t kSpeakerChangeEventCap = 50;
inline constexpr std::size_t kSpeakerChangeEventTrim = 25;
inline constexpr std::size_t kChangePointCap = 100;
inline constexpr std::size_t kChangePointTrim = 50;
inline constexpr std::size_t kFrameCap = 60000;
inline constexpr std::size_t kFrameTrim = 10000;

// The speaker events: history (unless the identity aggregator drives labels), speaker changes
// and `current_speaker`; then the history's cap.
void drain_speaker_events(AppState& state, DiarizeHistory& history);

// Frames, the newest centroid snapshot and the change points, in that order. Answers the change
// points for the identity aggregator when it is enabled, else none.
std::vector<diarization::ChangePoint> drain_diarization_buffers(
    AppState& state, Receiver<std::vector<diarization::TimedPyannoteFrame>>& frames,
    Receiver<diarization::CentroidSnapshot>& centroids,
    Receiver<diarization::ChangePoint>& change_points);

}  // namespace qv::session

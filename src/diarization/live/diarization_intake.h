// Step 3 of an audio-loop turn: what the "diarization" thread reported since the last turn,
// taken without waiting (LiveSpeakerIdentity::take_speaker_events and
// take_diarization_results). Speaker events become the loop's diarize history (who spoke when, to
// label live rows), keep `current_speaker` up to date and are recorded as speaker changes; the
// segmentation frames, the latest centroid snapshot and the acoustic change points are kept in
// the speaker identity's slots for other readers.
//
// Every shared list is bounded and trimmed in one block when it outgrows its cap:
//   diarize history       more than 600 entries -> the oldest 300 go
//   speaker changes       more than 50 after a change event -> the oldest 25 go;
//                         more than 100 after the change points -> the oldest 50 go
//   segmentation frames   more than 60000 -> the oldest 10000 go
// A receiver that is missing or disconnected is simply empty; nothing here fails.
//
// Thread rule: the audio loop's thread. The caller holds the speaker-event receiver's slot for
// the whole drain, and `current_speaker` and `acoustic_changes` are each locked briefly inside it.
#pragma once

#include <cstddef>

namespace qv::diarization {

inline constexpr std::size_t kDiarizeHistoryCap = 600;
inline constexpr std::size_t kDiarizeHistoryTrim = 300;
inline constexpr std::size_t kSpeakerChangeEventCap = 50;
inline constexpr std::size_t kSpeakerChangeEventTrim = 25;
inline constexpr std::size_t kChangePointCap = 100;
inline constexpr std::size_t kChangePointTrim = 50;
inline constexpr std::size_t kFrameCap = 60000;
inline constexpr std::size_t kFrameTrim = 10000;

}  // namespace qv::diarization

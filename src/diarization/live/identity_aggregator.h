// The recording's identity aggregator ("wave11", wave11_diarizer.h) as the live speaker identity
// drives it: session start makes it, the audio loop feeds it and applies what it decided, the
// speaker commands hand it user corrections, the memory watch sheds its archive and session stop
// ends it. Nothing here runs while the wave11 switch is off.
//
//   start_identity_aggregator   scratch folder, aggregator (+ tap when it drives labels), PLDA,
//                               start signal, counters reset; the earlier aggregator dropped
//   turn step 3                 drain_event_tap (drives only), then record_change_signals
//   turn step 4                 archive audio, utterances, tick
//   commit step                 aggregator_turn_signal_recorder (text and pause cues)
//   end_identity_aggregator     end_session at the state's age, then dropped
//
// Scratch folder: <app data>/wave11_scratch/session_<T> (0700), T the start's Unix second. A
// start deletes every other session_<digits> folder there (links are not followed): the record
// files are a write-only disk copy of the audio, and one folder per session would otherwise
// keep every meeting's audio. When the folder cannot be made the archive keeps memory only;
// meeting audio never goes to a shared temporary folder.
//
// The aggregator's row writes go through the label arbiter; its renames of a whole index are
// told to the arbiter's write reporter.
//
// Thread rule: the audio loop, the commands and the memory watch each lock
// `identity_aggregator` or `event_tap` for one step, never both at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/channel.h"
#include "diarization/identity/turn_evidence/turn_signal_log.h"
#include "diarization/identity/wave11/wave11_diarizer.h"
#include "diarization/live/diarize_history.h"
#include "diarization/streaming/diarization_thread.h"

namespace qv {
class Clock;
}

namespace qv::diarization {

class LiveSpeakerIdentity;
class SpeakerNames;

inline constexpr float kOverlapBlendedAbove = 0.3f;
inline constexpr double kAggregatorTickEveryS = 0.5;
inline constexpr std::uint64_t kAggregatorTickLogEvery = 10;

// Session start's step for the aggregator; does nothing while wave11 is off. `options` carry the
// test of whether to give way to the local model and the clock (the system's when null).
void start_identity_aggregator(LiveSpeakerIdentity& identity, wave11::Wave11Options options);

// Session stop's step: ends the aggregator at its state's age (1 s when 0), drops it and clears
// its session start; logs the end line while wave11 is on.
void end_identity_aggregator(LiveSpeakerIdentity& identity);

// Drops the aggregator and joins its thread, outside the session's end: a start that failed, and
// the program's exit (the thread reads the process's clock, which goes with the exit).
void drop_identity_aggregator(LiveSpeakerIdentity& identity);

// The aggregator's corrections, merges and committed clusters applied to the session's rows and
// told to the page; only while it drives labels. Its labels name their index in `names`.
void drain_event_tap(LiveSpeakerIdentity& identity, SpeakerNames& names,
                     const std::optional<std::string>& session_id, DiarizeHistory& history);

// Each change point as an AcousticCosineDrop signal.
void record_change_signals(LiveSpeakerIdentity& identity, std::span<const ChangePoint> points);

// Archive audio in arrival order; dropped without an aggregator.
void ingest_archive_audio(LiveSpeakerIdentity& identity, Receiver<AudioTapChunk>& audio);

// The diarizer's closed utterances: attributed by the aggregator; an owned one joins the
// history and upgrades pending rows of its range while the aggregator drives labels.
void ingest_utterances(LiveSpeakerIdentity& identity, const SpeakerNames& names,
                       const std::optional<std::string>& session_id, Receiver<IdentityTapItem>& utterances,
                       DiarizeHistory& history);

// The aggregator's periodic work, at most every 0.5 s of session time.
void tick_identity_aggregator(LiveSpeakerIdentity& identity, double session_time_s);

// The commit step's signal recorder while wave11 is on (empty otherwise).
wave11::TurnSignalRecorder aggregator_turn_signal_recorder(LiveSpeakerIdentity& identity);

// set_current_speaker's hand-over: the user's naming of a speaker index, in the aggregator's
// log lines ("accepted (shadow)", "would be rejected (shadow)" or "skipped"), stamped by `clock`.
void apply_user_correction(LiveSpeakerIdentity& identity, const Clock& clock, const std::string& label,
                           std::int32_t speaker_index);

// What shedding freed of the archive, and what it held and kept on disk.
struct ArchiveShed {
    std::size_t ram_before_bytes = 0;
    std::size_t embeddings_before = 0;
    std::size_t freed_bytes = 0;
    std::size_t freed_embeddings = 0;
    std::uint64_t disk_bytes = 0;
    bool shed = false;   // false without an aggregator
};
ArchiveShed shed_aggregator_archive(LiveSpeakerIdentity& identity);

// The aggregator's history over the whole session and its centroid similarity pairs, read under
// one lock for the stop's consolidation; both empty without an aggregator.
struct AggregatorEvidence {
    std::vector<wave11::HistoryRange> history;
    std::vector<wave11::ClusterPair> pairs;
};
AggregatorEvidence aggregator_evidence(LiveSpeakerIdentity& identity);

}  // namespace qv::diarization

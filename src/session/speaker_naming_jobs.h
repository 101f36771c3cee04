// Step 5 of the audio loop's turn, the periodic speaker jobs, and the session's way into the
// name resolver (shared with the resolve_speaker_names command).
//
// Relabel (every 30 s once the diarize history has an entry): system rows still pending a
// speaker (index -1) take the speaker whose diarized utterance overlaps them most. Rows the user
// pinned, "You" rows and rows whose identity is settled are left alone; every write goes through
// the label arbiter as token_diarize_relabel.
//
// Name resolution (first at 40 s of session time, then 30 s after the previous run): the model is
// asked to name the speakers of the diarize history that have no name yet, from the last 30
// non-microphone rows. A speaker still unnamed after 12 passes becomes a question to the user,
// once per session. The pass never runs while the system lane is on a turn stream (the loop
// must keep up with the audio first), and waits a turn while another generation is in flight.
//
//   SpeakerNamingJobs jobs(clock);
//   jobs.run(state, history, {.session_time_s = t, .turn_stream_on = lanes.system_turn.has_value()});
//
// Thread rule: a SpeakerNamingJobs belongs to the loop's thread. resolve_session_names may run
// on any thread: it holds the people-link slot for the whole resolver run, so two runs never
// overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "diarization/live/diarize_history.h"
#include "speaker/name_resolver.h"

namespace qv {
class Clock;
}
namespace qv::db {
class Database;
struct TranscriptSegment;
}

namespace qv::session {

struct AppState;

// Relabel only ever looks at this many of the newest rows.
inline constexpr std::size_t kRelabelRowWindow = 200;
// Rows given to the model per live name-resolution pass.
inline constexpr std::size_t kLiveNameRows = 30;
inline constexpr std::uint64_t kNameAttemptThreshold = 12;
inline constexpr float kLiveNameMinConfidence = 0.85f;

// The newest `limit` rows that are not the microphone's, pending rows included, in transcript
// order: what the model is asked to name.
std::vector<speaker::SegmentWithSpeaker> resolver_rows(std::span<const db::TranscriptSegment> rows, std::size_t limit);

// The resolver over the application's model engine, registry and database, with `people_db`
// (a second connection) for the people memory; the people-link sender, when a session has one,
// tells the diarization thread.
Result<std::vector<speaker::ResolvedName>> resolve_session_names(AppState& state, std::shared_ptr<db::Database> people_db,
                                                                 std::string_view session_id,
                                                                 std::span<const speaker::SegmentWithSpeaker> rows,
                                                                 float min_confidence);

// One relabel run over the session's newest rows; returns the rows the arbiter applied and, when
// there are any, logs them and emits "transcript:relabeled".
int relabel_pending_rows(AppState& state, std::string_view session_id,
                         std::span<const diarization::DiarizeHistoryEntry> history);

class SpeakerNamingJobs {
public:
    struct Turn {
        double session_time_s = 0.0;
        bool turn_stream_on = false;   // the system lane decodes on a turn stream
    };

    // The relabel period counts from now. `clock` must outlive the jobs.
    explicit SpeakerNamingJobs(const Clock& clock);

    // Each job that is due.
    void run(AppState& state, std::span<const diarization::DiarizeHistoryEntry> history, const Turn& turn);

    const std::map<std::int32_t, std::uint64_t>& name_attempts() const { return name_attempts_; }
    const std::set<std::int32_t>& handed_off_speakers() const { return handed_off_; }

private:
    void relabel_if_due(AppState& state, std::span<const diarization::DiarizeHistoryEntry> history, const Turn& turn);
    void resolve_names_if_due(AppState& state, std::span<const diarization::DiarizeHistoryEntry> history,
                              const Turn& turn);
    void name_pass(AppState& state, std::string_view session_id,
                   std::span<const diarization::DiarizeHistoryEntry> history);

    const Clock& clock_;
    std::chrono::steady_clock::time_point relabel_at_;
    std::optional<std::chrono::steady_clock::time_point> named_at_;
    std::map<std::int32_t, std::uint64_t> name_attempts_;
    std::set<std::int32_t> handed_off_;
};

}  // namespace qv::session

// The one door through which every live transcript row of a recording reaches the database:
// the loop's commit step and buffered-row flush, the turn-stream token commit, the stop path,
// session stop and the stop-tail rescue all call commit_segment_span_aware.
//
//   lane fixed (normalised, or taken from the speaker index)
//     -> a system row longer than the cap is cut into bounded rows (system_row_bounds.h);
//        the pieces after the first take new sequence numbers from the live counter
//     -> each row: live span commit (inserted whole, or as its speaker spans)
//     -> announced: "transcript:segment" / "transcript:split", the workspace sync client, one
//        line per stored row in the session's shadow file
// A failure anywhere is logged and the row goes on as well as it can; nothing here fails the
// loop. A failed span commit stores, announces and shadows nothing.
//
// Shadow file: <app data>/shadow_iter41/<session id>.jsonl (folder 0700, file 0600, never
// through a symbolic link; a session id that is not a UUID writes none), one line per row:
//   {"cluster":<index>,"start":<s.3>,"end":<s.3>,"tokens":<count>,"text":"<escaped>"}
//
// Beside it, the helpers the loop uses to decide where a live commit ends.
//
// Thread rule: the audio loop's thread (or the stop path); never re-entered for one session.
// The live sequence counter is only raised atomically, so other takers stay unique.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "diarization/oracle.h"
#include "session/system_row_bounds.h"
#include "transcription/segment.h"

namespace qv {
class EventSink;
}

namespace qv::session {

struct AppState;

using diarization::WriteSource;
using transcription::Segment;

// What became of a committed row: how many of its rows (the row, or its bounded pieces) the
// span commit stored and how many it could not store.
struct LiveCommitOutcome {
    std::size_t stored = 0;
    std::size_t failed = 0;
    bool all_stored() const { return stored > 0 && failed == 0; }
};

// What a commit announces once a row is stored: the page event, the send to the workspace sync
// client and the shadow line. Each is off unless named: `{.emit = true, .sync = true}`.
struct CommitAnnouncements {
    bool emit = false;
    bool sync = false;
    bool shadow = false;
};
inline constexpr CommitAnnouncements kAnnounceAll{.emit = true, .sync = true, .shadow = true};

// `app`: where events go (none: no events). Callers that replace rows read the outcome before
// they delete anything.
LiveCommitOutcome commit_segment_span_aware(AppState& state, EventSink* app, std::string_view session_id, Segment row,
                                            std::string_view audio_source, WriteSource write_source,
                                            CommitAnnouncements announce);

// A row the provisional buffer held back: numbered from the live counter, labelled from the
// registry ("(pending)" for index -1), decoder loops collapsed, then committed as system audio
// with every announcement.
void flush_buffer_segment_to_db(AppState& state, EventSink* app, std::string_view session_id, Segment row);

// Where a commit that ends at token `index` is cut: after a sentence end, its boundary time
// (when it lies after the token's start) or the token's end; otherwise the boundary time, or
// the token's start. 0 for an index past the tokens.
double live_commit_trim_time(std::span<const TokenTiming> tokens, std::span<const double> boundary_times,
                             std::size_t index);

// Whether the decoded window (16 kHz, first sample at `window_start`) holds audible speech
// after time t: some 50 ms block of at least 400 samples from t + 0.08 s on with an RMS of
// 0.01 or more, and at least 0.2 s of audio to look at.
bool live_decode_tail_has_speech_after(std::span<const float> samples, double window_start, double t,
                                       double window_end);

// The session's shadow file.
std::filesystem::path shadow_file_path(const std::filesystem::path& app_data_dir, std::string_view session_id);

}  // namespace qv::session

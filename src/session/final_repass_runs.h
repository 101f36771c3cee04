// The final re-passes of recorded meetings: what each meeting is still owed, kept in its progress
// cursors so that no quit, kill or crash loses it; the one queue that runs them (one at a time,
// newest meeting first, AppState::final_repasses); the starts after a stop, at the program's
// start and on the page's request; and what the page is told of each.
//
// The record of one session, cursors final_repass_* of db/state.h, each an attempt's number:
//   owe    [a stop, a recording closed at start, the page's request]   owed = begun + 1
//   begin  [its worker starts]                                         begun + 1
//   end    done:        ended = done = begun
//          labels wait: ended = done = labels_owed = begun   (no speaker model to label with)
//          failed:      ended = failed = begun                (a fault of its own, not retried)
//          interrupted: ended = begun, owed = begun + 1       (the program's quit)
//   a kill or a crash ends nothing: begun stays ahead of ended, by one per attempt so cut short.
// At a start every owed one runs; a cut-short one runs again while fewer than
// kFinalRepassAttempts attempts in a row were cut short (a re-pass that brings the program down
// must not do so at every start; the page can still ask for it); one whose labels wait runs
// its labelling once a speaker model is installed.
//
// Thread rule: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/channel.h"
#include "core/error.h"
#include "repass/final_repass_stage.h"

namespace qv::db {
class Database;
}

namespace qv::session {

struct AppState;
class LiveHandOver;

// Attempts in a row that may be cut short before a start stops starting a re-pass again.
inline constexpr std::int32_t kFinalRepassAttempts = 3;

// After a stop: the session is owed its re-pass, which starts now or after the one running.
// `hand_over` says when the live loop has let go of the session's rows (none: when the loop no
// longer runs the session).
void start_final_repass_after_stop(AppState& state, const std::string& session_id,
                                   Sender<std::pair<std::int32_t, std::string>> people_links,
                                   std::shared_ptr<LiveHandOver> hand_over = nullptr);

// At start: every re-pass owed, cut short or waiting for its labels is queued, newest first.
void resume_interrupted_final_repasses(AppState& state);

// At start, for a recording closed there (killed mid-meeting): its audio on disk is the
// meeting's only full record, so it is owed the pass its stop would have started, and its
// folder is archived and cleaned up as every other's.
Status owe_final_repass(db::Database& db, const std::string& session_id);

// Whether the session's recording must be kept whatever its age, for the clean-up of old audio:
// its full transcript is not made yet (owed, waiting, running, cut short, failed, its labels
// waiting). A session that no longer exists keeps nothing; one whose record cannot be read
// keeps its audio.
bool recording_still_needed(db::Database& db, const std::string& session_id);

// Where a session's final transcript is, for the page.
struct FinalTranscriptState {
    // "recording", "waiting", "running", "owed" (due at the next start), "stopped" (cut short
    // kFinalRepassAttempts times in a row), "failed", "labels_waiting", "done", or "none" (no
    // re-pass was ever owed).
    std::string state;
    std::optional<std::size_t> ahead;                  // waiting: re-passes before it
    std::optional<repass::FullDecodeProgress> progress;   // running: its latest
    bool can_start = false;   // the page may ask for it now: its audio is kept and none runs for it
    std::optional<double> unsaved_s;   // seconds of its recording the disk could not take
};

// None for a session that does not exist.
Result<std::optional<FinalTranscriptState>> final_transcript_state(AppState& state, const std::string& session_id);

// The page's request: the session's re-pass is owed again and queued. Fails with "Session not
// found: <id>", "The meeting is still being recorded; its full transcript is made when it ends",
// "The full transcript of this meeting is finished already", "No speaker model is installed to
// name the speakers of this meeting with" (its labels waiting) or "The recording of this meeting
// is no longer kept, so its full transcript cannot be made again"; a re-pass already running or
// waiting for it is no error.
Status request_final_repass(AppState& state, const std::string& session_id);

// The speaker-embedding model the final re-pass labels with: "wespeaker-resnet34.onnx", then
// "wespeaker_en_voxceleb_CAM++.onnx", each in <app data>/models, then in resources/models next
// to the program (`exe_dir`, empty when unknown).
std::optional<std::filesystem::path> find_repass_embedding_model(const std::filesystem::path& app_data_dir,
                                                                 const std::filesystem::path& exe_dir);

}  // namespace qv::session

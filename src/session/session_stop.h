// Session stop: the one operation that turns the program from recording back to idle. It clears
// the recording flags, lets the capture threads go, ends the session's row and its per-session
// speaker state, and hands the finished session over to the work that runs after a meeting.
// It never waits: the audio loop notices the cleared flag and drains, flushes and stores its
// last rows on its own (loop_stop.h) while the later steps here run.
//
//   recording|paused --stop_session--> idle
//   1-5   flags off, model server back to idle priority, capture and watchdog senders dropped
//   6     coordinator mode only: one decode of the whole session replaces its system rows
//   7     with the session id held: the provisional rows flushed, the row ended, its prep done
//   8-12  workspace client told, diarization channels dropped, attribution trace, arbiter and
//         registry ended, pinned rows and the card pipeline reset, the identity aggregator ended
//   13-15 topic coverage reconciled; final re-pass, meeting sync and action items started;
//         the session id slot emptied
// A stop that fails to end the row keeps the session id, and the next stop finishes from step 7.
//
// Thread rule: any thread; it never waits behind a model generation. A second stop while one
// runs, or once nothing records, does nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::session {

struct AppState;

// Fails with "Failed to end session: <cause>" when the session row cannot be ended.
Status stop_session(AppState& state);

// Attempts of one session's final re-pass that may be cut short before a start gives up on it.
inline constexpr std::int32_t kFinalRepassAttempts = 3;

// At start: the final re-pass of every session that the last run's exit or crash cut short is
// started again (as the stop starts it), up to kFinalRepassAttempts attempts each; then the
// pass of every recording owed one (owe_final_repass) is started.
void resume_interrupted_final_repasses(AppState& state);

// At start, for a recording closed there (killed mid-meeting): its audio on disk is the
// meeting's only full record, so it is owed the pass its stop would have started, and its
// folder is archived and cleaned up as every other's.
Status owe_final_repass(db::Database& db, const std::string& session_id);

// The speaker-embedding model the final re-pass uses: "wespeaker-resnet34.onnx", then
// "wespeaker_en_voxceleb_CAM++.onnx", each in <app data>/models, then in resources/models next
// to the program (`exe_dir`, empty when unknown).
std::optional<std::filesystem::path> find_repass_embedding_model(const std::filesystem::path& app_data_dir,
                                                                 const std::filesystem::path& exe_dir);

}  // namespace qv::session

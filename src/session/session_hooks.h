// What other parts of the program, and tests, plug into the recording session: the steps of a
// session start, of an audio-loop turn and of a stop that belong to higher libraries, and the
// seams of the outside world and of the loop (the whisper model load, the helper folder, the
// in-process microphone, the clock, the loop's extra speaker stage and its stop path). Written
// once while the start-up builds the state (src/main installs every step:
// main/app_session_hooks.h), read-only afterwards. An empty step is skipped (the first start or
// loop that skips it says so in one line); an empty seam is the real thing. The loop stages
// start as this build's own steps; tests replace them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/capture_chunk.h"
#include "core/error.h"
#include "diarization/tokens/token_em_pass.h"
#include "session/stop_hooks.h"

namespace qv {
class Clock;
class EventSink;
}  // namespace qv
namespace qv::db {
class Database;
}
namespace qv::transcription {
class TranscriptionEngine;
}

namespace qv::session {

struct AppState;
struct LoopContext;
struct SystemTokenBlock;

// The speaker a live system row is given: an index of 1 or more with its label and how sure the
// assignment is ("assigned" or "assign_only"), or pending.
struct RowIdentity {
    std::int32_t speaker_index = -1;
    std::string label = "(pending)";
    std::string status = "pending";
};

// This build's turn steps (live_rows.h).
void drain_diarization_stage(LoopContext& ctx);
void live_rows_stage(LoopContext& ctx);
// The identity aggregator's intake (identity_aggregator.h).
void aggregator_intake_stage(LoopContext& ctx);

// A running microphone capture inside this process: its chunks and the handle that keeps it
// running (dropping the handle stops it).
using InProcessMic = std::pair<audio::ChunkReceiver, std::shared_ptr<void>>;
using InProcessMicStart = std::function<Result<InProcessMic>(const std::optional<std::string>& device)>;

// Steps of one audio-loop turn, in turn order.
struct LoopStages {
    std::function<void(LoopContext&)> diarization_intake = drain_diarization_stage;
    std::function<void(LoopContext&)> wave11_intake = aggregator_intake_stage;
    // A seam: runs just before the loop's own speaker jobs; empty in the program.
    std::function<void(LoopContext&)> speaker_work;
    // Row forming and the commit step: runs only in turns that took audio, after the decode
    // step, and consumes what it decoded (LoopContext::decoded).
    std::function<void(LoopContext&)> commit = live_rows_stage;
    // A seam: runs once when the loop ends (recording stopped or the audio channel closed), in
    // place of the loop's own stop path (loop_stop.h). Empty: that stop path.
    std::function<void(LoopContext&)> stop_path;
};

// The parts of live row forming and committing that later parts supply. Empty: token identity
// leaves a block pending, no feature rows are written and no detector sees the block, stored
// rows are not re-projected, and no gap is repaired.
struct LiveRowHooks {
    // The speaker of a committed system block that stays one row or is split at boundaries.
    std::function<RowIdentity(AppState&, std::string_view session_id, const SystemTokenBlock&)> token_identity;
    // The block's per-token feature rows and the boundary detectors, after its identity.
    std::function<void(AppState&, std::string_view session_id, const SystemTokenBlock&, const RowIdentity&)>
        token_features;
    // Consolidates the token centroids and projects the outcome onto stored rows at session time
    // `now`; the rows it re-assigned.
    std::function<std::vector<diarization::token_diarize::SegmentReassign>(AppState&, std::string_view session_id,
                                                                   EventSink* app, double now)>
        identity_projection;
    // One turn of the repair of recent system audio that no stored row covers, with the engine
    // held (the program's stores a finished rescue and starts the next off the loop,
    // live_gap_rescue.h); the rows it inserted.
    std::function<std::size_t(AppState&, EventSink* app, std::string_view session_id,
                              transcription::TranscriptionEngine& engine)>
        gap_repair;
};

struct SessionHooks {
    // The user's label for speaker index 0; "You" when there is no profile.
    std::function<std::string(db::Database&)> user_display_label;
    // The "title" of a meeting prep, when it exists and has one.
    std::function<std::optional<std::string>(db::Database&, std::string_view prep_id)> prep_title;
    // Links the prep to the session and marks it live.
    std::function<void(db::Database&, std::string_view prep_id, std::string_view session_id)> link_prep;
    std::function<void(std::string_view session_id)> begin_attribution_trace;
    std::function<void()> end_attribution_trace;
    LoopStages loop_stages;
    LiveRowHooks live_rows;
    StopHooks stop;

    // Empty: TranscriptionEngine::load.
    std::function<Result<transcription::TranscriptionEngine>(const std::filesystem::path& model)> load_engine;
    // Unset: the first existing helpers folder of the installed program.
    std::optional<std::filesystem::path> helpers_dir;
    // Empty: the sound server's capture (audio::start_capture).
    InProcessMicStart start_in_process_mic;
    // Null: the system clock. Session time, the microphone statistics and the turn stream's
    // pending timer run on it.
    const Clock* clock = nullptr;
};

}  // namespace qv::session

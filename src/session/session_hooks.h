// What other parts of the program, and tests, plug into the recording session: the steps of a
// session start and of an audio-loop turn that belong to later parts, and the seams of the
// outside world (the whisper model load, the helper folder, the in-process microphone, the
// clock). Written once while the start-up builds the state, read-only afterwards. An empty
// step is skipped (the first start that skips it says so in one line); an empty seam is the
// real thing.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "audio/capture_chunk.h"
#include "core/error.h"
#include "session/stop_hooks.h"

namespace qv {
class Clock;
}
namespace qv::db {
class Database;
}
namespace qv::transcription {
class TranscriptionEngine;
}

namespace qv::session {

struct LoopContext;

// A running microphone capture inside this process: its chunks and the handle that keeps it
// running (dropping the handle stops it).
using InProcessMic = std::pair<audio::ChunkReceiver, std::shared_ptr<void>>;
using InProcessMicStart = std::function<Result<InProcessMic>(const std::optional<std::string>& device)>;

// Steps of one audio-loop turn that later parts fill in, in turn order.
struct LoopStages {
    std::function<void(LoopContext&)> diarization_intake;
    std::function<void(LoopContext&)> wave11_intake;
    std::function<void(LoopContext&)> speaker_work;
    // Row forming and the commit step: runs only in turns that took audio, after the decode
    // step, and consumes what it decoded (LoopContext::decoded).
    std::function<void(LoopContext&)> commit;
    // Runs once when the loop ends (recording stopped or the audio channel closed), in place of
    // the loop's own stop path (loop_stop.h). Empty: that stop path.
    std::function<void(LoopContext&)> stop_path;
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

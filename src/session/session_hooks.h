// What other parts of the program, and tests, plug into the recording session: the one step of
// a stop that belongs to a higher library (stop_hooks.h), and the seams of the outside world and
// of the loop (the whisper model load, the helper folder, the in-process microphone, the clock,
// a turn's stages and its stop path, the re-pass a stop hands over to). Written once while the
// start-up builds the state (src/main installs the step: main/app_session_hooks.h), read-only
// afterwards. An empty step is skipped (the first stop that skips it says so in one line); an
// empty seam is the program's own part, so a test that wants a stage out says so.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/capture_chunk.h"
#include "core/error.h"
#include "session/stop_hooks.h"
#include "session/stop_tail_rescue.h"
#include "transcription/segment.h"

namespace qv {
class Clock;
class EventSink;
}
namespace qv::diarization {
enum class WriteSource : std::uint8_t;
}
namespace qv::transcription {
class TranscriptionEngine;
}

namespace qv::session {

struct AppState;
struct LoopContext;

// A running microphone capture inside this process: its chunks and the handle that keeps it
// running (dropping the handle stops it).
using InProcessMic = std::pair<audio::ChunkReceiver, std::shared_ptr<void>>;
using InProcessMicStart = std::function<Result<InProcessMic>(const std::optional<std::string>& device)>;

// A test's own stage of an audio-loop turn, in turn order, in place of the program's. Empty: the
// program's own (audio_loop.h).
struct LoopSeams {
    std::function<void(LoopContext&)> diarization_intake;
    std::function<void(LoopContext&)> wave11_intake;
    // Runs just before the loop's own speaker jobs; the program has none.
    std::function<void(LoopContext&)> speaker_work;
    // Row forming and the commit step: runs only in turns that took audio, after the decode
    // step, and consumes what it decoded (LoopContext::decoded).
    std::function<void(LoopContext&)> commit;
    // Runs once when the loop ends (recording stopped or the audio channel closed), in place of
    // the loop's own stop path (loop_stop.h).
    std::function<void(LoopContext&)> stop_path;
    // The stop path's own steps, each in place of the program's: the stop-tail rescue
    // (stop_tail_rescue.h), the final flushes' token filter, and the token commit the system
    // flush stores through (turn_token_commit.h).
    std::function<TailRescueOutcome(AppState&, EventSink* app, std::string_view session_id,
                                    transcription::TranscriptionEngine&)>
        tail_rescue;
    std::function<std::vector<transcription::TokenTiming>(std::span<const transcription::TokenTiming>, double a,
                                                          double t)>
        final_flush_filter;
    std::function<std::size_t(AppState&, EventSink* app, std::string_view session_id,
                              std::vector<transcription::TokenTiming> tokens, diarization::WriteSource,
                              std::string_view lane_label)>
        commit_tokens;
};

struct SessionHooks {
    StopHooks stop;
    LoopSeams loop;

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

#include "commands/recording_commands.h"

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/uuid.h"
#include "db/sessions.h"
#include "db/streams.h"
#include "session/app_state.h"
#include "session/session_start.h"
#include "session/session_stop.h"

namespace qv::commands {
namespace {

Result<Json> id_answer(Result<std::string> id) {
    if (!id) return std::unexpected(id.error());
    return Json(std::move(*id));
}

}  // namespace

Result<Json> start_session(session::AppState& state, const Args& args) {
    return id_answer(session::start_page_session(state, {.title = args.opt_text("title"),
                                                         .device_id = args.opt_text("deviceId"),
                                                         .prep_id = args.opt_text("prepId"),
                                                         .mic_muted = args.opt_flag("micMuted"),
                                                         .existing_session_id = args.opt_text("existingSessionId"),
                                                         .continued_from = args.opt_text("continuedFrom")}));
}

Result<Json> start_existing_session(session::AppState& state, const Args& args) {
    const std::string& id = args.text("sessionId");
    // Same lock order as the start's own active-session check: the id, then the flag.
    const bool recording_it = state.current_session_id.with(
        [&](const std::optional<std::string>& current) { return current == id && state.is_recording.get(); });
    if (recording_it) return Json(id);
    return id_answer(session::start_session(
        state, {.device_id = args.opt_text("deviceId"), .mic_muted = args.opt_flag("micMuted"), .existing_session_id = id}));
}

Result<Json> start_continued_session(session::AppState& state, const Args& args) {
    const std::string id = new_uuid_v4();
    auto started = session::start_session(state, {.device_id = args.opt_text("deviceId"),
                                                  .mic_muted = args.opt_flag("micMuted"),
                                                  .existing_session_id = id,
                                                  .continued_from = args.text("sessionId")});
    // A start that made the continuation row and failed later must not leave it open: the next
    // launch would count it as a crashed recording.
    if (!started) log_if_failed(db::end_session(state.db, id), "[session] Ending the failed continuation");
    return id_answer(std::move(started));
}

Result<Json> start_session_in_stream(db::Database& db, const Args& args) {
    std::string id = new_uuid_v4();
    const std::string& stream = args.text("streamId");
    const auto title = args.opt_text("title").value_or(std::string(kStreamMeetingTitle));
    // Checked before the row is made: a meeting meant for a stream that is not there would
    // otherwise stay behind as an open session outside any stream.
    auto exists = db::stream_exists(db, stream);
    if (!exists) return failf("Failed to add session to stream: {}", exists.error().message());
    if (!*exists) return fail(fmt::format("Meeting stream not found: {}", stream), ErrorKind::NotFound);
    if (auto made = db::create_session(db, id, title); !made)
        return failf("Failed to create session: {}", made.error().message());
    if (auto added = db::add_session_to_stream(db, id, stream); !added)
        return failf("Failed to add session to stream: {}", added.error().message());
    qv::log("[session] Created session {} in stream {}", id, stream);
    return Json(std::move(id));
}

Result<Json> continue_session(db::Database& db, const Args& args) {
    std::string id = new_uuid_v4();
    const std::string& from = args.text("sessionId");
    if (auto made = db::create_continued_session(db, from, id); !made)
        return failf_as(made.error(), "Failed to continue session: {}", made.error().message());
    qv::log("[session] Created continuation {} from {}", id, from);
    return Json(std::move(id));
}

Result<Json> stop_session(session::AppState& state, const Args&) {
    if (auto stopped = session::stop_session(state); !stopped) return std::unexpected(stopped.error());
    return Json();
}

// Pause and resume set the flag the audio loop sleeps on and hold the recorded time.
Result<Json> pause_session(session::AppState& state, const Args&) {
    session::set_recording_paused(state, true);
    return Json();
}

Result<Json> resume_session(session::AppState& state, const Args&) {
    session::set_recording_paused(state, false);
    return Json();
}

Result<Json> set_mic_muted(session::AppState& state, const Args& args) {
    const bool muted = args.flag("muted");
    state.mic_muted.set(muted);
    qv::log("[mic] Mic {}", muted ? "MUTED" : "UNMUTED");
    return Json();
}

Result<Json> get_active_recording_state(session::AppState& state, const Args&) {
    const auto id = state.current_session_id.get();
    const bool recording = state.is_recording.get();
    const bool paused = state.is_paused.get();
    // Short of a running session, a start under way or a control-folder start not yet taken
    // reads "starting": a page that missed "control:start" and asked before the core's own start
    // would otherwise take idle for an answer while the core went on to record.
    const bool starting = !(recording && id) &&
                          (state.session_start_in_progress.get() || state.control_starts.pending());
    const Clock& clock = state.hooks.clock ? *state.hooks.clock : SystemClock::instance();
    const std::int64_t elapsed = recording && id ? state.recorded_time.get().elapsed_seconds(clock.steady_now()) : 0;
    Json started_at = nullptr;
    if (id) {
        if (auto info = db::get_session_info(state.db, *id); info && *info) started_at = (*info)->started_at;
    }
    // Fields in the order the page's record declares them; `audio_saved` says whether the
    // recording's audio still reaches the disk, `mic_muted` whether the microphone is kept out,
    // which the page's button shows (a start that joined the meeting left it as it was).
    return Json{{"session_id", id ? Json(*id) : Json(nullptr)},
                {"recording_state", starting ? "starting" : !recording ? "idle" : paused ? "paused" : "recording"},
                {"started_at", std::move(started_at)},
                {"elapsed_seconds", elapsed},
                {"audio_saved", session::recording_audio_saved(state)},
                {"mic_muted", state.mic_muted.get()}};
}

Result<Json> get_current_session_id(session::AppState& state, const Args&) {
    auto id = state.current_session_id.get();
    return id ? Json(std::move(*id)) : Json();
}

}  // namespace qv::commands

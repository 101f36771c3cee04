#include "commands/recording_commands.h"

#include <nlohmann/json.hpp>

#include "commands/command_args.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/sessions.h"
#include "db/streams.h"
#include "session/app_state.h"
#include "session/session_start.h"
#include "session/session_stop.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

Result<std::string> id_answer(Result<std::string> id) {
    if (!id) return std::unexpected(id.error());
    return dump_json(json(*id));
}

Result<std::string> start_existing_session(session::AppState& state, const json& args) {
    const std::string& id = arg_text(args, "sessionId");
    // Same lock order as the start's own active-session check: the id, then the flag.
    const bool recording_it = state.current_session_id.with(
        [&](const std::optional<std::string>& current) { return current == id && state.is_recording.get(); });
    if (recording_it) return dump_json(json(id));
    return id_answer(session::start_session(state, {.device_id = arg_optional<std::string>(args, "deviceId"),
                                                    .mic_muted = arg_optional<bool>(args, "micMuted"),
                                                    .existing_session_id = id}));
}

Result<std::string> start_continued_session(session::AppState& state, const json& args) {
    const std::string id = new_uuid_v4();
    auto started = session::start_session(state, {.device_id = arg_optional<std::string>(args, "deviceId"),
                                                  .mic_muted = arg_optional<bool>(args, "micMuted"),
                                                  .existing_session_id = id,
                                                  .continued_from = arg_text(args, "sessionId")});
    // A start that made the continuation row and failed later must not leave it open: the next
    // launch would count it as a crashed recording.
    if (!started) (void)db::end_session(state.db, id);
    return id_answer(std::move(started));
}

Result<std::string> start_session_in_stream(session::AppState& state, const json& args) {
    const std::string id = new_uuid_v4();
    const std::string& stream = arg_text(args, "streamId");
    const auto title = arg_optional<std::string>(args, "title").value_or(std::string(kStreamMeetingTitle));
    if (auto made = db::create_session(state.db, id, title); !made)
        return failf("Failed to create session: {}", made.error().message());
    if (auto added = db::add_session_to_stream(state.db, id, stream); !added)
        return failf("Failed to add session to stream: {}", added.error().message());
    qv::log("[session] Created session {} in stream {}", id, stream);
    return dump_json(json(id));
}

Result<std::string> continue_session(session::AppState& state, const json& args) {
    const std::string id = new_uuid_v4();
    const std::string& from = arg_text(args, "sessionId");
    if (auto made = db::create_continued_session(state.db, from, id); !made)
        return failf("Failed to continue session: {}", made.error().message());
    qv::log("[session] Created continuation {} from {}", id, from);
    return dump_json(json(id));
}

std::string active_recording_state(session::AppState& state) {
    const auto id = state.current_session_id.get();
    const bool recording = state.is_recording.get();
    const bool paused = state.is_paused.get();
    ordered_json started_at = nullptr;
    if (id) {
        if (auto info = db::get_session_info(state.db, *id); info && *info) started_at = (*info)->started_at;
    }
    // Fields in the order the page's record declares them.
    return dump_json(ordered_json{{"session_id", id ? ordered_json(*id) : ordered_json(nullptr)},
                                  {"recording_state", !recording ? "idle" : paused ? "paused" : "recording"},
                                  {"started_at", std::move(started_at)},
                                  {"elapsed_seconds", std::int64_t{0}}});
}

// pause_session and resume_session: the flag only.
NamedBody pause_flag(std::string_view name, session::AppState& state, bool paused) {
    return {name, [&state, paused](const CommandCall&) -> Result<std::string> {
                state.is_paused.set(paused);
                return std::string("null");
            }};
}

}  // namespace

std::vector<NamedBody> recording_command_bodies(session::AppState& state) {
    return {
        {"start_session",
         [&state](const CommandCall& c) {
             const json& a = c.args;
             return id_answer(session::start_page_session(state, {.title = arg_optional<std::string>(a, "title"),
                                                                  .device_id = arg_optional<std::string>(a, "deviceId"),
                                                                  .prep_id = arg_optional<std::string>(a, "prepId"),
                                                                  .mic_muted = arg_optional<bool>(a, "micMuted"),
                                                                  .existing_session_id =
                                                                      arg_optional<std::string>(a, "existingSessionId"),
                                                                  .continued_from =
                                                                      arg_optional<std::string>(a, "continuedFrom")}));
         }},
        {"start_existing_session", [&state](const CommandCall& c) { return start_existing_session(state, c.args); }},
        {"start_continued_session", [&state](const CommandCall& c) { return start_continued_session(state, c.args); }},
        {"start_session_in_stream", [&state](const CommandCall& c) { return start_session_in_stream(state, c.args); }},
        {"continue_session", [&state](const CommandCall& c) { return continue_session(state, c.args); }},
        {"stop_session",
         [&state](const CommandCall&) -> Result<std::string> {
             if (auto stopped = session::stop_session(state); !stopped) return std::unexpected(stopped.error());
             return std::string("null");
         }},
        pause_flag("pause_session", state, true),
        pause_flag("resume_session", state, false),
        {"set_mic_muted",
         [&state](const CommandCall& c) -> Result<std::string> {
             const bool muted = c.args.at("muted").get<bool>();
             state.mic_muted.set(muted);
             qv::log("[mic] Mic {}", muted ? "MUTED" : "UNMUTED");
             return std::string("null");
         }},
        {"get_active_recording_state",
         [&state](const CommandCall&) -> Result<std::string> { return active_recording_state(state); }},
        {"get_current_session_id",
         [&state](const CommandCall&) -> Result<std::string> {
             auto id = state.current_session_id.get();
             return id ? dump_json(json(*id)) : std::string("null");
         }},
    };
}

}  // namespace qv::commands

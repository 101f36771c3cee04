#include "commands/meeting_tick_commands.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "meeting/meeting_tick.h"
#include "session/app_state.h"

namespace qv::commands {

std::vector<NamedBody> meeting_tick_command_bodies(session::AppState& state) {
    std::vector<NamedBody> out;
    out.push_back({"meeting_tick", [&state](const CommandCall& call) -> Result<std::string> {
                       const meeting::TickServices services{
                           .db = state.db,
                           .engine = state.llm_engine,
                           .speakers = state.speaker_registry,
                           .current_topic_slot = state.current_topic_id,
                           .is_recording = [&state] { return state.is_recording.get(); },
                           .change_point_within =
                               [&state](double start_s, double end_s) {
                                   return state.acoustic_changes.with([&](const auto& changes) {
                                       for (const auto& c : changes)
                                           if (c.time_s >= start_s && c.time_s <= end_s) return true;
                                       return false;
                                   });
                               },
                           .events = &state.events(),
                       };
                       const auto& session_id = call.args.at("sessionId").get_ref<const std::string&>();
                       const auto last_processed = call.args.at("lastProcessedSeq").get<std::int32_t>();
                       return dump_json(meeting::run_meeting_tick(services, session_id, last_processed));
                   }});
    return out;
}

}  // namespace qv::commands

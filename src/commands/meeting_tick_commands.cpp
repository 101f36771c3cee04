#include "commands/meeting_tick_commands.h"

#include <nlohmann/json.hpp>

#include "session/app_state.h"

namespace qv::commands {

meeting::TickServices meeting_tick_services(session::AppState& state) {
    return {
        .db = state.db,
        .engine = state.llm_engine,
        .speakers = state.speaker_registry,
        .current_topic_slot = state.current_topic_id,
        .is_recording = [&state] { return state.is_recording.get(); },
        .change_point_within =
            [&state](double start_s, double end_s) {
                return state.speaker_identity.acoustic_change_within(start_s, end_s).has_value();
            },
        .events = &state.events(),
    };
}

Result<Json> meeting_tick(const meeting::TickServices& services, const Args& args) {
    return meeting::run_meeting_tick(services, args.text("sessionId"), args.int32("lastProcessedSeq"));
}

}  // namespace qv::commands

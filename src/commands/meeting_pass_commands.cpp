#include "commands/meeting_pass_commands.h"

#include <nlohmann/json.hpp>

#include "meeting/meeting_document.h"
#include "repass/reprocess.h"
#include "repass/retro_notes.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

std::string pass_session_id(const CommandCall& call) { return call.args.at("sessionId").get<std::string>(); }

Result<std::string> pass_count(const Result<std::uint32_t>& r) {
    if (!r) return std::unexpected(r.error());
    return std::to_string(*r);
}

}  // namespace

std::vector<NamedBody> meeting_pass_command_bodies(session::AppState& state) {
    return {
        {"reprocess_transcript",
         [&state](const CommandCall& c) {
             return pass_count(repass::reprocess_transcript(state.db, state.llm_host, pass_session_id(c)));
         }},
        {"update_meeting_document",
         [&state](const CommandCall& c) -> Result<std::string> {
             nlohmann::json outcome = meeting::update_meeting_document(state.db, state.llm_engine, pass_session_id(c));
             return outcome.dump();
         }},
        {"generate_notes_retroactive",
         [&state](const CommandCall& c) {
             return pass_count(repass::generate_notes_retroactive(state.db, state.llm_host, pass_session_id(c)));
         }},
    };
}

}  // namespace qv::commands

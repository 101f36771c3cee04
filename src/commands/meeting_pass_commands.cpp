#include "commands/meeting_pass_commands.h"

#include <nlohmann/json.hpp>

#include "llm/engine_start.h"
#include "meeting/meeting_document.h"
#include "meeting/meeting_knowledge.h"
#include "repass/reprocess.h"
#include "repass/retro_notes.h"
#include "session/final_repass_runs.h"

namespace qv::commands {
namespace {

Result<Json> pass_count(const Result<std::uint32_t>& r) {
    if (!r) return std::unexpected(r.error());
    return Json(*r);
}

// Keys in alphabetical order; the figures only where the state has them.
Result<Json> state_answer(session::AppState& state, const std::string& session_id) {
    auto now = session::final_transcript_state(state, session_id);
    if (!now) return std::unexpected(now.error());
    if (!*now) return Json(nullptr);
    const session::FinalTranscriptState& s = **now;
    nlohmann::json out = {{"state", s.state}, {"can_start", s.can_start}};
    out["ahead"] = s.ahead ? nlohmann::json(*s.ahead) : nlohmann::json();
    out["stage"] = s.progress ? nlohmann::json(repass::repass_stage_name(s.progress->stage)) : nlohmann::json();
    out["decoded_seconds"] = s.progress ? nlohmann::json(s.progress->decoded_s) : nlohmann::json();
    out["audio_seconds"] = s.progress ? nlohmann::json(s.progress->audio_s) : nlohmann::json();
    out["remaining_seconds"] =
        s.progress && s.progress->remaining_s ? nlohmann::json(*s.progress->remaining_s) : nlohmann::json();
    out["unsaved_seconds"] = s.unsaved_s ? nlohmann::json(*s.unsaved_s) : nlohmann::json();
    return out;
}

}  // namespace

Result<Json> reprocess_transcript(const ModelServices& model, const Args& args) {
    return pass_count(repass::reprocess_transcript(model.db, model.llm, args.text("sessionId")));
}

Result<Json> update_meeting_document(const ModelServices& model, const Args& args) {
    // The outcome's keys in alphabetical order.
    const nlohmann::json outcome = meeting::update_meeting_document(model.db, model.llm.engine, args.text("sessionId"));
    return outcome;
}

Result<Json> generate_notes_retroactive(const ModelServices& model, const Args& args) {
    return pass_count(repass::generate_notes_retroactive(model.db, model.llm, args.text("sessionId")));
}

Result<Json> get_final_transcript_state(session::AppState& state, const Args& args) {
    return state_answer(state, args.text("sessionId"));
}

Result<Json> start_final_transcript(session::AppState& state, const Args& args) {
    const auto& sid = args.text("sessionId");
    if (auto asked = session::request_final_repass(state, sid); !asked) return std::unexpected(asked.error());
    return state_answer(state, sid);
}

Result<Json> extract_meeting_knowledge_now(const ModelServices& model, const Args& args) {
    return meeting::extract_meeting_knowledge(model.db, model.llm, args.text("sessionId"));
}

}  // namespace qv::commands


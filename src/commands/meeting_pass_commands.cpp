#include "commands/meeting_pass_commands.h"

#include <nlohmann/json.hpp>

#include "llm/engine_start.h"
#include "meeting/meeting_document.h"
#include "meeting/meeting_knowledge.h"
#include "repass/reprocess.h"
#include "repass/retro_notes.h"

namespace qv::commands {
namespace {

Result<Json> pass_count(const Result<std::uint32_t>& r) {
    if (!r) return std::unexpected(r.error());
    return Json(*r);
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

Result<Json> extract_meeting_knowledge_now(const ModelServices& model, const Args& args) {
    return meeting::extract_meeting_knowledge(model.db, model.llm, args.text("sessionId"));
}

}  // namespace qv::commands


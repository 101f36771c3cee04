/*
 * Asks the local model for notes and insights about a meeting, and reads stored insights back.
 * Live notes pass a row of cheap checks first and answer an empty list when one of them fails;
 * full insights wait for the model instead. Reading stored rows needs only the database.
 */
#include "commands/insight_commands.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/highlights.h"
#include "llm/engine_start.h"
#include "meeting/meeting_insights.h"

namespace qv::commands {

using nlohmann::json;

Result<Json> generate_live_notes(const ModelServices& model, const Args& args) {
    const auto& session_id = args.text("sessionId");
    const auto& recent = args.text("recentText");
    log("[notes] === CALLED === session={} text_len={}", take_utf8_chars(session_id, 8), recent.size());
    // A size in bytes, not characters: four two-byte letters count as 8. Only the check and the
    // logs use it; the extraction gets the untrimmed text.
    const std::size_t trimmed = trim_unicode(recent).size();
    if (trimmed < meeting::kLiveNotesMinBytes) {
        log("[notes] Skipping — text too short ({} chars)", trimmed);
        return Json::array();
    }
    if (!model.llm.engine.is_ready()) {
        log("[notes] Skipping — LLM not ready");
        return Json::array();
    }
    if (background_gate(GateForm::Meeting, "[notes]")) return Json::array();
    log("[notes] Generating from {} chars of transcript", trimmed);

    auto notes = meeting::extract_live_notes(model.db, model.llm.engine, session_id, recent);
    if (!notes) return failf("LLM call failed: {}", notes.error().message());
    // Begun as an array so that no notes answers [] and not null.
    json items = json::array();
    for (auto& item : *notes) items.push_back({{"text", std::move(item.text)}, {"type", std::move(item.type)}});
    return items;
}

Result<Json> generate_insights(const ModelServices& model, const Args& args) {
    // The gate comes before the wait, so a held gate answers null at once without waiting for the
    // model.
    if (background_gate(GateForm::Meeting, "[insights]")) return Json();
    if (auto ready = wait_for_model(model.llm); !ready) return std::unexpected(ready.error());
    if (auto done = meeting::generate_meeting_insights(model.db, model.llm.engine, args.text("sessionId")); !done)
        return std::unexpected(done.error());
    return Json();
}

Result<Json> get_local_insights(db::Database& db, const Args& args) {
    auto rows = db::get_insights(db, args.text("sessionId"));
    if (!rows) return failf("Failed to get insights: {}", rows.error().message());
    json out = json::array();
    // The sorted json type decides the key order the page sees: content, created_at, id, type,
    // whatever order is written here.
    for (auto& r : *rows)
        out.push_back(
            {{"id", std::move(r.id)}, {"type", std::move(r.type)}, {"content", std::move(r.content)}, {"created_at", std::move(r.created_at)}});
    return out;
}

}  // namespace qv::commands

/*
 * Answers requests about stored knowledge by handing each one to the database or the memory
 * domains and turning the result into JSON. The reads need the database alone; the rebuild and the
 * idle pass also take the model's engine. A database or domain failure comes back with a prefix
 * naming the step, while a closed gate gives the idle pass a normal reply marked as skipped.
 */
#include "commands/knowledge_commands.h"

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "db/knowledge.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "llm/engine_start.h"
#include "memory/domains.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// The newest items only: a summary, not an export, and the reply stays small however much the
// memory holds.
constexpr std::int64_t kKnowledgeSummaryLimit = 50;

// Finished and skipped idle passes both build their reply here, so the page finds the same four
// counts in either.
json idle_counts(const memory::IdleIntelligenceSummary& s) {
    return {{"domains_rebuilt", s.domains_rebuilt},
            {"entities_merged", s.entities_merged},
            {"facts_archived", s.facts_archived},
            {"facts_decayed", s.facts_decayed}};
}

}  // namespace

Result<Json> get_knowledge_summary(db::Database& db, const Args&) {
    auto items = db::get_all_knowledge_summary(db, kKnowledgeSummaryLimit);
    if (!items) return failf("Failed to get knowledge summary: {}", items.error().message());
    json out = json::array();
    // Non-const on purpose: the strings are moved out of the items, which are not read again
    // afterwards.
    for (auto& k : *items)
        out.push_back({{"content", std::move(k.content)}, {"entity", std::move(k.entity)}, {"type", std::move(k.type)}});
    return Json(std::move(out));
}

Result<Json> search_knowledge(db::Database& db, const Args& args) {
    auto hits = db::get_knowledge_for_entity(db, args.text("query"));
    if (!hits) return failf("Failed to search knowledge: {}", hits.error().message());
    return Json(json(std::move(*hits)));
}

Result<Json> rebuild_domains(const ModelServices& model, const Args&) {
    auto rebuilt = memory::domains::rebuild_stale_domains(model.db, model.llm.engine);
    if (!rebuilt) return failf("Domain rebuild failed: {}", rebuilt.error().message());
    return Json(*rebuilt);
}

Result<Json> run_idle_intelligence(const ModelServices& model, const Args&) {
    // A reason coming back means the gate is closed, and nothing has run yet. The reply is still a
    // success: an empty summary supplies the counts, and `reason` tells the page why.
    if (auto reason = background_gate(GateForm::Research, "")) {
        json skipped = idle_counts({});
        skipped["reason"] = *reason;
        skipped["skipped"] = true;
        return Json(std::move(skipped));
    }
    auto summary = memory::domains::run_idle_intelligence(model.db, model.llm.engine);
    if (!summary) return failf("Idle intelligence failed: {}", summary.error().message());
    return Json(idle_counts(*summary));
}

// Both ways out are Unavailable; the message alone tells a model that is not ready from a search
// that is not offered.
Result<Json> search_semantic(const llm::LlmHost& host, const Args&) {
    if (!host.engine.is_ready()) return fail("Local AI not ready", ErrorKind::Unavailable);
    return fail("LLM not available", ErrorKind::Unavailable);
}

// The checks run although the count is fixed: the wait for the model, then the session, then its
// segments. A 0 therefore means the session exists and its segments could be read.
Result<Json> embed_session(const ModelServices& model, const Args& args) {
    if (auto ready = wait_for_model(model.llm); !ready) return std::unexpected(ready.error());
    const auto& sid = args.text("sessionId");
    // Two layers: the outer result fails when the lookup itself fails, the inner one is empty when
    // no session has this id.
    auto info = db::get_session_info(model.db, sid);
    if (!info) return failf("Failed to load segments: {}", info.error().message());
    if (!*info) return fail(fmt::format("Failed to load segments: Session not found: {}", sid), ErrorKind::NotFound);
    if (auto rows = db::get_segments(model.db, sid); !rows)
        return failf("Failed to load segments: {}", rows.error().message());
    // No embedding model runs here: nothing is computed or stored, and the line says so.
    log("[llm] Embedded {} chunks for session {}", 0, sid);
    return Json(0);
}

}  // namespace qv::commands

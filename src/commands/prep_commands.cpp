#include "commands/prep_commands.h"

#include <nlohmann/json.hpp>

#include "agent/tool_context.h"
#include "commands/model_access.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/uuid.h"
#include "core/text.h"
#include "db/database.h"
#include "db/notes.h"
#include "db/preps.h"
#include "db/state.h"
#include "llm/engine_start.h"
#include "meeting/auto_briefing.h"
#include "meeting/briefing.h"
#include "meeting/briefing_sections.h"
#include "meeting/new_prep_task.h"
#include "meeting/prep_context.h"
#include "meeting/prompts.h"
#include "memory/entity_key.h"
#include "memory/prep_knowledge.h"
#include "repass/briefing_task.h"
#include "research/idle_cycle.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

std::string text_or(const nlohmann::json& prep, const char* key, std::string_view otherwise = "") {
    auto it = prep.find(key);
    return it != prep.end() && it->is_string() ? it->get<std::string>() : std::string(otherwise);
}

// The readiness wait, skipped when a server is loaded already.
Status model_ready(const PrepServices& prep) {
    return prep.engine.is_ready() ? Status{} : wait_for_model(prep.host);
}

Result<Json> set_section_state(db::Database& db, const Args& args, std::string_view state) {
    auto set = db::set_notes_state(db, args.text("prepId"), args.text("sectionHash"), args.text("contentPreview"), state);
    if (!set) return fail(set.error().message());
    return Json();
}

Json previews(Result<std::vector<std::string>> rows) {
    return rows ? Json(std::move(*rows)) : Json::array();
}

}  // namespace

PrepServices prep_services(session::AppState& state) {
    return {.db = state.db,
            .host = state.llm_host,
            .engine = state.llm_engine,
            .app_data_dir = state.app_data_dir,
            .runtime = state.runtime(),
            .events = &state.events()};
}

Result<Json> get_meeting_prep(db::Database& db, const Args& args) {
    auto prep = db::get_meeting_prep(db, args.text("id"));
    if (!prep) return fail("Meeting prep not found", ErrorKind::NotFound);
    return Json(std::move(*prep));
}

Result<Json> list_meeting_preps(db::Database& db, const Args&) {
    auto preps = db::list_meeting_preps(db);
    if (!preps) return failf("Failed to list meeting preps: {}", preps.error().message());
    Json out = Json::array();
    for (auto& p : *preps) out.push_back(Json(std::move(p)));
    return out;
}

Result<Json> get_meeting_prep_by_session(db::Database& db, const Args& args) {
    auto prep = db::get_meeting_prep_by_session(db, args.text("sessionId"));
    return prep ? Json(std::move(*prep)) : Json();
}

Result<Json> create_meeting_prep(const PrepServices& prep, const Args& args) {
    const std::string id = new_uuid_v4();
    const auto people = args.opt_text("people");
    auto created = db::create_meeting_prep(prep.db, id, args.text("title"), people, args.opt_text("topics"),
                                           args.opt_text("goal"));
    if (!created) return failf("Failed to create meeting prep: {}", created.error().message());
    // A new prep starts a fresh web budget for its research.
    agent::SEARCH_COUNT = 0;
    agent::FETCH_COUNT = 0;
    if (prep.app_data_dir.empty()) return fail("No app dir: the app data folder is unknown");
    Runtime* runtime = &prep.runtime;
    meeting::spawn_new_prep_task([runtime](std::function<void()> task) { runtime->post_blocking(std::move(task)); },
                                 {.people = people.value_or(""),
                                  .app_data_dir = prep.app_data_dir,
                                  .title = args.text("title"),
                                  .prep_id = id,
                                  .slot = prep.engine.slot()});
    return Json(id);
}

Result<Json> update_meeting_prep(db::Database& db, const Args& args) {
    auto updated = db::update_meeting_prep_field(db, args.text("id"), args.text("field"), args.text("value"));
    if (!updated) return failf_as(updated.error(), "Failed to update meeting prep: {}", updated.error().message());
    return Json();
}

Result<Json> delete_meeting_prep(db::Database& db, const Args& args) {
    const std::string& id = args.text("id");
    auto deleted = db::delete_meeting_prep(db, id);
    if (!deleted) return failf("Failed to delete prep: {}", deleted.error().message());
    log("[prep] Deleted meeting prep: {}", id);
    return Json();
}

Result<Json> generate_prep_context(const PrepServices& prep, const Args& args) {
    if (background_gate(GateForm::Research, "[prep-context]")) return Json();
    if (auto ready = model_ready(prep); !ready) return fail(ready.error().message());
    const std::string& id = args.text("prepId");
    auto row = db::get_meeting_prep(prep.db, id);
    if (!row) return fail("Meeting prep not found", ErrorKind::NotFound);

    const std::string title = text_or(*row, "title", "Untitled Meeting");
    const auto ctx = meeting::build_prep_context(prep.db, text_or(*row, "people"), text_or(*row, "topics"),
                                                 text_or(*row, "goal"));
    const auto prompt = meeting::prompts::generate_talking_points({.title = title,
                                                          .attendees = ctx.people,
                                                          .topics = ctx.topics,
                                                          .goal = ctx.goal,
                                                          .relevant_knowledge = ctx.knowledge,
                                                          .open_commitments = ctx.commitments});
    // A failed or empty reply keeps the talking points there are.
    auto reply = prep.engine.simple_chat(prompt.system, prompt.user, 2000, 0.3f);
    if (reply && !reply->empty()) {
        auto stored = db::update_meeting_prep_field(prep.db, id, "talking_points", meeting::talking_points_text(*reply));
        if (!stored) return failf("Failed to store talking points: {}", stored.error().message());
    }
    auto stored = db::update_meeting_prep_field(prep.db, id, "context_cache", ctx.to_json());
    if (!stored) return failf("Failed to store context cache: {}", stored.error().message());
    log("[prep] Generated context for meeting prep '{}' (people: {}, topics: {})", title, ctx.name_count,
        ctx.topic_count);
    return Json();
}

Result<Json> refresh_briefing(const PrepServices& prep, const Args& args) {
    const std::string& id = args.text("prepId");
    auto row = db::get_meeting_prep(prep.db, id);
    if (!row) return fail("Prep not found", ErrorKind::NotFound);
    const auto names = memory::normalize_entity_list(text_or(*row, "people"));
    if (names.empty()) return Json("No participants to brief on");
    auto packet = meeting::generate_auto_briefing(prep.engine, prep.db, names, text_or(*row, "title", "Meeting"));
    if (!packet) return failf("Briefing failed: {}", packet.error().message());
    auto stored = db::update_meeting_prep_field(prep.db, id, "context_cache", packet->to_json());
    if (!stored) return failf("Failed to save: {}", stored.error().message());
    return Json(fmt::format("Briefing generated: {} facts, {} people", packet->facts.size(), packet->people.size()));
}

Result<Json> generate_notes_now(const PrepServices& prep, const Args& args) {
    if (auto ready = model_ready(prep); !ready) return fail(ready.error().message());
    if (prep.app_data_dir.empty()) return fail("No app dir: the app data folder is unknown");
    repass::spawn_immediate_briefing(prep.runtime, {.app_data_dir = prep.app_data_dir,
                                                    .prep_id = args.text("prepId"),
                                                    .slot = prep.engine.slot(),
                                                    .events = prep.events,
                                                    .cycle = research::run_one_idle_cycle});
    return Json("Generating briefing now — it will appear in a few seconds.");
}

Result<Json> get_prep_knowledge(db::Database& db, const Args& args) {
    auto view = memory::prep_knowledge::get_prep_knowledge(db, args.text("prepId"));
    if (!view) return std::unexpected(view.error());
    return Json(std::move(*view));
}

Result<Json> get_generated_notes(db::Database& db, const Args& args) {
    const std::string& id = args.text("prepId");
    auto prep = db::get_meeting_prep(db, id);
    if (!prep) return fail("Prep not found", ErrorKind::NotFound);
    auto tooltips = nlohmann::json::parse(text_or(*prep, "tooltip_definitions"), nullptr, false);
    if (tooltips.is_discarded()) tooltips = nlohmann::json::object();
    Json out;
    out["notes"] = text_or(*prep, "generated_notes");
    out["tooltips"] = Json(std::move(tooltips));
    out["pinned"] = previews(db::get_pinned_notes(db, id));
    out["dismissed"] = previews(db::get_dismissed_notes(db, id));
    return out;
}

Result<Json> pin_notes_section(db::Database& db, const Args& args) { return set_section_state(db, args, "pinned"); }

Result<Json> dismiss_notes_section(db::Database& db, const Args& args) {
    return set_section_state(db, args, "dismissed");
}

Result<Json> remove_briefing_section(db::Database& db, const Args& args) {
    const std::string& title = args.text("sectionTitle");
    // A blank title would match every heading and leave only the text before the first.
    if (trim(title).empty()) return fail("Section title is empty", ErrorKind::InvalidArgument);
    // One transaction, so a briefing rewritten meanwhile is not overwritten with the old text.
    auto tx = db.begin_transaction(db::TxMode::Immediate);
    if (!tx) return fail(tx.error().message());
    const std::string& id = args.text("prepId");
    auto prep = db::get_meeting_prep(db, id);
    if (!prep) return fail("Prep not found", ErrorKind::NotFound);
    const std::string briefing = text_or(*prep, "generated_notes");
    if (briefing.empty()) return Json();
    auto stored = db::update_meeting_prep_field(db, id, "generated_notes",
                                                meeting::remove_briefing_sections(briefing, title));
    if (!stored) return fail(stored.error().message());
    if (auto done = tx->commit(); !done) return fail(done.error().message());
    return Json();
}

Result<Json> get_prep_notes_for_session(db::Database& db, const Args& args) {
    Json cards = Json::array();
    auto prep = db::get_meeting_prep_by_session(db, args.text("sessionId"));
    if (!prep) return cards;
    auto card = [&](std::string id, std::string text) { cards.push_back(Json{{"id", std::move(id)}, {"text", std::move(text)}}); };
    // Ids follow the positions in the stored arrays, also past skipped elements.
    auto each = [](const nlohmann::json& doc, const char* list, const char* key, auto&& fn) {
        auto it = doc.find(list);
        if (it == doc.end() || !it->is_array()) return;
        for (std::size_t i = 0; i < it->size(); ++i) {
            const auto& item = (*it)[i];
            if (item.is_object() && item.contains(key) && item[key].is_string()) fn(i, item[key].get<std::string>());
        }
    };
    const auto points = nlohmann::json::parse(text_or(*prep, "talking_points"), nullptr, false);
    if (points.is_object()) {
        each(points, "talking_points", "point",
             [&](std::size_t i, std::string p) { card(fmt::format("prep-tp-{}", i), std::move(p)); });
        each(points, "questions_to_ask", "question",
             [&](std::size_t i, std::string q) { card(fmt::format("prep-q-{}", i), "Ask: " + q); });
    }
    const std::string cache = text_or(*prep, "context_cache");
    if (!cache.empty()) {
        const auto packet = meeting::BriefingPacket::from_json(cache);
        for (std::size_t i = 0; i < packet.anticipated_questions.size(); ++i) {
            const auto& aq = packet.anticipated_questions[i];
            card(fmt::format("prep-aq-{}", i), fmt::format("If asked: {} → {}", aq.question, aq.answer));
        }
    }
    return cards;
}

Result<Json> get_prep_chat_for_session(db::Database& db, const Args& args) {
    auto prep = db::get_meeting_prep_by_session(db, args.text("sessionId"));
    if (!prep) return Json::array();
    auto chat = Json::parse(text_or(*prep, "prep_chat", "[]"), nullptr, false);
    return chat.is_array() ? chat : Json::array();
}

}  // namespace qv::commands

/*
 * Serves the answer cards of a running meeting: two commands send recent transcript text to the
 * meeting passes, the others read and change the stored cards and commitments. The passes hand
 * back card ids, and get_active_cards then reads the cards themselves from the database. Claiming
 * an item joins both stores, adding a commitment first and dismissing the card after it.
 */
#include "commands/live_answer_commands.h"

#include <nlohmann/json.hpp>

#include "core/log_failure.h"
#include "core/uuid.h"
#include "db/cards.h"
#include "db/commitments.h"
#include "db/sessions.h"
#include "llm/engine_start.h"
#include "meeting/live_cards.h"
#include "session/app_state.h"

namespace qv::commands {

// The record points into `state` and copies nothing from its event sink, so it may not be kept
// longer than `state`.
meeting::FastAnswerServices fast_answer_services(session::AppState& state) {
    return {.db = state.db, .engine = state.llm_engine, .events = &state.events()};
}

// The pass's own error goes out unchanged, without the prefix the database commands here add.
Result<Json> process_transcript_for_fast_answer(const meeting::FastAnswerServices& services, const Args& args) {
    auto ids = meeting::process_transcript_for_fast_answer(services, args.text("sessionId"), args.text("recentText"));
    if (!ids) return std::unexpected(ids.error());
    return Json(std::move(*ids));
}

// There is no error branch because the pass returns its list directly; a caller cannot tell from
// this reply why a list is empty.
Result<Json> process_transcript_for_cards(const ModelServices& model, const Args& args) {
    return Json(meeting::process_transcript_for_cards(model.db, model.llm.engine, args.text("sessionId"),
                                                      args.text("recentText"), args.strings("speakers")));
}

Result<Json> get_active_cards(db::Database& db, const Args& args) {
    auto cards = db::get_active_cards(db, args.text("sessionId"));
    if (!cards) return failf("Failed to get active cards: {}", cards.error().message());
    return Json(std::move(*cards));
}

Result<Json> dismiss_card(db::Database& db, const Args& args) {
    if (auto done = db::dismiss_card(db, args.text("cardId")); !done)
        return failf("Failed to dismiss card: {}", done.error().message());
    return Json();
}

Result<Json> claim_live_action_item(db::Database& db, const Args& args) {
    // As with add_commitment: an item claimed for a meeting that is not there would belong to none.
    const auto& session = args.text("sessionId");
    if (auto found = db::require_session(db, session); !found)
        return failf_as(found.error(), "Failed to add commitment: {}", found.error().message());
    // Made here because the later update needs the same id. Each call makes a new one, so claiming
    // the same card twice adds two commitments.
    const std::string id = new_uuid_v4();
    if (auto added = db::add_commitment_with_assignment(db, {.id = id,
                                                             .session_id = session,
                                                             .type = "action_item",
                                                             .owner = "You",
                                                             .description = args.text("text"),
                                                             .assignee = "You",
                                                             .assignee_source = "user",
                                                             .assignee_confidence = 1.0});
        !added)
        return failf("Failed to add commitment: {}", added.error().message());
    // The commitment is the user's either way; these two only tidy the live view.
    log_if_failed(db::update_commitment_mine(db, id, true), "[commitments] Marking commitment mine");
    // A failure here is logged and the claim still succeeds: the commitment is already stored, and
    // an error would invite a retry that stores it again.
    log_if_failed(db::dismiss_card(db, args.text("cardId")), "[cards] Dismissing card");
    return Json();
}

}  // namespace qv::commands

// Answer cards beside a running meeting: the fast answer (meeting/fast_answer.h), the live cards
// pass (meeting/live_cards.h), the session's active cards, dismissing one, and claiming a live action item as the user's own commitment.
#pragma once

#include "commands/command_body.h"
#include "commands/model_access.h"
#include "meeting/fast_answer.h"

namespace qv::commands {

// The fast answer over the application state's database, model and page; `state` outlives it.
meeting::FastAnswerServices fast_answer_services(session::AppState& state);

// The ids of the card stored: none or one.
Result<Json> process_transcript_for_fast_answer(const meeting::FastAnswerServices& services, const Args& args);
// The ids of the cards the live cards pass stored; always a list.
Result<Json> process_transcript_for_cards(const ModelServices& model, const Args& args);
Result<Json> get_active_cards(db::Database& db, const Args& args);
Result<Json> dismiss_card(db::Database& db, const Args& args);
// A commitment of the user's ("You", "action_item") with the card's text; the card goes.
Result<Json> claim_live_action_item(db::Database& db, const Args& args);

}  // namespace qv::commands

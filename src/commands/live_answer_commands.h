// Answer cards beside a running meeting: the fast answer (a question just asked of the user,
// answered as a "suggest" card on the Live lane and announced with "cards-updated"), the
// session's active cards, dismissing one, and claiming a live action item as the user's own
// commitment.
//
// The fast answer never starts the model server and never fails for want of one: every stop
// before the card store answers an empty list. One process-wide key (FAST_ANSWER_LAST_HASH)
// holds the last question that passed its repeat check, so two calls on the same question and
// text ask the model once; a call skipped for priority still sets it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "commands/command_body.h"
#include "core/guarded.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}
namespace qv::session {
struct AppState;
}

namespace qv::commands {

// 0 at start; never cleared.
extern Guarded<std::uint64_t> FAST_ANSWER_LAST_HASH;

// The repeat key of a question: the session, the question, the text's byte length and its last
// line (without its "\n" or "\r\n"). A text that ends in "\r\n" and one that ends in "\n" differ.
std::uint64_t fast_answer_key(std::string_view session_id, std::string_view question, std::string_view recent_text);

struct FastAnswerServices {
    db::Database& db;
    const llm::SharedLlmEngine& engine;
    EventSink* events = nullptr;   // "cards-updated" goes nowhere when null
};

// The ids of the card stored: none or one. Fails only when the card cannot be stored
// ("Failed to save fast answer card: <cause>"); a card that repeats an active one is not stored
// and not announced.
Result<std::vector<std::string>> process_transcript_for_fast_answer(const FastAnswerServices& services,
                                                                     std::string_view session_id,
                                                                     std::string_view recent_text);

// process_transcript_for_fast_answer, get_active_cards, dismiss_card and
// claim_live_action_item; `state` must outlive every call.
std::vector<NamedBody> live_answer_command_bodies(session::AppState& state);

}  // namespace qv::commands

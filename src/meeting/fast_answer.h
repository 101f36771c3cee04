// The fast answer beside a running meeting: a question just asked of the user, answered as a
// "suggest" card on the Live lane and announced with "cards-updated".
//
// It never starts the model server and never fails for want of one: every stop before the card
// store answers an empty list. One process-wide key (FAST_ANSWER_LAST_HASH, card_state.h, emptied
// with the card pipeline's state at each recording start) holds the last question that passed
// its repeat check, so two calls on the same question and text ask the model once; a call
// skipped for priority still sets it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}
namespace qv::meeting {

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

}  // namespace qv::meeting

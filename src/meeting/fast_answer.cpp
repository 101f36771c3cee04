/*
 * Takes a question found in the recent transcript through a row of gates, asks the model once and
 * stores the reply as a card. The gates run from a ready engine through the repeat check and the
 * user's priority to the Live lane, and their order decides which refusals leave the question open
 * for another try. The repeat key and the priority values are process-wide, so calls for different
 * sessions affect one another.
 */
#include "meeting/fast_answer.h"

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/hash.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/cards.h"
#include "db/segments.h"
#include "llm/llm_priority.h"
#include "llm/shared_engine.h"
#include "meeting/card_state.h"
#include "meeting/live_answer.h"
#include "meeting/prompts.h"
#include "memory/user_profile.h"

namespace qv::meeting {

namespace {

using nlohmann::json;
namespace priority = llm::llm_priority;

// A few short lines to say while the question is still open; more only arrives later. A low
// temperature keeps them to the context given.
constexpr std::uint32_t kFastAnswerMaxTokens = 600;
constexpr float kFastAnswerTemperature = 0.2f;

// Each part with its length first, so no two different inputs run together into one byte string.
void append_key_part(std::string& out, std::string_view part) {
    // The length goes in as eight raw bytes: "ab" then "c" starts with 2, "a" then "bc" with 1.
    // The byte order is the machine's own, which suits a key compared only within the process.
    const std::uint64_t n = part.size();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(part);
}

// Either condition is enough: a user request still being counted, or a time limit in milliseconds
// that has not passed yet.
bool user_has_priority() {
    return priority::ACTIVE_USER_REQUESTS.load() != 0 || priority::now_ms() < priority::USER_PRIORITY_UNTIL_MS.load();
}

}  // namespace

std::uint64_t fast_answer_key(std::string_view session_id, std::string_view question, std::string_view recent_text) {
    std::string bytes;
    append_key_part(bytes, session_id);
    append_key_part(bytes, question);
    // The length covers the whole text although only its last line is added below, so a change in
    // length in earlier lines also gives a new key.
    const std::uint64_t length = recent_text.size();
    bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    if (!recent_text.empty()) {
        std::string_view body = recent_text;
        if (body.ends_with('\n')) {
            body.remove_suffix(1);
            if (body.ends_with('\r')) body.remove_suffix(1);
        }
        // For "a\nb\n" the length is 4, the body is "a\nb" and the last line is "b". Without the
        // trimming above, a text ending in a newline would always yield an empty last line.
        const auto newline = body.rfind('\n');
        append_key_part(bytes, newline == std::string_view::npos ? body : body.substr(newline + 1));
    }
    return siphash13(bytes);
}

Result<std::vector<std::string>> process_transcript_for_fast_answer(const FastAnswerServices& services,
                                                                     std::string_view session_id,
                                                                     std::string_view recent_text) {
    // Checked before the key is set, so a question that comes up while the engine is not ready can
    // still be answered by a later call.
    if (!services.engine.is_ready()) {
        log("[fast-answer] Skipping - LLM not ready");
        return std::vector<std::string>{};
    }
    const auto question = extract_likely_question(recent_text);
    if (!question) return std::vector<std::string>{};

    // Stored before the priority checks: a question skipped for priority is not tried again on
    // the same text.
    const std::uint64_t key = fast_answer_key(session_id, *question, recent_text);
    // `std::exchange` writes the new key and returns the old one, so test and update are one step.
    // Only one key is remembered: after questions A and B, A passes again.
    const bool repeated = FAST_ANSWER_LAST_HASH.with([&](std::uint64_t& last) { return std::exchange(last, key) == key; });
    if (repeated) return std::vector<std::string>{};

    if (user_has_priority()) {
        log("[fast-answer] Skipping - user question has priority");
        return std::vector<std::string>{};
    }
    if (!priority::request_live_priority("fast_live_answer")) return std::vector<std::string>{};
    // Held until the card is stored, so background work and the card pipeline keep yielding.
    auto lane = priority::enter_live_lane("fast_live_answer");
    // A refused lane, like a refused request above, leaves the key set, so the same question and
    // text are not tried again until another key replaces it.
    if (!lane) return std::vector<std::string>{};

    const auto context = build_relevant_context(services.db, session_id, *question, recent_text, "");
    const auto prompt =
        prompts::answer_live_question_structure(*question, context.context, memory::profile_text(services.db));
    auto reply = services.engine.simple_chat(prompt.system, prompt.user, kFastAnswerMaxTokens, kFastAnswerTemperature);
    if (!reply) {
        log("[fast-answer] LLM call failed: {}", reply.error().message());
        return std::vector<std::string>{};
    }
    auto card = parse_answer_card(*reply, *question);
    // Tested before anything is written, so a reply without an answer leaves no card behind.
    if (trim_unicode(card.answer).empty()) return std::vector<std::string>{};

    // Read after the reply, so the card is placed where the meeting stands now, not where the
    // question was asked. With 12 rows, `seq` is 12 and the time is the end of the last row; if
    // the rows are missing or unreadable, the card is stored with no time and 0.
    auto rows = db::get_segments(services.db, session_id);
    std::optional<double> at;
    std::int64_t seq = 0;
    if (rows && !rows->empty()) {
        at = rows->back().end_time_seconds;
        seq = static_cast<std::int64_t>(rows->size());
    }
    // Made here because the same id goes to the store, the event and the caller.
    const std::string card_id = new_uuid_v4();
    auto stored = db::add_briefing_card(services.db, {.id = card_id,
                                                      .session_id = std::string(session_id),
                                                      .type = "suggest",
                                                      .headline = std::move(card.answer),
                                                      .detail = std::move(card.detail),
                                                      .depth = "fast_answer",
                                                      .triggered_by = *question,
                                                      .timestamp_seconds = at,
                                                      .segment_seq = seq});
    if (!stored) return failf("Failed to save fast answer card: {}", stored.error().message());
    if (*stored == db::CardAdded::Duplicate) return std::vector<std::string>{};

    // Emitted only after the card is stored, so a listener that reloads the cards on this event
    // can find it.
    if (services.events)
        services.events->emit("cards-updated",
                              dump_json(json{{"session_id", session_id}, {"card_id", card_id}, {"source", "fast_answer"}}));
    log("[fast-answer] Card saved for question: {}", *question);
    return std::vector<std::string>{card_id};
}

}  // namespace qv::meeting

// The live cards pass: the page (or any caller of the command) hands the core the newest stretch
// of transcript while a meeting is recorded, and the pass turns it into briefing cards.
//
//   gates -> pattern cards -> [budget] -> coaching cards -> [budget] -> contradiction, commitment
//
//   gates:     model ready; at least 20 bytes of text; not the text of the last pass
//              (CARD_LAST_HASH, claimed before the priority gates so a turned-away text is not
//              retried); no user priority; the Live lane free; live priority and the Live lane
//              granted. The lane is held to the end and released on every way out, which keeps
//              the next pass out for 8 s.
//   pattern:   the prep's briefing packet matched against the text, no model call
//   coaching:  one request over the text and a context of domains, commitments, prep notes,
//              the user's notes and background and the earlier conversation; each card must
//              pass a yes/no relevance request
//   micro:     a known fact about a mentioned entity contradicted; a commitment just made
//   budget:    once three cards were handed to the store, the pass ends
//
// The answer lists the ids of the cards stored, in order; a card the store skips as a repeat of
// an active one is not listed but counts toward the budget. Nothing fails: reads that fail give
// empty values, model requests that fail give empty replies (a yes in the relevance gates).
//
// Thread rule: runs on the calling thread from start to end; the Live lane it enters is that
// thread's, so call it from one blocking job.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::meeting {

inline constexpr std::size_t kCardMinTextBytes = 20;
// More than this many cards handed to the store ends the pass.
inline constexpr std::size_t kCardBudget = 2;

std::vector<std::string> process_transcript_for_cards(db::Database& db, const llm::SharedLlmEngine& engine,
                                                      std::string_view session_id, std::string_view recent_text,
                                                      const std::vector<std::string>& speakers);

// One card block of the coaching reply: its kind and its lines joined by "\n". Blocks without
// lines are dropped; lines before the first header and "none" lines are skipped.
struct CoachingBlock {
    std::string type;
    std::string body;
    bool operator==(const CoachingBlock&) const = default;
};
std::vector<CoachingBlock> parse_coaching_reply(std::string_view reply);

// The marker lines of one block ("TRIGGER:", "CONTEXT:", "CONNECTION:", "COACHING:", each in
// upper or capitalised spelling). Plain lines before a trigger count as coaching lines unless
// they begin with a card word; after it, only lines of an open coaching section do.
struct CoachingFields {
    std::string trigger;
    std::string context;
    std::string connection;
    std::vector<std::string> lines;
    bool operator==(const CoachingFields&) const = default;
};
CoachingFields parse_coaching_body(std::string_view body);

// Whether a commitment-check reply says nothing was promised ("none", "no, ...", "n/a", ...).
bool says_no_commitment(std::string_view reply);

// The coaching context from its sections; empty when only the background has text. Each
// section is cut to its cap (bytes, or the earlier conversation's last characters with a note
// that it was cut), never inside a character.
struct CardContextParts {
    std::string earlier_conversation;
    std::string domain_context;
    std::string user_background;
    std::string prep_notes;
    std::string user_notes;
};
inline constexpr std::size_t kCardDomainContextBytes = 6000;
inline constexpr std::size_t kCardPrepNotesBytes = 5000;
inline constexpr std::size_t kCardBackgroundBytes = 2000;
inline constexpr std::size_t kCardEarlierChars = 4000;
// Applies the caps in place.
void cap_card_context(CardContextParts& parts);
std::string assemble_card_context(const CardContextParts& parts);

}  // namespace qv::meeting

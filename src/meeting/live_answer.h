// The text machinery of live answers and cards: the question just asked, found in the recent
// transcript; a ranked, size-bounded context for answering it from the meeting prep, its
// briefing packet, the memory facts and the session it continues; the model's answer read into
// an answer card; and the layout of a structured card body.
//
//   auto q = extract_likely_question(recent);
//   if (!q) return;
//   auto ctx = build_relevant_context(db, session_id, *q, recent, vector_matches);
//   ... ask the model with ctx.context ...
//   auto card = parse_answer_card(reply, *q);
//
// "Characters" are Unicode characters, "bytes" bytes of the UTF-8 text. Every output is bounded.
// Plain functions: build_relevant_context reads the database (and marks the facts it shows as
// used), the rest touch nothing and cannot fail.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::db {
class Database;
}

namespace qv::meeting {

struct ScoredText {
    double score = 0.0;
    std::string text;
};

struct AnswerCard {
    std::string answer;
    std::string detail;
    bool operator==(const AnswerCard&) const = default;
};

struct StructuredCard {
    std::string headline;
    std::optional<std::string> detail;
    bool operator==(const StructuredCard&) const = default;
};

struct RelevantContext {
    std::string context;
    std::string evidence;   // the first 8 lines of the sections, for the card's grounding
};

// 1.4 for every keyword longer than 5 bytes found in the lower-cased text, 1.0 for a shorter
// one; keywords are given lower-case.
double score_text(std::string_view text, const std::vector<std::string>& keywords);

// Best first (ties keep their order), each cut to 520 characters, joined by line feeds while
// the text stays under `budget` bytes; an item that does not fit is skipped, a later shorter
// one may still go in. With `skip_unscored`, items scoring 0 go only when none scores more.
std::string ranked_lines(std::vector<ScoredText> items, std::size_t budget, bool skip_unscored);

// Trimmed; past `max_chars` characters, the first max_chars - 1 and "...".
std::string truncate_clean(std::string_view text, std::size_t max_chars);

// The non-blank lines, trimmed, at most `max_lines` and `max_bytes` (each line counts one byte
// more); a fixed piece of advice when nothing fits.
std::string truncate_lines(const std::vector<std::string>& lines, std::size_t max_lines, std::size_t max_bytes);

// "- " and the text without its leading dashes, then stars; "" when nothing remains.
std::string normalize_bullet(std::string_view text);

// The text cut into chunks of at most 5 lines (a heading-like line starts a new one), the
// `keep` best-scoring chunks (those that score at all, when any does) by ranked_lines.
std::string rank_text_chunks(std::string_view text, const std::vector<std::string>& keywords, std::size_t keep,
                             std::size_t budget);

// Sections labelled answer/response/structure, why/detail and facts/grounding, in any order;
// unlabelled lines go to the answer. Without answer lines the reply's first four lines are the
// answer. The detail starts with the question.
AnswerCard parse_answer_card(std::string_view reply, std::string_view question);

// The question and the recent window, then the sections that have content: vector matches,
// the prep's ranked briefing, packet, talking points and frame, the ranked memory facts and the
// prior session; at most 7200 characters.
RelevantContext build_relevant_context(db::Database& db, std::string_view session_id, std::string_view question,
                                       std::string_view recent_window, std::string_view vector_matches);

// The newest of the last 10 lines that reads as a question, without its row tag and speaker
// label, cut to 320 characters.
std::optional<std::string> extract_likely_question(std::string_view recent);

// Headline from the lines (or the fallback), detail from the trigger, context and grounding.
StructuredCard build_structured_card_text(std::string_view trigger, std::string_view context,
                                          std::string_view grounding, const std::vector<std::string>& lines,
                                          std::string_view fallback);

}  // namespace qv::meeting

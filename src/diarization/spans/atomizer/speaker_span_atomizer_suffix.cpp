#include "diarization/spans/atomizer/speaker_span_atomizer_suffix.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/code_points.h"
#include "core/log.h"
#include "db/database.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_merge.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_rows.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_splice.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "diarization/spans/speaker_span_row_tokens.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

using Tokens = std::span<const TokenTiming>;
using transcription::token_ends_sentence;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::lexical_word_count;
using span_boundary_tokens::normalize_split_index;
using transcription::token_end_or_start;

// Row tokens are read 50 ms past the stored edges, as in the other row passes: words timed just
// outside still belong to the row; wider would take in the neighbour's edge words.
constexpr double kSuffixPaddingS = 0.05;

// An unfinished tail: at most 6 words (16 when the next row continues it without a sentence
// end of its own), said within 3.5 s, and the next row starting near its end.
// A tail this short can be the next speaker's opening decoded into this row; longer, it is this
// row's own sentence.
constexpr std::size_t kTerminalMaxWords = 6;
// When the next row goes on in lower case the tail plainly belongs to it, so a longer one may move.
constexpr std::size_t kTerminalMaxContinuedWords = 16;
// A longer tail is speech of its own, not an opening caught at the row's end.
constexpr double kTerminalMaxTailS = 3.5;
// The next row must pick up near the tail's end, within the 1.6 s a continuation is allowed; after a
// longer pause the tail does not lead into it.
constexpr double kTerminalMinGapS = -0.15;
constexpr double kTerminalMaxGapS = 1.6;
// A comma lead: "So, we" + "I think we should": 2 to 4 words before a lone capital that goes on
// in lower case within three tokens, in a next row of at least 4 words.
constexpr std::size_t kCommaLeadMinWords = 2;
// A lead-in before a comma is a few words; a longer clause there is the current speaker's own.
constexpr std::size_t kCommaLeadMaxWords = 4;
// The next row must say enough to be the sentence the lead opens.
constexpr std::size_t kCommaLeadMinNextWords = 4;
// The lone capital must soon go on in lower case to show the sentence runs on from the lead.
constexpr std::size_t kCommaLeadLookahead = 3;
// A question is found within the first 16 tokens.
// Further on, a question mark ends a later sentence, not the one the tail opens.
constexpr std::size_t kQuestionLeadTokens = 16;
// Well under the 0.75 of a trusted clean row: a move on punctuation and timing is left for later
// passes to confirm or undo.
constexpr float kTerminalConfidence = 0.56f;
constexpr std::string_view kTerminalSource = "span_atomizer_terminal_suffix";

// A reply: 1 or 2 words within 1.5 s, the next row starting at most 2.4 s after it.
// An answer to the row's closing question is a word or two; a longer tail may be the asker going on.
constexpr std::size_t kReplyMaxWords = 2;
// A quick answer is said in a moment; a longer tail is more than a reply.
constexpr double kReplyMaxS = 1.5;
// The next row is taken as the one who answered speaking on; further off the reply stays put.
constexpr double kReplyMinGapS = -0.1;
constexpr double kReplyMaxGapS = 2.4;
// A little above the punctuation splice, a question and its answer being a firmer turn cue, yet still
// under the trusted 0.75.
constexpr float kReplyConfidence = 0.58f;
constexpr std::string_view kReplySource = "span_atomizer_cross_row_splice";

// Every pass keeps part of the current row and moves its tail; shorter rows hold no such pair and
// are skipped before the next row's tokens are read.
constexpr std::size_t kMinCurrentTokens = 3;

bool suffix_within(double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; }
bool suffix_ends_question(const TokenTiming& t) { return trim_end_unicode(t.text).ends_with('?'); }

// The first sentence end among the first 16 tokens of `a` then `b` is a question mark.
bool suffix_question_lead(Tokens a, Tokens b) {
    for (std::size_t i = 0; i < std::min(a.size() + b.size(), kQuestionLeadTokens); ++i) {
        const TokenTiming& t = i < a.size() ? a[i] : b[i - a.size()];
        if (token_ends_sentence(t)) return suffix_ends_question(t);
    }
    return false;
}

// Every token's words, a word split over two tokens giving two.
std::vector<std::string> suffix_token_words(Tokens tokens) {
    std::vector<std::string> out;
    for (const auto& t : tokens)
        for (auto& w : alignment_words(t.text)) out.push_back(std::move(w));
    return out;
}

// The next row already opens with the tail's words.
bool suffix_repeated_by_next(Tokens tail, Tokens next) {
    const auto s = suffix_token_words(tail), r = suffix_token_words(next);
    if (s.empty() || r.size() < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!words_loosely_match(s[i], r[i])) return false;
    return true;
}

bool suffix_lone_capital(const TokenTiming& t) {
    return first_word_char_is_capital(t.text) && token_content_char_count(t.text) <= 1;
}

bool suffix_comma_lead(Tokens current, std::size_t tail_words, Tokens next) {
    if (!trim_end_unicode(current.back().text).ends_with(',')) return false;
    if (tail_words < kCommaLeadMinWords || tail_words > kCommaLeadMaxWords) return false;
    if (next.size() < 2 || !suffix_lone_capital(next[0]) ||
        lexical_word_count(next) < kCommaLeadMinNextWords)
        return false;
    for (std::size_t i = 1; i <= kCommaLeadLookahead && i < next.size(); ++i)
        if (token_starts_like_continuation(next[i].text)) return true;
    return false;
}

// The cut of the current row's unfinished tail, tried at its sentence ends from the last back.
std::optional<std::size_t> terminal_suffix_split(Tokens c, Tokens n) {
    const std::size_t nc = c.size();
    for (std::size_t k = nc - 1; k >= 1; --k) {
        if (!token_ends_sentence(c[k - 1])) continue;
        auto s = normalize_split_index(c, k);
        if (!s) return std::nullopt;
        if (*s < k || *s >= nc) continue;
        const Tokens kept = c.first(*s), tail = c.subspan(*s);
        const std::size_t tail_words = lexical_word_count(tail);
        if (lexical_word_count(kept) < 2 || tail_words < 1) continue;
        if (joined_boundary_is_initialism_or_extension_continuation(kept, tail)) continue;
        const bool cont = token_starts_like_continuation(n.front().text);
        if (!cont) {
            const bool question = suffix_question_lead(tail, n);
            if (tail_words > kTerminalMaxWords) continue;
            if (tail_words == 1 ? !question : !(question || suffix_comma_lead(c, tail_words, n))) continue;
        } else {
            const bool ended = std::any_of(tail.begin(), tail.end(), token_ends_sentence);
            if (tail_words > (ended ? kTerminalMaxWords : kTerminalMaxContinuedWords)) continue;
        }
        const double e = token_end_or_start(c.back()), from = c[*s].start;
        if (!std::isfinite(e) || !std::isfinite(from) || from > e || e - from > kTerminalMaxTailS) continue;
        if (!suffix_within(n.front().start - e, kTerminalMinGapS, kTerminalMaxGapS)) continue;
        if (suffix_repeated_by_next(tail, n)) continue;
        return s;
    }
    return std::nullopt;
}

// The cut before a 1- or 2-word reply that follows a question at the end of the current row.
std::optional<std::size_t> trailing_reply_split(Tokens c, Tokens n) {
    const std::size_t nc = c.size();
    for (std::size_t k = nc - 1; k >= 1; --k) {
        if (!suffix_ends_question(c[k - 1])) continue;
        auto s = normalize_split_index(c, k);
        if (!s) return std::nullopt;
        if (*s < k || *s >= nc) continue;
        const std::size_t reply_words = lexical_word_count(c.subspan(*s));
        if (lexical_word_count(c.first(*s)) < 2 || reply_words < 1 || reply_words > kReplyMaxWords)
            continue;
        const double reply_s = c.back().end - c[*s].start;
        if (!(std::isfinite(reply_s) && reply_s > 0.0 && reply_s <= kReplyMaxS)) continue;
        if (!suffix_within(n.front().start - c.back().end, kReplyMinGapS, kReplyMaxGapS)) continue;
        return s;
    }
    return std::nullopt;
}

// Moves c[s, n) to the front of the next row; true when it was written.
bool trailing_reply_move(db::Database& db, std::string_view session_id, const db::TranscriptSegment& current,
                         const db::TranscriptSegment& next, Tokens c, Tokens n, std::size_t s) {
    const Tokens kept = c.first(s), moved = c.subspan(s);
    std::vector<TokenTiming> joined(moved.begin(), moved.end());
    joined.insert(joined.end(), n.begin(), n.end());
    const RowMove move{.current = current,
                       .next = next,
                       .current_tokens = kept,
                       .current_text = reconstruct_text_from_tokens(kept),
                       .next_tokens = joined,
                       .next_text = reconstruct_text_from_joined_token_slices(moved, n),
                       .source = kReplySource,
                       .line = "[span-atomize] trailing splice",
                       .boundary = boundary_source_name(BoundarySource::TurnCue),
                       .confidence = kReplyConfidence,
                       .evidence = row_move_evidence(current.id, next.id, lexical_word_count(moved),
                                                     kReplySource, s)};
    if (!write_row_move(db, session_id, move)) return false;
    log("[span-atomize] trailing question-reply splice current_id={} next_id={} moved=\"{}\"", current.id, next.id,
        preview_text(reconstruct_text_from_tokens(moved)));
    return true;
}

}  // namespace

std::size_t walk_adjacent_row_pairs(db::Database& db, std::string_view session_id, const SuffixPass& pass) {
    auto loaded = session_system_rows(db, session_id);
    if (!loaded) {
        log("{}: {}", pass.skipped_line, loaded.error().message());
        return 0;
    }
    const auto& rows = *loaded;
    std::size_t repaired = 0;
    for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
        if (pass.speaker_rule && !compatible_speaker_rows(rows[k], rows[k + 1])) continue;
        const auto c = speaker_span_row_tokens::recover_row_token_timings(db, session_id, rows[k], pass.current_tag,
                                                                          kSuffixPaddingS);
        if (c.size() < kMinCurrentTokens || !pass.current_qualifies(c)) continue;
        const auto n = speaker_span_row_tokens::recover_row_token_timings(db, session_id, rows[k + 1], pass.next_tag,
                                                                          kSuffixPaddingS);
        if (n.size() < pass.min_next_tokens) continue;
        if (pass.repair(db, session_id, rows[k], rows[k + 1], c, n)) ++repaired;
    }
    return repaired;
}

std::size_t repair_terminal_suffix_prefix_fragments(db::Database& db, std::string_view session_id) {
    static constexpr SuffixPass pass{
        .skipped_line = "[span-atomize] terminal suffix repair skipped; segment fetch failed",
        .current_tag = "span-atomize terminal current",
        .next_tag = "span-atomize terminal next",
        .min_next_tokens = 1,
        .current_qualifies = [](Tokens c) { return !token_ends_sentence(c.back()); },
        .repair = [](db::Database& db, std::string_view sid, const db::TranscriptSegment& current,
                     const db::TranscriptSegment& next, Tokens c, Tokens n) {
            auto s = terminal_suffix_split(c, n);
            return s && apply_current_suffix_to_next_splice(db, sid, current, next, c, n, *s, kTerminalSource,
                                                            "terminal suffix", BoundarySource::TokenPunctuation,
                                                            kTerminalConfidence);
        }};
    return walk_adjacent_row_pairs(db, session_id, pass);
}

std::size_t repair_trailing_question_reply_fragments(db::Database& db, std::string_view session_id) {
    static constexpr SuffixPass pass{
        .skipped_line = "[span-atomize] trailing question-reply splice skipped; segment fetch failed",
        .current_tag = "span-atomize trailing current",
        .next_tag = "span-atomize trailing next",
        .min_next_tokens = 1,
        .current_qualifies = [](Tokens) { return true; },
        .repair = [](db::Database& db, std::string_view sid, const db::TranscriptSegment& current,
                     const db::TranscriptSegment& next, Tokens c, Tokens n) {
            auto s = trailing_reply_split(c, n);
            return s && trailing_reply_move(db, sid, current, next, c, n, *s);
        }};
    return walk_adjacent_row_pairs(db, session_id, pass);
}

std::size_t repair_duplicate_current_suffix_fragments(db::Database& db, std::string_view session_id) {
    static constexpr SuffixPass pass{
        .skipped_line = "[span-atomize] duplicate suffix repair skipped; segment fetch failed",
        .current_tag = "span-atomize dup-suffix current",
        .next_tag = "span-atomize dup-suffix next",
        .min_next_tokens = 2,
        .current_qualifies = [](Tokens) { return true; },
        .repair = [](db::Database& db, std::string_view sid, const db::TranscriptSegment& current,
                     const db::TranscriptSegment& next, Tokens c, Tokens n) {
            return trim_duplicate_boundary_suffix_from_current(db, sid, current, next, c, n);
        }};
    return walk_adjacent_row_pairs(db, session_id, pass);
}

}  // namespace qv::diarization::speaker_span_atomizer

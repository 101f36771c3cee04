#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"

#include <cmath>
#include <string>

#include "core/code_points.h"
#include "core/unicode.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "transcription/token_text.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

using Tokens = std::span<const TokenTiming>;
using transcription::token_ends_sentence;
using span_boundary_tokens::begins_with_whitespace;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::is_word_char;
using span_boundary_tokens::lexical_word_count;
using transcription::token_end_or_start;

// Short exchanges and compact turns, in lexical words.
// A one-word sentence is a backchannel, not an exchange.
constexpr std::size_t kShapeShortExchangeMinWords = 2;
// Past 6 words a sentence is a turn of its own rather than a quick reply; higher lets longer
// sentences pass as short exchanges.
constexpr std::size_t kShapeShortExchangeMaxWords = 6;
// Under 3 words is too little to claim a turn apart from its neighbours; over 6 is no longer compact.
constexpr std::size_t kShapeCompactMinWords = 3;
constexpr std::size_t kShapeCompactMaxWords = 6;
// A compact turn is said quickly; a longer slice is ordinary speech that may belong to either neighbour.
constexpr double kShapeCompactMaxS = 1.75;
// It must be heard clearly: a weakly decoded slice is more likely the neighbours' words misheard.
constexpr double kShapeCompactMinMeanProb = 0.8;
// Initialism and extension joins: a stem of at most 5 characters, an extension of at most 3
// letters, glued or within this window of the period.
// Past 5 characters the word before the period is an ordinary word and the period ends a
// sentence; higher joins more real sentence ends to the next row.
constexpr std::size_t kShapeStemMaxChars = 5;
// Three letters cover the usual extensions and domain endings; a longer lower-case word after a
// period starts a new sentence.
constexpr std::size_t kShapeExtensionMaxChars = 3;
// The decoder's jitter between touching tokens: with a real pause after the period the sentence ended.
constexpr double kShapeCotimedMinS = -0.05;
constexpr double kShapeCotimedMaxS = 0.08;
// A sentence-completing continuation must finish within this many tokens and seconds.
// Further on, the sentence end belongs to the next row's own sentence, not to the one left open here.
constexpr std::size_t kShapeCompletionTokens = 8;
// Same reach in time: a sentence end spoken later is no longer the rest of the current row's words.
constexpr double kShapeCompletionMaxS = 2.75;
// A period decoded on top of the word before it.
// Such a period shares the word's timing instead of following it, so it shows no stop in the speech.
constexpr double kShapePeriodStartNearS = 0.05;
// A period lasting longer than a short syllable was given time of its own: the speaker did stop.
constexpr double kShapePeriodMaxS = 0.24;
// The end may drift a little more than the start; wider and periods after a real stop would pass
// as stamped onto the word.
constexpr double kShapePeriodEndNearS = 0.08;
// The next row must follow at once or overlap; any real pause after the period makes it a true end.
constexpr double kShapePeriodNextMinS = -0.25;
constexpr double kShapePeriodNextMaxS = 0.08;
// Pauses and confidences that show a real speaker change at a materialised boundary.
// A weakly decoded seam word, or an unfinished fragment on both sides, needs only the short pause.
constexpr double kShapeBoundaryShortGapS = 0.35;
// With confident words on both sides only this long a pause shows a change; shorter ones are
// breaths inside one speaker's turn.
constexpr double kShapeBoundaryLongGapS = 0.65;
// At or above the long gap it changes nothing, since longer pauses split by the rules after it; below
// the long gap it narrows the fragment rule.
constexpr double kShapeFragmentMaxGapS = 0.85;
// As long as the short sentences the row clean-up looks for: a longer row is a sentence whose
// lower-case start may well continue the row before.
constexpr double kShapeFragmentMaxSpanS = 2.75;
// A seam word decoded below this is likely misheard across a change, so the short pause is enough;
// lower and fewer seams count as weak.
constexpr float kShapeWeakSeamProb = 0.82f;
// Weak prefixes of a next row.
// A confidently heard prefix is the next speaker's own opening: the merge goes ahead, and a row's
// own opening is not cut away.
constexpr float kShapeConfidentPrefixMean = 0.72f;
// One word below this is enough to doubt the prefix even with a good mean; higher doubts more
// prefixes and refuses more merges.
constexpr float kShapeConfidentPrefixMin = 0.62f;
// A tail decoded into the wrong row follows the current row at once; after a real pause the next
// row's opening is its own.
constexpr double kShapePrefixGapMinS = -0.1;
constexpr double kShapePrefixGapMaxS = 0.25;
// A compact turn between long spans, and how close it must sit to both.
// At least as long as the longest compact turn, so the turn in the middle is the short one.
constexpr std::size_t kShapeLongSpanWords = 6;
// Wedged tight between both, the turn is a quick interjection; further apart this rule says nothing,
// and wider would keep short turns apart from neighbours they may belong to.
constexpr double kShapeSeparateGapMinS = -0.25;
constexpr double kShapeSeparateGapMaxS = 0.85;
// An unstable lower-case tail before a capitalised next row.
constexpr std::size_t kShapeUnstableTailMinWords = 4;
// The overlap allowed equals the longest unstable tail, so a tail stamped wholly over the next row's
// first word still counts; after a pause the tail is a finished word.
constexpr double kShapeUnstableGapMinS = -0.45;
constexpr double kShapeUnstableGapMaxS = 0.12;
// Short function words are what dangle at a seam; longer lower-case words carry meaning of their own.
constexpr std::size_t kShapeUnstableMaxChars = 4;
// Same bar as a confident prefix's mean: a tail decoded above it is trusted as said.
constexpr float kShapeUnstableMaxProb = 0.72f;
// A clipped tail is brief; a longer word was said in full.
constexpr double kShapeUnstableMaxS = 0.45;
// Low-confidence opening phrases of a row.
constexpr std::size_t kShapePrefixMinTokens = 5;
// A leftover phrase is said quickly; a longer prefix is a sentence of the row's own speaker.
constexpr double kShapePrefixMaxSpanS = 3.25;
// The suffix must follow the prefix at once or after a short pause; the weak-unit move below uses the
// same seam, so a moved cut sits where the search would accept one.
constexpr double kShapePrefixSeamMinS = -0.05;
constexpr double kShapePrefixSeamMaxS = 0.45;
// Looser than the 0.62 used to refuse a merge: cutting a row's opening away takes a weaker word.
constexpr float kShapePrefixConfidentMin = 0.55f;
// The rest of the row must be heard clearly, or it gives no contrast with the weak prefix and the
// cut may leave the wrong speaker.
constexpr float kShapeSuffixMinMean = 0.84f;
// The bar a confident prefix's weakest word must clear: at or below it a capitalised last word of
// the prefix is taken as the suffix's sentence opening and moved across the cut.
constexpr float kShapeWeakUnitMaxProb = 0.62f;
// Longer tokens stay where the search put them; higher and stretched decodes move across the cut too.
constexpr double kShapeWeakUnitMaxS = 1.2;

bool shape_within(double x, double lo, double hi) { return std::isfinite(x) && x >= lo && x <= hi; }
bool shape_at_most(double x, double hi) { return std::isfinite(x) && x <= hi; }


bool shape_has_content(const TokenTiming& t) { return has_alphanumeric(t.text); }

double shape_duration(const TokenTiming& t) { return token_end_or_start(t) - t.start; }

// The first word character of `text`, if any.
std::size_t shape_chars(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) {
        char32_t c = 0;
        i += code_point_at(s, i, c);
    }
    return n;
}

// `s` without trailing characters that are not word characters.
std::string_view shape_trim_trailing_non_word(std::string_view s) {
    while (!s.empty()) {
        auto c = last_code_point(s);
        if (is_word_char(*c)) break;
        s.remove_suffix(last_utf8_chars(s, 1).size());
    }
    return s;
}

// Index of the last sentence end before the run's last token.
std::optional<std::size_t> shape_last_interior_end(Tokens run) {
    for (std::size_t i = run.size() > 0 ? run.size() - 1 : 0; i > 0; --i)
        if (token_ends_sentence(run[i - 1])) return i - 1;
    return std::nullopt;
}

Tokens shape_tail(Tokens run) {
    auto k = shape_last_interior_end(run);
    return k ? run.subspan(*k + 1) : run;
}

bool shape_last_ends_sentence(Tokens run) { return !run.empty() && token_ends_sentence(run.back()); }

std::optional<std::size_t> shape_first_content(Tokens run) {
    for (std::size_t i = 0; i < run.size(); ++i)
        if (shape_has_content(run[i])) return i;
    return std::nullopt;
}

std::optional<std::size_t> shape_last_content(Tokens run) {
    for (std::size_t i = run.size(); i > 0; --i)
        if (shape_has_content(run[i - 1])) return i - 1;
    return std::nullopt;
}

// A run spans more than 0 and at most `max_s` from its first start to its last (raw) end.
bool shape_span_within(Tokens run, double max_s) {
    if (run.empty()) return false;
    double span = run.back().end - run.front().start;
    return std::isfinite(run.front().start) && std::isfinite(run.back().end) && span > 0.0 && span <= max_s;
}

bool shape_ascii_punctuation_only(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (s.empty()) return false;
    for (char c : s)
        if (!is_ascii_punctuation(static_cast<unsigned char>(c))) return false;
    return true;
}

// Trimmed text of ASCII digits and punctuation only.
bool shape_numeric_piece(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (s.empty()) return false;
    for (char c : s) {
        auto u = static_cast<unsigned char>(c);
        if (!(u >= '0' && u <= '9') && !is_ascii_punctuation(u)) return false;
    }
    return true;
}

bool shape_has_ascii_digit(std::string_view text) {
    for (char c : text)
        if (c >= '0' && c <= '9') return true;
    return false;
}

struct ShapeProbs {
    float mean = 0.0f;
    float min = 1.0f;
};

ShapeProbs shape_probs(Tokens run) {
    ShapeProbs p;
    if (run.empty()) return p;
    for (const auto& t : run) p.min = std::fmin(p.min, t.prob);
    p.mean = static_cast<float>(transcription::mean_token_prob(run));
    return p;
}

}  // namespace

bool token_starts_like_continuation(std::string_view text) {
    std::string_view s = trim_start_unicode(text);
    if (s.empty()) return false;
    char32_t c = 0;
    code_point_at(s, 0, c);
    return is_unicode_lowercase(c) || (c >= U'0' && c <= U'9') || is_ascii_punctuation(c);
}

bool starts_new_spoken_unit_after_terminal(std::string_view text) {
    return begins_with_whitespace(text) && has_alphanumeric(text);
}

bool token_starts_with_bare_alphanumeric_fragment(std::string_view text) {
    return !text.empty() && !begins_with_whitespace(text) && has_alphanumeric(text);
}

bool token_is_single_ascii_letter_without_terminal(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (s.find_first_of(".?!") != std::string_view::npos) return false;
    while (!s.empty() && is_ascii_punctuation(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_ascii_punctuation(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return shape_chars(s) == 1;
}

bool tail_stop_tokens_have_terminal(Tokens tokens) {
    for (const auto& t : tokens)
        if (token_ends_sentence(t)) return true;
    return false;
}

bool current_text_or_tokens_end_terminal(std::string_view text, Tokens tokens) {
    return ends_with_terminal_mark(text) || shape_last_ends_sentence(tokens);
}

bool first_terminal_unit_is_short_exchange(Tokens tokens) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!token_ends_sentence(tokens[i])) continue;
        std::size_t words = lexical_word_count(tokens.first(i + 1));
        return words >= kShapeShortExchangeMinWords && words <= kShapeShortExchangeMaxWords;
    }
    return false;
}

bool compact_supported_turn_slice(Tokens tokens, std::size_t n) {
    Tokens slice = tokens.first(std::min(n, tokens.size()));
    std::size_t words = lexical_word_count(slice);
    if (words < kShapeCompactMinWords || words > kShapeCompactMaxWords) return false;
    const TokenTiming* first = nullptr;
    const TokenTiming* last = nullptr;
    double sum = 0.0;
    std::size_t kept = 0;
    for (const auto& t : slice) {
        if (!shape_has_content(t)) continue;
        if (!first) first = &t;
        last = &t;
        sum += t.prob;
        ++kept;
    }
    if (kept == 0) return false;
    double duration = token_end_or_start(*last) - first->start;
    if (!std::isfinite(duration) || duration > kShapeCompactMaxS) return false;
    return sum / static_cast<double>(kept) >= kShapeCompactMinMeanProb;
}

bool next_starts_initialism_unit(Tokens tokens) {
    if (tokens.empty()) return false;
    std::string_view first = trim_unicode(tokens[0].text);
    std::string_view letter = first;
    while (!letter.empty() && is_ascii_punctuation(static_cast<unsigned char>(letter.back()))) letter.remove_suffix(1);
    if (shape_chars(letter) != 1) return false;
    if (first.find('.') != std::string_view::npos) return true;
    return tokens.size() > 1 && trim_start_unicode(tokens[1].text).starts_with('.');
}

bool is_single_letter_initialism_boundary(Tokens tokens, std::size_t i, const TokenTiming& token,
                                          std::size_t remaining) {
    if (i == 0 || remaining == 0 || i > tokens.size()) return false;
    if (begins_with_whitespace(token.text)) return false;
    if (!token_is_single_ascii_letter_without_terminal(tokens[i - 1].text) ||
        !token_is_single_ascii_letter_without_terminal(token.text))
        return false;
    if (trim_unicode(token.text).find('.') != std::string_view::npos) return true;
    return remaining > 1 && i + 1 < tokens.size() && trim_start_unicode(tokens[i + 1].text).starts_with('.');
}

bool is_initialism_or_extension_continuation(const TokenTiming& prev, const TokenTiming& next) {
    std::string_view p = trim_unicode(prev.text);
    std::string_view x = trim_unicode(next.text);
    if (p.empty() || p.back() != '.' || x.empty()) return false;
    std::string_view stem = shape_trim_trailing_non_word(p);
    std::string_view ext = shape_trim_trailing_non_word(x);
    if (stem.empty() || ext.empty()) return false;
    std::size_t stem_chars = shape_chars(stem), ext_chars = shape_chars(ext);
    if (stem_chars == 1 && ext_chars == 1 && is_unicode_alphabetic(*first_code_point(stem)) &&
        is_unicode_alphabetic(*first_code_point(ext)))
        return true;
    bool glued = next.text.empty() || !begins_with_whitespace(next.text);
    bool cotimed = shape_within(next.start - token_end_or_start(prev), kShapeCotimedMinS, kShapeCotimedMaxS);
    if (!glued && !cotimed) return false;
    if (stem_chars > kShapeStemMaxChars || ext_chars > kShapeExtensionMaxChars) return false;
    for (char c : ext)
        if (c < 'a' || c > 'z') return false;
    return has_alphanumeric(stem);
}

bool joined_boundary_is_initialism_or_extension_continuation(Tokens current, const TokenTiming& next_first) {
    if (current.empty()) return false;
    if (is_initialism_or_extension_continuation(current.back(), next_first)) return true;
    if (current.size() < 2 || !shape_ascii_punctuation_only(current.back().text)) return false;
    // The period decoded as a token of its own: judge it together with the word before it.
    const auto& word = current[current.size() - 2];
    TokenTiming joined = word;
    joined.text = std::string(trim_end_unicode(word.text));
    joined.text.append(trim_start_unicode(current.back().text));
    joined.end = token_end_or_start(current.back());
    return is_initialism_or_extension_continuation(joined, next_first);
}

bool joined_boundary_is_initialism_or_extension_continuation(Tokens current, Tokens next) {
    return !next.empty() && joined_boundary_is_initialism_or_extension_continuation(current, next.front());
}

bool complete_short_terminal_unit_without_interior(Tokens run) {
    if (!shape_last_ends_sentence(run) || shape_last_interior_end(run)) return false;
    std::size_t words = lexical_word_count(run);
    return words >= kShapeShortExchangeMinWords && words <= kShapeShortExchangeMaxWords;
}

bool has_complete_terminal_tail_after_interior_terminal(Tokens run) {
    return shape_last_ends_sentence(run) && lexical_word_count(shape_tail(run)) >= 2;
}

bool has_strong_long_terminal_tail_after_interior_terminal(Tokens run) {
    // A row closing on 5 words or more after its earlier sentence end, the end decoded above 0.8, has
    // a sentence of its own; lower either and rows ending on a half-heard phrase would be kept apart.
    constexpr float kStrongEndProb = 0.8f;
    constexpr std::size_t kLongTailWords = 5;
    if (run.size() < 2 || !shape_last_interior_end(run) || !shape_last_ends_sentence(run)) return false;
    return run.back().prob > kStrongEndProb && lexical_word_count(shape_tail(run)) >= kLongTailWords;
}

std::size_t trailing_phrase_word_count_after_last_interior_terminal(Tokens run) {
    return lexical_word_count(shape_tail(run));
}

bool compact_multi_terminal_turn_owns_boundary(Tokens current, std::size_t current_words, std::size_t next_words,
                                               bool next_has_sentence_end, bool current_period_cotimed,
                                               bool boundary_is_initialism_join) {
    // Below 7 words the next row may itself be a fragment of this turn, so the boundary is not claimed.
    constexpr std::size_t kMinNextWords = 7;
    if (next_words < kMinNextWords || current_words < 1 || current_words > 6) return false;
    if (!next_has_sentence_end || current_period_cotimed || boundary_is_initialism_join) return false;
    if (!shape_last_ends_sentence(current)) return false;
    std::size_t tail = lexical_word_count(shape_tail(current));
    return tail >= 1 && tail <= 2;
}

bool nonterminal_terminal_completion_continuation(Tokens current, Tokens next) {
    if (shape_last_ends_sentence(current)) return false;
    auto fc = shape_first_content(next);
    if (!fc) return false;
    const auto& first = next[*fc];
    bool opens_lower = first_word_char_is_lowercase(first.text);
    bool lone_capital = first_word_char_is_capital(first.text) && token_content_char_count(first.text) <= 1;
    if (!opens_lower && !lone_capital) return false;
    std::size_t content = 0;
    for (std::size_t j = 0; j < next.size() && j < kShapeCompletionTokens; ++j) {
        const auto& t = next[j];
        if (std::isfinite(t.start) && t.start - first.start > kShapeCompletionMaxS) return false;
        if (shape_has_content(t)) ++content;
        if (token_ends_sentence(t)) return content >= 2;
    }
    return false;
}

bool current_terminal_period_is_cotimed_continuation(Tokens current, Tokens next) {
    std::optional<std::size_t> period;
    for (std::size_t i = current.size(); i > 0 && !period; --i)
        if (trim_unicode(current[i - 1].text) == ".") period = i - 1;
    if (!period || next.empty()) return false;
    auto word = shape_last_content(current.first(*period));
    if (!word) return false;
    const auto& p = current[*period];
    const auto& c = current[*word];
    double p_end = token_end_or_start(p);
    return shape_at_most(std::fabs(p.start - c.start), kShapePeriodStartNearS) &&
           shape_at_most(shape_duration(p), kShapePeriodMaxS) &&
           shape_at_most(std::fabs(p_end - token_end_or_start(c)), kShapePeriodEndNearS) &&
           shape_within(next.front().start - p_end, kShapePeriodNextMinS, kShapePeriodNextMaxS);
}

bool unfinished_continuation_crosses_materialized_boundary(Tokens current, Tokens next, std::size_t current_words,
                                                           double gap_s) {
    // Under 4 words a side no pause keeps the rows apart: they are fragments, not turns. Up to 6 words
    // on both sides, an unfinished lower-case fragment after a clear pause is read as a new speaker.
    constexpr std::size_t kMinWords = 4;
    constexpr std::size_t kFragmentMaxWords = 6;
    if (!std::isfinite(gap_s)) return false;
    std::size_t next_words = lexical_word_count(next);
    if (current_words < kMinWords || next_words < kMinWords) return false;
    if (joined_boundary_is_initialism_or_extension_continuation(current, next) || next_starts_initialism_unit(next))
        return false;
    // A short unfinished fragment on both sides of a clear pause.
    if (gap_s >= kShapeBoundaryShortGapS && gap_s <= kShapeFragmentMaxGapS && current_words <= kFragmentMaxWords &&
        next_words <= kFragmentMaxWords && !tail_stop_tokens_have_terminal(current) &&
        !tail_stop_tokens_have_terminal(next)) {
        auto fc = shape_first_content(next);
        if (fc && first_word_char_is_lowercase(next[*fc].text) &&
            !token_starts_with_bare_alphanumeric_fragment(next[*fc].text) &&
            shape_span_within(current, kShapeFragmentMaxSpanS) && shape_span_within(next, kShapeFragmentMaxSpanS))
            return true;
    }
    if (auto lc = shape_last_content(current); lc && current[*lc].prob <= kShapeWeakSeamProb)
        return gap_s >= kShapeBoundaryShortGapS;
    if (auto fc = shape_first_content(next))
        return gap_s >= kShapeBoundaryLongGapS ||
               (gap_s >= kShapeBoundaryShortGapS && next[*fc].prob <= kShapeWeakSeamProb);
    return gap_s >= kShapeBoundaryLongGapS;
}

bool weak_partial_prefix_crosses_short_current_boundary(Tokens current, Tokens next, std::size_t split,
                                                        std::size_t current_words) {
    // A short current row whose 1 to 3 word tail was decoded into a next row that keeps 6 words or more;
    // a longer prefix is more likely the next speaker's own opening.
    constexpr std::size_t kMaxCurrentWords = 6;
    constexpr std::size_t kMaxPrefixWords = 3;
    // With fewer left the prefix could be most of the next row, not a stray tail of this one.
    constexpr std::size_t kMinRestWords = 6;
    if (split >= next.size() || current_words > kMaxCurrentWords) return false;
    if (tail_stop_tokens_have_terminal(current) || !shape_span_within(current, kShapeFragmentMaxSpanS)) return false;
    Tokens prefix = next.first(split);
    std::size_t prefix_words = lexical_word_count(prefix);
    if (prefix_words < 1 || prefix_words > kMaxPrefixWords) return false;
    if (lexical_word_count(next.subspan(split)) < kMinRestWords) return false;
    auto fc = shape_first_content(prefix);
    if (!fc || !first_word_char_is_lowercase(prefix[*fc].text) ||
        token_starts_with_bare_alphanumeric_fragment(prefix[*fc].text))
        return false;
    ShapeProbs probs = shape_probs(prefix);
    if (probs.mean > kShapeConfidentPrefixMean && probs.min > kShapeConfidentPrefixMin) return false;
    return shape_within(next.front().start - current.back().end, kShapePrefixGapMinS, kShapePrefixGapMaxS);
}

bool compact_turn_between_long_spans_should_stay_separate(std::optional<Tokens> previous, Tokens current,
                                                          Tokens next) {
    if (!previous || !compact_supported_turn_slice(current, current.size())) return false;
    if (lexical_word_count(*previous) < kShapeLongSpanWords ||
        lexical_word_count(next) < kShapeLongSpanWords)
        return false;
    auto cur_first = shape_first_content(current);
    auto cur_last = shape_last_content(current);
    auto next_first = shape_first_content(next);
    if (previous->empty() || !cur_first || !cur_last || !next_first) return false;
    double d1 = current[*cur_first].start - token_end_or_start(previous->back());
    double d2 = next[*next_first].start - token_end_or_start(current[*cur_last]);
    return shape_within(d1, kShapeSeparateGapMinS, kShapeSeparateGapMaxS) &&
           shape_within(d2, kShapeSeparateGapMinS, kShapeSeparateGapMaxS);
}

bool current_ends_with_unstable_tail_before_uppercase_continuation(Tokens current, std::string_view next_first_text,
                                                                   std::size_t current_words, double gap_s) {
    if (current_words < kShapeUnstableTailMinWords || current.empty()) return false;
    if (!shape_within(gap_s, kShapeUnstableGapMinS, kShapeUnstableGapMaxS)) return false;
    if (!first_word_char_is_capital(next_first_text)) return false;
    const auto& last = current.back();
    double duration = shape_duration(last);
    return shape_has_content(last) && first_word_char_is_lowercase(last.text) &&
           token_content_char_count(last.text) <= kShapeUnstableMaxChars && last.prob <= kShapeUnstableMaxProb &&
           duration > 0.0 && duration <= kShapeUnstableMaxS;
}

std::optional<std::size_t> live_continuation_low_confidence_prefix_split_index(Tokens run) {
    // A phrase left over from the row before is short; a longer weak prefix would cut the row's own
    // sentence, and a suffix under 3 words is no sentence to keep.
    constexpr std::size_t kMaxPrefixWords = 4;
    constexpr std::size_t kMinSuffixWords = 3;
    const std::size_t n = run.size();
    if (n < kShapePrefixMinTokens) return std::nullopt;
    if (!token_starts_like_continuation(run[0].text) || token_starts_with_bare_alphanumeric_fragment(run[0].text))
        return std::nullopt;
    const std::size_t last_candidate = n <= 7 ? n - 2 : 6;
    for (std::size_t c = 2; c <= last_candidate; ++c) {
        auto s = span_boundary_tokens::normalize_split_index(run, c);
        if (!s) return std::nullopt;
        if (*s >= n) continue;
        std::size_t prefix_words = lexical_word_count(run.first(*s));
        if (prefix_words < 1 || prefix_words > kMaxPrefixWords) continue;
        if (lexical_word_count(run.subspan(*s)) < kMinSuffixWords) continue;
        double pe = token_end_or_start(run[*s - 1]);
        if (run[0].start < pe && pe - run[0].start > kShapePrefixMaxSpanS) continue;
        if (!shape_within(run[*s].start - pe, kShapePrefixSeamMinS, kShapePrefixSeamMaxS)) continue;
        ShapeProbs prefix = shape_probs(run.first(*s));
        ShapeProbs suffix = shape_probs(run.subspan(*s));
        if ((prefix.min > kShapePrefixConfidentMin && prefix.mean > kShapeConfidentPrefixMean) ||
            suffix.mean < kShapeSuffixMinMean)
            continue;
        return adjust_partial_prefix_split_index_for_weak_trailing_new_unit(
            run, adjust_partial_prefix_split_index_for_leading_numeric_unit(run, *s));
    }
    return std::nullopt;
}

std::size_t adjust_partial_prefix_split_index_for_leading_numeric_unit(Tokens run, std::size_t split) {
    std::size_t k = 0;
    bool digit = false;
    for (; k < run.size() && shape_numeric_piece(run[k].text); ++k)
        if (shape_has_ascii_digit(run[k].text)) digit = true;
    if (k == run.size()) return split;
    // A "." between the digits of [3][.][5] has no digit of its own but is part of the number.
    return digit && k > 1 && split < k ? k : split;
}

std::size_t adjust_partial_prefix_split_index_for_weak_trailing_new_unit(Tokens run, std::size_t split) {
    // The moved cut must still leave a prefix and suffix that the prefix search itself would accept.
    constexpr std::size_t kMinSuffixWords = 3;
    constexpr std::size_t kMaxPrefixWords = 4;
    const std::size_t n = run.size();
    if (split <= 1 || split >= n) return split;
    const auto& t = run[split - 1];
    if (!shape_has_content(t) || !first_word_char_is_capital(t.text) ||
        token_is_single_ascii_letter_without_terminal(t.text) || !(t.prob <= kShapeWeakUnitMaxProb))
        return split;
    const auto& next = run[split];
    if (!first_word_char_is_capital(next.text) && !token_starts_with_bare_alphanumeric_fragment(next.text))
        return split;
    if (!shape_at_most(shape_duration(t), kShapeWeakUnitMaxS) ||
        !shape_within(next.start - token_end_or_start(t), kShapePrefixSeamMinS, kShapePrefixSeamMaxS))
        return split;
    std::size_t before = lexical_word_count(run.first(split - 1));
    std::size_t from = lexical_word_count(run.subspan(split - 1));
    return from >= kMinSuffixWords && before >= 1 && before <= kMaxPrefixWords ? split - 1 : split;
}

}  // namespace qv::diarization::speaker_span_atomizer

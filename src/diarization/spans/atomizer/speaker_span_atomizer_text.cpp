/*
 * Turns token lists into row text and decides whether two word lists say the same thing. Words
 * reach the matchers through one normaliser, append_alignment_text, and the matching and coverage
 * functions expect lists already in that form. Rebuilding text runs left to right and asks before
 * each glued token whether a period or a space belongs in front of it, judging by the text built
 * so far and by the token times. Coverage rests on words_loosely_match, which tries cheap byte
 * tests before the edit distance. No state is kept between calls.
 */
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"

namespace qv::diarization::speaker_span_atomizer {
namespace {

using Tokens = std::span<const TokenTiming>;
using span_boundary_tokens::begins_with_whitespace;
using span_boundary_tokens::is_word_char;

// A glued token this long after the previous one was a separate word the decoder ran together.
constexpr double kAtomJoinGapS = 0.15;
// Enough for a log line or evidence note to show which words moved without carrying the whole row.
constexpr std::size_t kAtomPreviewBytes = 72;
// Prefix match needs this many bytes in the shorter word; similarity needs more in the longer.
// Shorter words begin too many others to be taken as the same word cut short.
constexpr std::size_t kAtomPrefixMinBytes = 4;
// In shorter words one letter changed often makes another word.
constexpr std::size_t kAtomSimilarMinBytes = 5;
// One letter apart passes from 8 letters on (7 of 8 alike); a 7-letter word with one slip falls just
// under, so lowering it slightly lets those through.
constexpr double kAtomSimilarMin = 0.86;
// Words up to this many characters are compared on the stack.
constexpr std::size_t kAtomStackChars = 64;

// Decodes `s` into `out` (at most `cap` characters); returns the count, or cap + 1 when longer.
std::size_t atom_decode(std::string_view s, char32_t* out, std::size_t cap) {
    // The cap test comes before the write, so `out` never receives more than `cap` characters. A
    // text of exactly `cap` characters still returns `cap`; cap + 1 only signals that the text did
    // not fit.
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size();) {
        if (count == cap) return cap + 1;
        i += code_point_at(s, i, out[count++]);
    }
    return count;
}

// Levenshtein distance over two rows of the table.
std::size_t atom_levenshtein(const char32_t* a, std::size_t na, const char32_t* b, std::size_t nb,
                             std::size_t* prev, std::size_t* cur) {
    // Making j characters out of an empty prefix costs j insertions. Both buffers need nb + 1
    // entries, one more than the characters of b.
    for (std::size_t j = 0; j <= nb; ++j) prev[j] = j;
    for (std::size_t i = 1; i <= na; ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= nb; ++j) {
            std::size_t sub = prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
        }
        // Only the local pointers change places. The row just finished is then in `prev`, which is
        // why the result is read there, also when na is 0 and no row was worked out.
        std::swap(prev, cur);
    }
    return prev[nb];
}

// Serves both result structs; the edge flags are compiled in only for the one that has them. A
// word of b is used once at most, so [the][the] against [the] counts 1 word and 3 characters.
template <class Coverage>
Coverage atom_coverage(std::span<const std::string> a, std::span<const std::string> b) {
    Coverage out;
    if (a.empty() || b.empty()) return out;
    std::vector<char> used(b.size(), 0);
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (std::size_t j = 0; j < b.size(); ++j) {
            if (used[j] || !words_loosely_match(a[i], b[j])) continue;
            used[j] = 1;
            ++out.words;
            out.chars += utf8_length(a[i]);
            if constexpr (requires { out.first_matched; }) {
                if (i == 0) out.first_matched = true;
                if (i + 1 == a.size()) out.last_matched = true;
            }
            break;
        }
    }
    return out;
}

}  // namespace

// Answers nullopt when the text holds no word character, as with "?!", so a caller never gets an
// empty word.
std::optional<std::string> normalized_word_for_alignment(std::string_view text) {
    std::string out;
    append_alignment_text(out, text);
    if (out.empty()) return std::nullopt;
    return out;
}

// White space is dropped like any other non-word character, so "can we" appends "canwe"; a caller
// that wants separate words has to split first.
void append_alignment_text(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += code_point_at(text, i, c);
        if (!is_word_char(c)) continue;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c));
        } else {
            append_lowercase_full(out, c);
        }
    }
}

std::vector<std::string> alignment_words(std::string_view text) {
    std::vector<std::string> out;
    for (std::string_view piece : split_unicode_whitespace(text)) {
        std::string word;
        append_alignment_text(word, piece);
        // A piece of punctuation alone, such as "-", normalises to nothing. Kept, it would count
        // as a word and equal any other empty piece.
        if (!word.empty()) out.push_back(std::move(word));
    }
    return out;
}

// Rebuilding the text first joins the pieces of a word that was cut over tokens: " trans" and
// "cript", with no pause between them, count as the single word "transcript".
std::vector<std::string> token_alignment_words(Tokens tokens) {
    return alignment_words(reconstruct_text_from_tokens(tokens));
}

std::vector<std::string> previous_tail_norms(Tokens tokens, std::size_t k_max) {
    std::vector<std::string> words;
    for (const auto& t : tokens)
        for (auto& w : alignment_words(t.text)) words.push_back(std::move(w));
    std::vector<std::string> out;
    const std::size_t m = words.size();
    std::string tail;
    // Each token was split on its own above, so a cut word is still in pieces here, and the
    // growing tail puts it together again: " trans" and "cript" give "cript", then "transcript".
    // No words or a k_max of 0 give an empty list.
    for (std::size_t k = 1; k <= std::min(m, k_max); ++k) {
        tail.insert(0, words[m - k]);
        out.push_back(tail);
    }
    return out;
}

std::string reconstruct_text_from_tokens(Tokens tokens) {
    std::string out;
    const std::size_t n = tokens.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& tok = tokens[i];
        // Tokens of white space alone leave `out` empty, so the next one is again treated as the
        // first and loses its leading space.
        if (out.empty()) {
            out.append(trim_start_unicode(tok.text));
            continue;
        }
        // A view into `out`: it must not be read once the period below has been appended, as that
        // can move the buffer.
        std::string_view built_end = trim_end_unicode(out);
        if ((built_end.empty() || built_end.back() != '.') && is_single_letter_initialism_boundary(tokens, i, tok, n - i))
            out.push_back('.');
        if (begins_with_whitespace(tok.text)) {
            out.append(tok.text);
            continue;
        }
        if (should_insert_repair_join_space(tokens, i, tok, n - i, out, tok.text)) out.push_back(' ');
        out.append(trim_start_unicode(tok.text));
    }
    return out;
}

bool should_insert_repair_join_space(Tokens tokens, std::size_t i, const TokenTiming& token, std::size_t remaining,
                                     std::string_view built, std::string_view text) {
    // `i` may equal tokens.size(), for a token that is not in the list yet; the list is read here
    // at i - 1 and as its first i tokens, both valid then.
    if (i == 0 || remaining == 0 || i > tokens.size()) return false;
    const auto& prev = tokens[i - 1];
    double gap = token.start - prev.end;
    if (!std::isfinite(gap)) return false;
    std::string_view built_end = trim_end_unicode(built);
    std::string_view t = trim_start_unicode(text);
    if (built_end.empty() || t.empty()) return false;
    char32_t c = 0;
    code_point_at(t, 0, c);
    if (!is_word_char(c) || is_single_letter_initialism_boundary(tokens, i, token, remaining)) return false;
    bool own_space = begins_with_whitespace(token.text);
    // The lower-case rest of a capitalised word the decoder cut in two.
    if (!own_space && is_unicode_lowercase(c) && first_word_char_is_capital(prev.text)) return false;
    // After a sentence end the pause no longer counts: "Friday." and a glued "Can" get their space
    // even with a gap of 0 s.
    if (span_boundary_tokens::ends_with_terminal_mark(built_end))
        return !joined_boundary_is_initialism_or_extension_continuation(tokens.first(i), token);
    if (own_space) return true;
    // With the previous token ending at 1.00 s, a start at 1.20 s gives a space and one at 1.10 s
    // does not; tokens that overlap have a negative gap and stay joined.
    return gap > kAtomJoinGapS;
}

std::string preview_text(std::string_view text) {
    std::string out = replace_all(text, "\n", " ");
    if (out.size() <= kAtomPreviewBytes) return out;
    // The limit applies to the text before the dots, so the result can have up to 75 bytes.
    out.resize(truncate_utf8(out, kAtomPreviewBytes).size());
    out += "...";
    return out;
}

std::size_t token_content_char_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        i += code_point_at(text, i, c);
        if (is_word_char(c)) ++count;
    }
    return count;
}

double normalized_edit_similarity(std::string_view a, std::string_view b) {
    // Two empty texts also answer 0, and the division at the end never has a zero length under it.
    if (a.empty() || b.empty()) return 0.0;
    std::array<char32_t, kAtomStackChars> sa{}, sb{};
    std::array<std::size_t, kAtomStackChars + 1> r0{}, r1{};
    std::size_t na = atom_decode(a, sa.data(), kAtomStackChars);
    std::size_t nb = atom_decode(b, sb.data(), kAtomStackChars);
    std::size_t d = 0;
    if (na <= kAtomStackChars && nb <= kAtomStackChars) {
        d = atom_levenshtein(sa.data(), na, sb.data(), nb, r0.data(), r1.data());
    } else {
        // Long texts: the same on the heap, once per call.
        std::u32string ca = code_points(a), cb = code_points(b);
        na = ca.size(), nb = cb.size();
        // One block holds both table rows, the second starting nb + 1 entries in.
        std::vector<std::size_t> rows(2 * (nb + 1));
        d = atom_levenshtein(ca.data(), na, cb.data(), nb, rows.data(), rows.data() + nb + 1);
    }
    return 1.0 - static_cast<double>(d) / static_cast<double>(std::max(na, nb));
}

bool words_loosely_match(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // Sizes are bytes: "meet" matches "meeting" while "we" does not match "week", yet two Cyrillic
    // letters already make 4 bytes.
    if (a.size() >= kAtomPrefixMinBytes && b.starts_with(a)) return true;
    if (b.size() >= kAtomPrefixMinBytes && a.starts_with(b)) return true;
    return std::max(a.size(), b.size()) >= kAtomSimilarMinBytes && normalized_edit_similarity(a, b) >= kAtomSimilarMin;
}

WordCoverage normalized_word_coverage(std::span<const std::string> a, std::span<const std::string> b) {
    return atom_coverage<WordCoverage>(a, b);
}

EdgeWordCoverage edge_preserving_word_coverage(std::span<const std::string> a, std::span<const std::string> b) {
    return atom_coverage<EdgeWordCoverage>(a, b);
}

bool alignment_words_are_strict_prefix(std::span<const std::string> a, std::span<const std::string> b) {
    // The size test also keeps b[j] in range below. Lists of equal length answer false even when
    // all their words match.
    if (a.empty() || a.size() >= b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j)
        if (!words_loosely_match(a[j], b[j])) return false;
    return true;
}

}  // namespace qv::diarization::speaker_span_atomizer

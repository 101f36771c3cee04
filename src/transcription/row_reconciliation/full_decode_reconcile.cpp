/*
 * Turns a second decode of the audio into replacement text and tokens for stored rows. The
 * segments become one cleaned token list, each row gets a time window, windows pick tokens by
 * midpoint, neighbouring rows hand tokens to each other, and each row's candidates are then
 * trimmed and tested. A row that fails a test gets no patch, which leaves it as stored. Nothing is
 * kept between calls: the helpers pass token vectors along and edit them in place, so their order
 * matters. The handovers must be finished for all rows before the first patch is built, because
 * building a patch moves that row's candidates away.
 */
#include "transcription/row_reconciliation/full_decode_reconcile.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"
#include "transcription/row_reconciliation/full_decode_text_ownership.h"
#include "transcription/token_text.h"

namespace qv::transcription {
namespace {

// ---- Characters and words ----------------------------------------------------------------

bool reconcile_is_terminal(char32_t c) { return c == U'.' || c == U'?' || c == U'!'; }

// A leading space marks a token that opens a new word. tokens_to_text and the overlap pruning read
// its absence as a continuation of the word before. Empty text counts as having none.
bool reconcile_starts_with_whitespace(std::string_view text) {
    auto c = first_code_point(text);
    return c && is_unicode_whitespace(*c);
}

// Calls fn(character, its bytes) for each character; fn returns false to stop.
template <class Fn>
void reconcile_each_char(std::string_view text, Fn&& fn) {
    // The step is whatever code_point_at consumed, so it must be at least one byte while i is
    // inside the text, or the loop would not end.
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = code_point_at(text, i, c);
        if (!fn(c, text.substr(i, n))) return;
        i += n;
    }
}

// The walk stops as soon as a match is stored, so text after the first match is not read.
template <class Pick>
std::optional<char32_t> reconcile_first_where(std::string_view text, Pick pick) {
    std::optional<char32_t> found;
    reconcile_each_char(text, [&](char32_t c, std::string_view) {
        if (pick(c)) found = c;
        return !found;
    });
    return found;
}

template <class Pick>
std::optional<char32_t> reconcile_last_where(std::string_view text, Pick pick) {
    std::optional<char32_t> found;
    reconcile_each_char(text, [&](char32_t c, std::string_view) {
        // Each later match overwrites the earlier one, so the walk has to run to the end of the
        // text.
        if (pick(c)) found = c;
        return true;
    });
    return found;
}

// Content words, lower-cased, or as written for the one rule that looks at case.
void reconcile_append_words(std::string_view text, bool keep_case, std::vector<std::string>& out) {
    // Only whitespace ends a word. Other characters that are neither letters nor digits are
    // dropped without a break, so "don't" gives "dont" and "well-known" gives "wellknown". A piece
    // made of punctuation alone adds no word.
    std::string word;
    reconcile_each_char(text, [&](char32_t c, std::string_view bytes) {
        if (is_unicode_whitespace(c)) {
            if (!word.empty()) out.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it must be cleared before the next
            // word is built in it.
            word.clear();
        } else if (is_alphabetic_or_numeric(c)) {
            if (keep_case) word += bytes;
            else if (c < 0x80) word.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c));
            else append_lowercase_full(word, c);
        }
        return true;
    });
    // The last word has no whitespace after it and would be lost without this.
    if (!word.empty()) out.push_back(std::move(word));
}

std::vector<std::string> reconcile_words_as_written(std::string_view text) {
    std::vector<std::string> out;
    reconcile_append_words(text, true, out);
    return out;
}

// Counts tokens, not words: a word decoded as " meet" and "ing" counts twice. The limits compared
// with this number are therefore token limits.
std::size_t reconcile_content_token_count(std::span<const TokenTiming> tokens) {
    return static_cast<std::size_t>(
        std::count_if(tokens.begin(), tokens.end(), [](const TokenTiming& t) { return has_content(t); }));
}

std::string reconcile_join(std::span<const std::string> words) {
    std::string out;
    for (const auto& w : words) out += w;
    return out;
}

// Compares the words alone and ignores which token each came from. Spans of different length are
// unequal.
bool reconcile_words_equal(std::span<const ContentWord> a, std::span<const ContentWord> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const ContentWord& x, const ContentWord& y) { return x.text == y.text; });
}

// Byte offset of the first occurrence of `needle` at or after `from`, when it is at most `max`.
bool reconcile_occurs_within(std::string_view hay, std::string_view needle, std::size_t from, std::size_t max) {
    // Testing the first hit is enough, since later hits lie further out. Callers that pass 1 as
    // `from` ask for the needle with something in front of it: a hit at offset 0 is then skipped.
    // Offsets are bytes, not characters.
    const std::size_t at = hay.find(needle, from);
    return at != std::string_view::npos && at <= max;
}

bool reconcile_finite(double v) { return std::isfinite(v); }

// ---- Lattice helpers ----------------------------------------------------------------------

// Whether token a sorts strictly before token b (a and b are positions before sorting).
struct TimeOrderBefore {
    // A view of the tokens in their places before sorting. Only indexes may move while this is in
    // use; moving the tokens themselves would change the answers halfway through.
    std::span<const TokenTiming> tokens;
    bool operator()(std::size_t a, std::size_t b) const {
        const TokenTiming& x = tokens[a];
        const TokenTiming& y = tokens[b];
        // Ties within 40 ms do not chain. With starts 1.06, 1.03 and 1.00 at positions 0, 1 and 2,
        // token 0 goes before 1 and 1 before 2 by position, yet 2 goes before 0 by time. std::sort
        // has undefined behaviour on such an order, hence the hand-written sorts. A token without
        // valid times is placed by position against every other.
        if (has_valid_times(x) && has_valid_times(y) && std::abs(x.start - y.start) > 0.04) return x.start < y.start;
        return a < b;
    }
};

// Runs this long are insertion-sorted before merging. The order is not a strict weak one (starts
// within 40 ms keep their places), so this length decides some near ties, and stored rows with them.
constexpr std::size_t kInsertionSortMax = 20;

// Stable insertion sort of order[lo, hi): every index stays inside the range whatever the
// comparison answers.
void reconcile_insertion_sort(std::vector<std::size_t>& order, std::size_t lo, std::size_t hi,
                              const TimeOrderBefore& before) {
    for (std::size_t i = lo + 1; i < hi; ++i) {
        const std::size_t v = order[i];
        std::size_t j = i;
        // The bound is tested first, so order[j - 1] is not read below the range. An index moves
        // left only past those it sorts strictly before, which keeps ties in place.
        while (j > lo && before(v, order[j - 1])) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = v;
    }
}

// Bottom-up merge sort over runs sorted by insertion. A merge reads each side by its own bounded
// cursor, so a comparison that is not a strict weak order changes the order, never the reach.
void reconcile_merge_sort(std::vector<std::size_t>& order, const TimeOrderBefore& before) {
    const std::size_t n = order.size();
    for (std::size_t lo = 0; lo < n; lo += kInsertionSortMax)
        reconcile_insertion_sort(order, lo, std::min(n, lo + kInsertionSortMax), before);
    std::vector<std::size_t> buffer(n);
    // The run length doubles with each pass. For 50 indexes the runs of 20, 20 and 10 become 40
    // and 10, then 50. A list no longer than one run skips the loop.
    for (std::size_t width = kInsertionSortMax; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            const std::size_t mid = std::min(n, lo + width);
            const std::size_t hi = std::min(n, lo + 2 * width);
            // The right side is taken only when it sorts strictly before the left, so ties keep
            // the left one first. A last run without a partner has mid equal to hi and is copied
            // as it stands, so the buffer holds every index before the swap.
            std::size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) buffer[k++] = before(order[j], order[i]) ? order[j++] : order[i++];
            while (i < mid) buffer[k++] = order[i++];
            while (j < hi) buffer[k++] = order[j++];
        }
        order.swap(buffer);
    }
}

// A NaN start makes the comparison false, so tokens with a broken start do not count as being at
// the same time. A NaN end is replaced by the start in token_reach.
bool reconcile_same_times(const TokenTiming& a, const TokenTiming& b, double tolerance) {
    return std::abs(a.start - b.start) <= tolerance && std::abs(token_reach(a) - token_reach(b)) <= tolerance;
}

// Removes the first adjacent repetition of a run of 1 to 4 tokens; false when there is none.
bool reconcile_remove_one_repeated_run(std::vector<TokenTiming>& tokens, std::vector<std::string>& normalized) {
    const std::size_t n = tokens.size();
    // Two copies must fit into the list, hence n / 2. Shorter runs are tried first, and for each
    // length the leftmost place wins.
    const std::size_t max_k = std::min<std::size_t>(n / 2, 4);
    for (std::size_t k = 1; k <= max_k; ++k) {
        for (std::size_t i = 0; i + 2 * k <= n; ++i) {
            bool times = true;
            // Both copies must lie at nearly the same times, token by token. This separates a
            // doubled decode from a speaker who really says "no, no": the second word of such
            // speech comes later and stays.
            for (std::size_t j = 0; j < k && times; ++j) times = reconcile_same_times(tokens[i + j], tokens[i + k + j], 0.04);
            if (!times) continue;
            // The runs are compared as joined text, so a different split of the same letters still
            // matches: "to" and "day" equal "today" followed by a bare comma.
            std::string first, second;
            for (std::size_t j = 0; j < k; ++j) {
                first += normalized[i + j];
                second += normalized[i + k + j];
            }
            // Runs without a letter or digit are left alone, since two empty strings would
            // otherwise match for any punctuation.
            if (first.empty() || first != second) continue;
            // The later copy goes. Both vectors are erased in the same places because
            // normalized[i] must stay the text of tokens[i] for the caller's next round.
            const auto at = static_cast<std::ptrdiff_t>(i + k);
            tokens.erase(tokens.begin() + at, tokens.begin() + at + static_cast<std::ptrdiff_t>(k));
            normalized.erase(normalized.begin() + at, normalized.begin() + at + static_cast<std::ptrdiff_t>(k));
            return true;
        }
    }
    return false;
}

}  // namespace

// ---- Text and token utilities ------------------------------------------------------------

bool has_content(const TokenTiming& token) { return has_content(token.text); }

// The comparison is strict, so a token of zero length is invalid as well.
// stabilize_segment_token_times gives such tokens new times.
bool has_valid_times(const TokenTiming& token) {
    return std::isfinite(token.start) && std::isfinite(token.end) && token.start < token.end;
}

// fmax, like the larger-of rule: a NaN side gives the other.
double token_reach(const TokenTiming& token) { return std::fmax(token.start, token.end); }

std::vector<std::string> text_words(std::string_view text) {
    std::vector<std::string> out;
    reconcile_append_words(text, false, out);
    return out;
}

// Maps characters as text_words does but without word breaks, so the result equals the row's words
// joined together. That is why anchors built from joined words can be searched for in it: "Let
// us." gives "letus".
std::string normalized_text(std::string_view text) {
    std::string out;
    reconcile_each_char(text, [&](char32_t c, std::string_view) {
        if (!is_alphabetic_or_numeric(c)) return true;
        if (c < 0x80) out.push_back(static_cast<char>(c >= U'A' && c <= U'Z' ? c + 32 : c));
        else append_lowercase_full(out, c);
        return true;
    });
    return out;
}

// Only differences in spacing are ignored. Case and punctuation count, so "hello there" and "Hello
// there." are different texts and a decode that corrects only these can still become a patch.
bool normalized_text_eq(std::string_view a, std::string_view b) {
    return split_unicode_whitespace(a) == split_unicode_whitespace(b);
}

std::optional<std::string> first_content_word(std::string_view text) {
    auto words = text_words(text);
    if (words.empty()) return std::nullopt;
    return std::move(words.front());
}

// Counts characters, not bytes, so the result must be compared with utf8_length and not with
// size(). Case is not folded; callers pass normalised text.
std::size_t common_prefix_char_count(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0, count = 0;
    while (i < a.size() && j < b.size()) {
        char32_t x = 0, y = 0;
        i += code_point_at(a, i, x);
        j += code_point_at(b, j, y);
        if (x != y) break;
        ++count;
    }
    return count;
}

// Each token is read by itself. " meet" and "ing" give two entries where text_words on the joined
// text gives one, and a token with inner spaces gives several entries with the same index. The
// index leads from a matched word back to the token where a list can be cut.
std::vector<ContentWord> token_content_words(std::span<const TokenTiming> tokens) {
    std::vector<ContentWord> out;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        words.clear();
        reconcile_append_words(tokens[i].text, false, words);
        for (auto& w : words) out.push_back({std::move(w), i});
    }
    return out;
}

// Independent of where the decode cut its tokens, so it can be compared with a row's normalised
// text.
std::string normalized_tokens_text(std::span<const TokenTiming> tokens) {
    std::string out;
    for (const auto& t : tokens) out += normalized_text(t.text);
    return out;
}

// Tokens that begin with whitespace bring their own space; others are glued to the text before
// them. Row comparisons and the stored patch text both use this one join, so a change here alters
// which patches are accepted.
std::string tokens_to_text(std::span<const TokenTiming> tokens) {
    // A capitalised word glued to a lower-case one is two words ("meetingTomorrow"); short
    // pieces ("isThe", "iPhone") are left alone.
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // Only ASCII letters count, so the count stops at a digit, a mark or an accented letter.
    const auto letters_at_end = [&](std::string_view s) {
        std::size_t n = 0;
        while (n < s.size() && letter(s[s.size() - 1 - n])) ++n;
        return n;
    };
    const auto letters_at_start = [&](std::string_view s) {
        std::size_t n = 0;
        while (n < s.size() && letter(s[n])) ++n;
        return n;
    };
    std::string out;
    for (const auto& token : tokens) {
        const std::string_view text = token.text;
        // Still true after leading tokens made only of whitespace, so the text begins with the
        // first visible character.
        if (out.empty()) {
            out += trim_start_unicode(text);
            continue;
        }
        if (reconcile_starts_with_whitespace(text)) {
            out += text;
            continue;
        }
        const std::string_view piece = trim_start_unicode(text);
        // A view into out, so it must not be used once out has grown. Example for the test below:
        // "meeting" and "Tomorrow" get a space, while "is" and "The" do not, because "is" has
        // fewer than four letters.
        const std::string_view before = trim_end_unicode(out);
        if (!before.empty() && !piece.empty() && before.back() >= 'a' && before.back() <= 'z' && piece.front() >= 'A' &&
            piece.front() <= 'Z' && letters_at_start(piece) >= 3 && letters_at_end(before) >= 4)
            out += ' ';
        out += piece;
    }
    return std::string(trim_unicode(out));
}

std::optional<std::string> leading_content_anchor(std::string_view text) {
    const auto words = text_words(text);
    if (words.empty()) return std::nullopt;
    std::string anchor;
    for (std::size_t i = 0; i < words.size() && i < 3 && anchor.size() <= 2; ++i) anchor += words[i];
    return anchor;
}

// A last word of four or more characters stands alone. Otherwise up to three words are taken from
// the end until they make four characters: "we can do it" gives "doit". When even three words are
// too short, as in "a b c", there is no anchor, and the callers differ in how they take that.
std::optional<std::string> trailing_content_anchor(std::string_view text) {
    const auto words = text_words(text);
    if (words.empty()) return std::nullopt;
    if (utf8_length(words.back()) >= 4) return words.back();
    std::size_t taken = 0, chars = 0;
    while (taken < words.size() && taken < 3 && chars < 4) chars += utf8_length(words[words.size() - 1 - taken++]);
    if (chars < 4) return std::nullopt;
    return reconcile_join(std::span(words).last(taken));
}

void prepend_tokens(std::vector<TokenTiming>& tokens, std::vector<TokenTiming> prefix) {
    if (prefix.empty()) return;
    prefix.insert(prefix.end(), std::make_move_iterator(tokens.begin()), std::make_move_iterator(tokens.end()));
    tokens = std::move(prefix);
}

void trim_empty_edges(std::vector<TokenTiming>& tokens) {
    // Without any content token find_if gives the end and the whole list goes, a lone sentence
    // mark included. The loop below therefore sees either an empty list or one that starts with
    // content.
    const auto first = std::find_if(tokens.begin(), tokens.end(), [](const TokenTiming& t) { return has_content(t); });
    tokens.erase(tokens.begin(), first);
    // A trailing '.', '?' or '!' token ends the sentence: it stays.
    while (!tokens.empty() && !has_content(tokens.back()) && !ends_with_terminal_mark(tokens.back().text)) tokens.pop_back();
}

// Gives each run of tokens without valid times evenly spaced, very short times between its
// neighbours. Later steps place tokens by their times, and assign_full_decode_candidates skips
// tokens that have none, so their words would be lost. Tokens with valid times are left as they
// are.
std::vector<TokenTiming> stabilize_segment_token_times(const Segment& segment) {
    std::vector<TokenTiming> out = segment.tokens;
    const double seg_start = segment.start_time_seconds;
    const double seg_end = segment.end_time_seconds;
    const bool seg_valid = std::isfinite(seg_start) && std::isfinite(seg_end) && seg_start < seg_end;
    const std::size_t n = out.size();
    for (std::size_t i = 0; i < n;) {
        if (has_valid_times(out[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < n && !has_valid_times(out[j])) ++j;
        const double g = static_cast<double>(j - i);
        std::optional<double> left;
        // Runs are taken whole, so the token before one has valid times of its own.
        if (i > 0) left = out[i - 1].end;
        else if (seg_valid) left = seg_start;
        std::optional<double> right;
        if (j < n) right = out[j].start;
        // With no neighbour and no valid segment times, the run is laid out from time zero in
        // steps of 0.01 s.
        double base = 0.0, step = 0.01;
        if (left && right) {
            base = *left;
            // Three tokens between 1.0 and 2.0 get a step of 0.25 and the centres 1.25, 1.5 and
            // 1.75. When the right neighbour does not start after the left one ends, they follow
            // the left one in steps of 0.01 s.
            step = *right > *left ? (*right - *left) / (g + 1.0) : 0.01;
        } else if (right) {
            // Counts back from the right neighbour: three tokens before 5.0 get the centres 4.97,
            // 4.98 and 4.99.
            base = *right - (g + 1.0) * 0.01;
        } else if (left) {
            base = *left;
            step = seg_valid && seg_end > *left ? (seg_end - *left) / (g + 1.0) : 0.01;
        }
        // Each token gets a length of half the step, held between 0.01 and 0.04 s. The lower bound
        // keeps start before end even for a tiny step; at the fallback step of 0.01 s neighbours
        // just touch.
        const double half = std::min(std::max(step * 0.5, 0.01), 0.04) * 0.5;
        for (std::size_t k = 1; k <= j - i; ++k) {
            const double centre = base + step * static_cast<double>(k);
            out[i + k - 1].start = centre - half;
            out[i + k - 1].end = centre + half;
        }
        i = j;
    }
    return out;
}

// Cuts the end of `tokens` where it repeats the start of `following`, longest repetition first.
// With "so we will" before "we will go", two words match and only "so" stays. One repeated word is
// not enough, since it may be chance.
void trim_duplicate_splice_boundary(std::vector<TokenTiming>& tokens, std::span<const TokenTiming> following) {
    const auto a = token_content_words(tokens);
    const auto b = token_content_words(following);
    if (a.size() < 2 || b.size() < 2) return;
    for (std::size_t k = std::min({std::size_t{6}, a.size(), b.size()}); k >= 2; --k) {
        if (!reconcile_words_equal(std::span(a).last(k), std::span(b).first(k))) continue;
        // The cut falls on a token boundary: the token that holds the first repeated word goes
        // with all that follows it.
        tokens.resize(a[a.size() - k].token);
        return;
    }
}

void dedupe_redundant_adjacent_tokens(std::vector<TokenTiming>& tokens) {
    if (tokens.size() < 2) return;
    std::size_t kept = 0;
    std::string kept_text = normalized_text(tokens[0].text);
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        std::string text = normalized_text(tokens[i].text);
        // The comparison is with the last kept token, so a whole series of copies shrinks to its
        // first. Two marks without content at the same times also count as copies, because both
        // normalise to empty text.
        if (text == kept_text && reconcile_same_times(tokens[kept], tokens[i], 0.03)) continue;
        if (++kept != i) tokens[kept] = std::move(tokens[i]);
        kept_text = std::move(text);
    }
    tokens.resize(kept + 1);
}

// Where two readings of the same stretch of audio overlap, the earlier kept one stays and the
// later one goes. Tokens without content are kept and do not become the reference, so a comma
// between two words does not hide their overlap.
void prune_overlapping_alternate_content_tokens(std::vector<TokenTiming>& tokens) {
    if (tokens.size() < 2) return;
    std::optional<std::size_t> p;   // the reference, by its place among the kept tokens
    std::size_t kept = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        bool keep = true;
        if (has_content(tokens[i]) && p) {
            const TokenTiming& ref = tokens[*p];
            const TokenTiming& t = tokens[i];
            // A token without a leading space that starts no earlier than the reference and ends
            // after it, each with 25 ms of slack, is the rest of the same word. It is kept however
            // far the two overlap.
            if (has_valid_times(ref) && has_valid_times(t) &&
                !(!reconcile_starts_with_whitespace(t.text) && t.start + 0.025 >= ref.start && t.end > ref.end + 0.025)) {
                const double overlap = std::min(ref.end, t.end) - std::max(ref.start, t.start);
                // 55 ms of overlap is enough by itself. Between 25 and 55 ms it must also cover 55
                // % of the shorter token: 0.03 s over a token of 0.05 s is 60 % and drops the
                // later one, over 0.10 s it is 30 % and keeps it.
                if (overlap >= 0.055) {
                    keep = false;
                } else if (overlap > 0.025) {
                    const double shorter = std::min(ref.end - ref.start, t.end - t.start);
                    keep = !(shorter > 0.0 && overlap / shorter >= 0.55);
                }
            }
        }
        if (!keep) continue;
        const bool content = has_content(tokens[i]);
        if (kept != i) tokens[kept] = std::move(tokens[i]);
        // The token has just moved to place `kept`, so the reference must point there and not to
        // i.
        if (content) p = kept;
        ++kept;
    }
    tokens.resize(kept);
}

// A list in which no valid token starts more than 40 ms before its valid predecessor is left
// exactly as decoded. Only neighbours are compared, so a token with broken times between two
// others hides a step back from this test.
void restore_monotonic_time_order(std::vector<TokenTiming>& tokens) {
    bool out_of_order = false;
    for (std::size_t i = 1; i < tokens.size() && !out_of_order; ++i) {
        const TokenTiming& p = tokens[i - 1];
        const TokenTiming& n = tokens[i];
        out_of_order = has_valid_times(p) && has_valid_times(n) && n.start + 0.04 < p.start;
    }
    if (!out_of_order) return;
    std::vector<std::size_t> order(tokens.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The comparison reads the tokens in their old places, so the indexes are sorted first and the
    // tokens are moved only afterwards.
    const TimeOrderBefore before{tokens};
    if (order.size() <= kInsertionSortMax) reconcile_insertion_sort(order, 0, order.size(), before);
    else reconcile_merge_sort(order, before);
    std::vector<TokenTiming> sorted;
    sorted.reserve(tokens.size());
    for (std::size_t i : order) sorted.push_back(std::move(tokens[i]));
    tokens = std::move(sorted);
}

// Sorting comes first because the steps after it compare a token only with its neighbours or the
// last kept one. It runs on the whole decode and again on each row's candidates, which handovers
// and splices may have put out of order.
void normalize_decoded_token_lattice(std::vector<TokenTiming>& tokens) {
    restore_monotonic_time_order(tokens);
    dedupe_redundant_adjacent_tokens(tokens);
    prune_overlapping_alternate_content_tokens(tokens);
    // Built only after the first pruning, since it must match the token list place by place.
    std::vector<std::string> normalized;
    normalized.reserve(tokens.size());
    for (const auto& t : tokens) normalized.push_back(normalized_text(t.text));
    // Each round removes at least one token, so the loop ends. Several copies of a run go one
    // round at a time.
    while (tokens.size() >= 2 && reconcile_remove_one_repeated_run(tokens, normalized)) {
    }
    // Removing a run gives the tokens after it a new reference, so overlaps are checked once more.
    prune_overlapping_alternate_content_tokens(tokens);
}

// ---- One row's patch ---------------------------------------------------------------------

bool candidate_preserves_trailing_anchor(std::string_view row_text, std::string_view candidate_normalized) {
    // The anchor may stand anywhere in the candidate, not only at its end. A row too short to have
    // an anchor passes.
    auto anchor = trailing_content_anchor(row_text);
    return !anchor || candidate_normalized.find(*anchor) != std::string_view::npos;
}

// Example: for the row "We will meet tomorrow. And so", the tail "andso" may go when the candidate
// holds "tomorrow" and does not hold "andso". The words after the row's last inner sentence end
// must number one to three.
bool short_post_terminal_suffix_can_be_dropped(std::string_view row_text, std::string_view candidate_normalized) {
    const std::string_view text = trim_unicode(row_text);
    // The last terminal mark that is not the text's last character.
    std::optional<std::size_t> cut;
    for (std::size_t i = 0; i < text.size();) {
        char32_t c = 0;
        const std::size_t n = code_point_at(text, i, c);
        if (reconcile_is_terminal(c) && i + n < text.size()) cut = i + n;
        i += n;
    }
    if (!cut) return false;
    const std::string_view head = trim_unicode(text.substr(0, *cut));
    const std::string_view tail = trim_unicode(text.substr(*cut));
    const auto tail_words = text_words(tail);
    if (head.empty() || tail_words.empty() || tail_words.size() > 3) return false;
    // When the candidate still has the tail, nothing was dropped and the exception does not apply.
    if (candidate_normalized.find(reconcile_join(tail_words)) != std::string_view::npos) return false;
    auto anchor = trailing_content_anchor(head);
    return anchor && candidate_normalized.find(*anchor) != std::string_view::npos;
}

// The candidate must be a finished sentence and repeat the row's words exactly from the first one
// on, leaving off one to four at the end.
bool short_trailing_spill_after_candidate_can_be_dropped(std::string_view row_text, std::string_view candidate_text) {
    if (!ends_with_terminal_mark(candidate_text)) return false;
    const auto cw = text_words(candidate_text);
    const auto rw = text_words(row_text);
    // The size test must stand before the subtraction, which is unsigned and would wrap. It also
    // guarantees that the row has enough words for the std::equal below, which checks no end for
    // its second range.
    if (cw.empty() || cw.size() >= rw.size() || rw.size() - cw.size() > 4) return false;
    return std::equal(cw.begin(), cw.end(), rw.begin());
}

// Allows a new sentence after the row only when it fits the pause before the next row. With a row
// ending at 10.0 and the next starting at 14.0, the first extra word may start from 9.85 on and
// the last token may reach 14.35. Without a next row there is no bound to test against, so the
// answer is no.
bool terminal_gap_extension_is_bounded(std::span<const TokenTiming> candidates, std::size_t row_word_count,
                                       std::optional<double> window_end, const db::TranscriptSegment* next_row,
                                       std::string_view candidate_text, double row_end) {
    if (!ends_with_terminal_mark(candidate_text) || !next_row) return false;
    const double next_start = next_row->start_time_seconds;
    const double gap = next_start - row_end;
    if (!reconcile_finite(gap) || gap < 1.0 || gap > 12.0 || candidates.empty()) return false;
    const auto words = token_content_words(candidates);
    // Makes the index on the next line valid: at least one word must lie beyond the row's own
    // count.
    if (row_word_count >= words.size()) return false;
    // Written as a negated comparison so that a NaN start is refused too.
    if (!(candidates[words[row_word_count].token].start >= row_end - 0.15)) return false;
    const double reach = token_reach(candidates.back());
    if (reach > next_start + 0.35) return false;
    return !window_end || reach <= *window_end + gap + 0.35;
}

namespace {

// Stage 1: a short tail after a sentence end that reads as the next speaker's first words
// (unsure, overlapping, or one short unsure word) is cut after the last such sentence end.
void cut_unreliable_tail_after_sentence_end(std::vector<TokenTiming>& c) {
    // Sentence ends are tried from left to right and each hit overwrites the one before, so the
    // last one decides and the least is cut. A list shorter than three tokens is left whole.
    if (c.size() < 3) return;
    std::optional<std::size_t> cut;
    for (std::size_t t = 0; t + 1 < c.size(); ++t) {
        if (!ends_with_terminal_mark(c[t].text)) continue;
        // The tail runs to the end of the list, so the limit of four content tokens admits only
        // sentence ends close to the end. At least one is required, which makes the dereference of
        // `first` valid.
        const std::span<const TokenTiming> tail = std::span(c).subspan(t + 1);
        const std::size_t content = reconcile_content_token_count(tail);
        if (content < 1 || content > 4) continue;
        const auto first = std::find_if(tail.begin(), tail.end(), [](const TokenTiming& x) { return has_content(x); });
        // A tail in lower case continues the sentence and is not taken for a new speaker.
        if (!first_letter_is_capital(first->text)) continue;
        const bool unsure = std::any_of(tail.begin(), tail.end(),
                                        [](const TokenTiming& x) { return has_content(x) && x.prob < 0.55f; });
        bool overlapping = false;
        // A token that starts more than 40 ms before its predecessor ends points to two voices at
        // once.
        for (std::size_t i = 1; i < tail.size() && !overlapping; ++i) {
            const double later = tail[i].start + 0.04;
            const double earlier = token_reach(tail[i - 1]);
            overlapping = reconcile_finite(later) && reconcile_finite(earlier) && later < earlier;
        }
        // One word without a sentence mark, at most 0.6 s long and with a probability of at most
        // 0.7. A tail " Yes" of 0.4 s at 0.65 is cut; the same tail at 0.9 stays.
        bool short_single = false;
        if (content == 1 && std::none_of(tail.begin(), tail.end(),
                                         [](const TokenTiming& x) { return ends_with_terminal_mark(x.text); })) {
            const double length = token_reach(*first) - first->start;
            short_single = reconcile_finite(length) && length <= 0.6 && first->prob <= 0.7f;
        }
        if (unsure || overlapping || short_single) cut = t;
    }
    if (cut) c.resize(*cut + 1);
}

// Stage 3: the stored tokens show a pause among their first words that the decode lost; where a
// run of five stored words reappears later in the decode than in the stored tokens, the decode's
// opening is joined to the stored tokens from that run on.
bool splice_with_stored_after_early_pause(std::vector<TokenTiming>& c, std::span<const TokenTiming> s) {
    const auto wc = token_content_words(c);
    const auto ws = token_content_words(s);
    // The run of five is looked for from the third stored word on, so seven words are the least
    // that can match. This also covers the fixed indexes used below.
    if (wc.size() < 7 || ws.size() < 7) return false;
    bool pause = false;
    for (std::size_t i = 0; i < 3 && !pause; ++i) {
        const double gap = s[ws[i + 1].token].start - token_reach(s[ws[i].token]);
        pause = reconcile_finite(gap) && gap >= 0.75;
    }
    // Both readings must open with the same two words, otherwise they may not be the same
    // sentence.
    if (!pause || wc[0].text != ws[0].text || wc[1].text != ws[1].text) return false;
    const std::size_t stored_words = alphanumeric_words_per_token(s);
    for (std::size_t k = 2; k + 5 <= ws.size(); ++k) {
        const auto five = std::span(ws).subspan(k, 5);
        std::optional<std::size_t> j;
        for (std::size_t p = 0; p + 5 <= wc.size() && !j; ++p)
            if (reconcile_words_equal(std::span(wc).subspan(p, 5), five)) j = p;
        if (!j || *j < k + 2) continue;
        const std::size_t ci = wc[*j].token;
        const std::size_t e = ws[k].token;
        if (ci == 0 || e >= s.size()) continue;
        std::vector<TokenTiming> splice(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(ci));
        // The decoded opening may end with words that the stored part begins with; they would
        // otherwise stand twice at the joint.
        trim_duplicate_splice_boundary(splice, s.subspan(e));
        splice.insert(splice.end(), s.begin() + static_cast<std::ptrdiff_t>(e), s.end());
        // A splice that adds no word over the stored tokens is not worth taking, so the next run
        // is tried.
        if (alphanumeric_words_per_token(splice) <= stored_words) continue;
        c = std::move(splice);
        return true;
    }
    return false;
}

// Stage 5: a short finished sentence, after a pause, in front of the row's own first words
// belongs to the row before.
void drop_extra_sentence_before_row_start(std::vector<TokenTiming>& c, std::span<const TokenTiming> s) {
    if (s.empty() || c.size() < 3) return;
    const auto wc = token_content_words(c);
    const auto ws = token_content_words(s);
    const std::size_t m = std::min(ws.size(), wc.size());
    if (m < 2) return;
    // Two or three of the row's own first words mark where the row really begins. One word could
    // match by chance, so shorter lists are left alone.
    const auto head = std::span(ws).first(std::min<std::size_t>(m, 3));
    std::optional<std::size_t> j;
    for (std::size_t p = 0; p + head.size() <= wc.size() && !j; ++p)
        if (reconcile_words_equal(std::span(wc).subspan(p, head.size()), head)) j = p;
    if (!j || *j < 1) return;
    const std::size_t ci = wc[*j].token;
    if (ci == 0 || ci >= c.size()) return;
    const auto before = std::span(c).first(ci);
    const std::size_t words = alphanumeric_words_per_token(before);
    // All conditions must hold before words are dropped: one to four words in front, a sentence
    // mark right before the row's start, and a pause of more than 0.75 s. "Thank you." ending at
    // 3.0 goes when the stored opening "So what now" follows at 4.0.
    if (words < 1 || words > 4 || !ends_with_terminal_mark(c[ci - 1].text)) return;
    const double pause = c[ci].start - token_reach(c[ci - 1]);
    if (!reconcile_finite(pause) || pause <= 0.75) return;
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(ci));
}

// Stage 6.2: a word broken across a pause (' meet' ... 'ing') is a misreading.
bool has_split_word_across_pause(std::span<const TokenTiming> c) {
    for (std::size_t i = 1; i < c.size(); ++i) {
        const TokenTiming& a = c[i - 1];
        const TokenTiming& b = c[i];
        if (!has_content(a) || !has_content(b)) continue;
        auto first = first_code_point(b.text);
        // A token that opens with a space starts a new word, and one that opens with an ASCII
        // mark, such as "'s", is no broken word either.
        if (!first || is_unicode_whitespace(*first) || is_ascii_punctuation(*first)) continue;
        auto a_last = reconcile_last_where(a.text, is_alphabetic_or_numeric);
        auto b_first = reconcile_first_where(b.text, is_alphabetic_or_numeric);
        // Both sides of the break must be letters, so a number decoded as "20" and "25" does not
        // count as a split word.
        if (!a_last || !b_first || !has_alphabetic_property(*a_last) || !has_alphabetic_property(*b_first)) continue;
        const double pause = b.start - token_reach(a);
        if (reconcile_finite(pause) && pause >= 0.12) return true;
    }
    return false;
}

std::size_t reconcile_non_whitespace_chars(std::string_view text) {
    std::size_t n = 0;
    reconcile_each_char(text, [&](char32_t c, std::string_view) {
        if (!is_unicode_whitespace(c)) ++n;
        return true;
    });
    return n;
}

// Stage 8: a candidate far shorter than the row, in words and characters, is a partial reading.
bool candidate_shrinks_row(std::string_view row_text, std::span<const TokenTiming> c, std::string_view t) {
    // Checked first, because dropping a short spill after a finished sentence is a wanted way of
    // getting shorter.
    if (short_trailing_spill_after_candidate_can_be_dropped(row_text, t)) return false;
    const auto pieces = split_unicode_whitespace(row_text);
    const auto r = static_cast<std::size_t>(
        std::count_if(pieces.begin(), pieces.end(), [](std::string_view p) { return has_content(p); }));
    const std::size_t n = reconcile_content_token_count(c);
    // One word fewer is tolerated, and rows under three words are exempt. The count of content
    // tokens stands in for the candidate's word count here.
    if (r < 3 || n + 1 >= r) return false;
    // Four fifths in whole numbers: for a row of 50 characters the limit is 40, so 39 is refused
    // and 40 passes. Punctuation counts, spaces do not.
    return reconcile_non_whitespace_chars(t) < 4 * reconcile_non_whitespace_chars(row_text) / 5;
}

// Stage 9: the candidates begin where the row begins, or the row's own first word was unsure.
bool row_start_confirmed(std::string_view row_text, std::string_view t, bool spliced,
                         std::optional<std::span<const TokenTiming>> stored) {
    auto anchor = leading_content_anchor(row_text);
    // An anchor under three bytes would be found almost anywhere and proves nothing, so such rows
    // pass.
    if (!anchor || anchor->size() < 3) return true;
    const std::string nt = normalized_text(t);
    if (nt.empty()) return false;
    // Up to 16 bytes may stand in front of the anchor, which leaves room for words the row had
    // missed. A splice has already been matched on the row's first two stored words.
    if (nt.starts_with(*anchor) || reconcile_occurs_within(nt, *anchor, 0, 16) || spliced) return true;
    if (!stored) return false;
    const auto first = std::find_if(stored->begin(), stored->end(), [](const TokenTiming& x) { return has_content(x); });
    // A different opening is accepted only if the stored reading of the first word was itself
    // unsure. The negated comparison refuses a NaN probability.
    if (first == stored->end() || !(first->prob <= 0.55f)) return false;
    const auto rw = text_words(row_text);
    // The row's second to fourth words, without the doubtful first one. The two minimums keep the
    // range valid for rows of one word or none.
    const auto middle = std::span(rw).subspan(std::min<std::size_t>(1, rw.size())).first(
        std::min<std::size_t>(3, rw.size() > 1 ? rw.size() - 1 : 0));
    const std::string m = reconcile_join(middle);
    if (m.size() <= 7) return false;
    // The search starts at 1 because a replaced first word must stand in front. For the row "Bell
    // should we start" and the candidate "Well should we start", "shouldwestart" is found at
    // offset 4.
    if (reconcile_occurs_within(nt, m, 1, 16)) return true;
    if (middle.size() < 2) return false;
    // The same words in order, not necessarily adjacent, among the candidates' first 8 words.
    const auto cw = text_words(t);
    // Counts how many of these words were found in order; other words may stand between them.
    std::size_t next = 0;
    for (std::size_t i = 0; i < cw.size() && i < 8 && next < middle.size(); ++i)
        if (cw[i] == middle[next]) ++next;
    return next == middle.size();
}

// Stage 10: the candidates keep the row's last words, or lose only a spill the decode puts
// elsewhere.
bool row_end_confirmed(const db::TranscriptSegment& row, std::span<const TokenTiming> c, std::string_view t) {
    const std::string_view row_text = row.text;
    const auto rw = text_words(row_text);
    if (rw.size() < 3) return true;
    const auto cw = text_words(t);
    const std::string nt = normalized_text(t);
    const bool droppable = short_post_terminal_suffix_can_be_dropped(row_text, nt) ||
                           short_trailing_spill_after_candidate_can_be_dropped(row_text, t);
    // A finished row that would lose words must at least keep its closing words, unless the lost
    // ones are a spill that may go.
    if (ends_with_terminal_mark(row_text) && cw.size() < rw.size() && !droppable &&
        !candidate_preserves_trailing_anchor(row_text, nt))
        return false;
    // The caller makes sure that c is not empty. More than 0.35 s before the row's end counts as
    // ending early; broken times do not, since early_by is then not compared as a finite number.
    const double early_by = row.end_time_seconds - token_reach(c.back());
    const bool ends_early = reconcile_finite(row.end_time_seconds) && reconcile_finite(token_reach(c.back())) &&
                            early_by > 0.35;
    // A candidate that reaches the row's end with at most one word fewer needs no further proof.
    // Any other must hold the row's closing words or lose only a spill.
    if (!ends_early && cw.size() + 1 >= rw.size()) return true;
    return nt.empty() || droppable || candidate_preserves_trailing_anchor(row_text, nt);
}

// Stage 11: a short row keeps its words.
bool short_row_keeps_words(const db::TranscriptSegment& row, std::string_view t) {
    const auto rw = text_words(row.text);
    const auto cw = text_words(t);
    const double length = row.end_time_seconds - row.start_time_seconds;
    // Only rows of up to eight words and 4 s that would lose words are tested. The negated
    // comparison exempts rows whose length is NaN.
    if (rw.empty() || rw.size() > 8 || !(length <= 4.0) || cw.size() >= rw.size()) return true;
    // The row's opening found behind other text means the decode heard something before it, and
    // such a candidate is let through.
    if (auto anchor = leading_content_anchor(row.text); anchor && reconcile_occurs_within(normalized_text(t), *anchor, 1, 16))
        return true;
    // Words of one or two characters may disappear. The others must be somewhere in the candidate,
    // in any order, and one occurrence serves for a word the row has twice.
    return std::all_of(rw.begin(), rw.end(), [&](const std::string& w) {
        return utf8_length(w) < 3 || std::find(cw.begin(), cw.end(), w) != cw.end();
    });
}

// Stage 12: candidates that run past the row's sentence end into a new sentence must stay in the
// pause after the row.
bool extension_past_sentence_end_allowed(const db::TranscriptSegment& row, std::span<const TokenTiming> c,
                                         std::string_view t, std::optional<double> window_end,
                                         const db::TranscriptSegment* next_row) {
    if (!ends_with_terminal_mark(row.text)) return true;
    const auto rw = text_words(row.text);
    const auto cw = text_words(t);
    // Only a candidate that repeats all the row's words first and then adds more is an extension;
    // other changes are left to the other tests.
    if (cw.size() <= rw.size() || !std::equal(rw.begin(), rw.end(), cw.begin())) return true;
    // Splits as text_words does but keeps the case, so index rw.size() is the first word beyond
    // the row. A lower-case one continues the sentence and needs no bound.
    const auto written = reconcile_words_as_written(t);
    auto first = written.size() > rw.size() ? first_code_point(written[rw.size()]) : std::nullopt;
    if (!first || !is_unicode_uppercase(*first)) return true;
    return terminal_gap_extension_is_bounded(c, rw.size(), window_end, next_row, t, row.end_time_seconds);
}

}  // namespace

std::optional<FullDecodeRowPatch> build_patch_for_row(const db::TranscriptSegment& row,
                                                      std::vector<TokenTiming> candidates,
                                                      std::optional<std::span<const TokenTiming>> stored,
                                                      std::optional<double> window_end,
                                                      const db::TranscriptSegment* next_row, RowRefs all_rows) {
    // The list is this function's own copy: each step below edits it in place and the finished
    // patch takes it over.
    auto& c = candidates;
    trim_empty_edges(c);
    cut_unreliable_tail_after_sentence_end(c);

    trim_empty_edges(c);
    dedupe_redundant_adjacent_tokens(c);
    trim_empty_edges(c);

    // The splice must come before the clean-up, which sorts the joined list and removes copies at
    // the joint. The test for an extra opening sentence comes after it, so that it sees the
    // neighbours and pauses that will be stored.
    const bool spliced = stored && splice_with_stored_after_early_pause(c, *stored);
    normalize_decoded_token_lattice(c);
    if (stored) drop_extra_sentence_before_row_start(c, *stored);

    trim_empty_edges(c);
    // Emptiness is tested first because the checks after it use the first and last token. Fewer
    // than two content tokens are too little evidence to replace a row.
    if (c.empty() || has_split_word_across_pause(c) || reconcile_content_token_count(c) < 2) return std::nullopt;

    // The tests below read this text, and it is also what the patch stores.
    std::string t = tokens_to_text(c);
    if (t.empty()) return std::nullopt;
    if (candidate_shrinks_row(row.text, c, t)) return std::nullopt;
    if (!row_start_confirmed(row.text, t, spliced, stored)) return std::nullopt;
    if (!row_end_confirmed(row, c, t)) return std::nullopt;
    if (!short_row_keeps_words(row, t)) return std::nullopt;
    if (!extension_past_sentence_end_allowed(row, c, t, window_end, next_row)) return std::nullopt;

    // The edges were trimmed, so the start is that of a content token. The end may be that of a
    // closing mark.
    const double start = c.front().start;
    const double end = token_reach(c.back());
    if (!reconcile_finite(start) || !reconcile_finite(end) || !(end > start)) return std::nullopt;
    // Unchanged text first: it is the common case and far cheaper than the ownership test, and
    // either ends in no patch.
    if (normalized_text_eq(row.text, t)) return std::nullopt;
    // The list of rows contains this row too, with much the same text, so its own id goes along
    // with the query.
    const std::int64_t self[] = {row.id};
    if (text_owned_by_nearby_visible_rows(t, all_rows, self, start, end)) return std::nullopt;
    return FullDecodeRowPatch{.segment_id = row.id, .text = std::move(t), .start = start, .end = end,
                              .tokens = std::move(c)};
}

// ---- The session's patches ---------------------------------------------------------------

std::vector<TokenTiming> full_decode_tokens(std::span<const Segment> segments) {
    // Missing times are filled in per segment, since that needs the segment's own bounds. The
    // clean-up waits for the joined list, because copies at a segment boundary are neighbours only
    // there.
    std::vector<TokenTiming> tokens;
    for (const auto& segment : segments) {
        auto stable = stabilize_segment_token_times(segment);
        tokens.insert(tokens.end(), std::make_move_iterator(stable.begin()), std::make_move_iterator(stable.end()));
    }
    normalize_decoded_token_lattice(tokens);
    return tokens;
}

std::vector<FullDecodeRowWindow> full_decode_row_windows(std::span<const db::TranscriptSegment> rows) {
    // fmin and fmax give the other side of a NaN, so a row with broken times still gets the
    // best window its neighbours allow.
    std::vector<FullDecodeRowWindow> windows(rows.size());
    // Windows meet halfway across the pause between rows, and the outer edges get 0.35 s. Rows at
    // 2.0 to 4.0 and 5.0 to 7.0 get 1.65 to 4.5 and 4.5 to 7.35. The rows must come in time order,
    // since only direct neighbours are looked at.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const double start = rows[i].start_time_seconds;
        const double end = rows[i].end_time_seconds;
        if (i == 0) {
            windows[i].lo = start - 0.35;
        } else {
            const double prev_end = rows[i - 1].end_time_seconds;
            const double mid = std::isfinite(start) && std::isfinite(prev_end) ? (prev_end + start) / 2.0 : prev_end;
            // A window starts no later than its row. When the previous row ends at 4.0 and this
            // one starts at 3.5, the midpoint is 3.75 but lo is 3.5, so tokens between the two
            // fall into both windows.
            windows[i].lo = std::fmin(start, mid);
        }
        double hi = end + 0.35;
        if (i + 1 < rows.size()) {
            const double next_start = rows[i + 1].start_time_seconds;
            hi = std::isfinite(end) && std::isfinite(next_start) ? (end + next_start) / 2.0 : end;
        }
        windows[i].hi = std::fmax(hi, start);
    }
    return windows;
}

std::vector<std::vector<TokenTiming>> assign_full_decode_candidates(std::span<const TokenTiming> decoded,
                                                                   std::span<const FullDecodeRowWindow> windows) {
    // Tokens by midpoint, so each window takes its tokens by a binary search instead of a pass
    // over the whole decode; they are handed out again in decode order.
    std::vector<std::pair<double, std::size_t>> by_mid;
    by_mid.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i)
        if (has_valid_times(decoded[i])) by_mid.emplace_back((decoded[i].start + decoded[i].end) / 2.0, i);
    std::sort(by_mid.begin(), by_mid.end());
    std::vector<std::vector<TokenTiming>> out(windows.size());
    std::vector<std::size_t> picked;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto [lo, hi] = windows[w];
        // A comparison with NaN would break the binary search, so such a row gets no candidates.
        if (std::isnan(lo) || std::isnan(hi)) continue;
        picked.clear();
        auto it = std::lower_bound(by_mid.begin(), by_mid.end(), lo,
                                   [](const std::pair<double, std::size_t>& e, double v) { return e.first < v; });
        // The upper edge is excluded, so a token exactly on the border of two windows goes to the
        // later row only.
        for (; it != by_mid.end() && it->first < hi; ++it) picked.push_back(it->second);
        std::sort(picked.begin(), picked.end());
        out[w].reserve(picked.size());
        // Copied, not moved, because a token may belong to the windows of two overlapping rows.
        for (std::size_t i : picked) out[w].push_back(decoded[i]);
    }
    return out;
}

namespace {

using HandoverCandidates = std::vector<TokenTiming>;

// A negative speaker index is not yet decided and fits any speaker. The audio source must be the
// same.
bool handover_compatible(const db::TranscriptSegment& a, const db::TranscriptSegment& b) {
    return a.audio_source == b.audio_source &&
           (a.speaker_index == b.speaker_index || a.speaker_index < 0 || b.speaker_index < 0);
}

double handover_gap(const db::TranscriptSegment& a, const db::TranscriptSegment& b) {
    return b.start_time_seconds - a.end_time_seconds;
}

// The last (or first) sentence-final candidate among all but the last.
std::optional<std::size_t> handover_last_terminal(const HandoverCandidates& c) {
    // The last token is left out because nothing could follow it. Counting with i - 2 keeps the
    // unsigned index from wrapping for lists of one token or none.
    for (std::size_t i = c.size(); i >= 2; --i)
        if (ends_with_terminal_mark(c[i - 2].text)) return i - 2;
    return std::nullopt;
}

std::optional<std::size_t> handover_first_terminal(const HandoverCandidates& c) {
    for (std::size_t i = 0; i + 1 < c.size(); ++i)
        if (ends_with_terminal_mark(c[i].text)) return i;
    return std::nullopt;
}

// The next row's first six content words run together.
std::string handover_h6(const db::TranscriptSegment& row) {
    auto words = text_words(row.text);
    if (words.size() > 6) words.resize(6);
    return reconcile_join(words);
}

void handover_move_suffix_to_next(HandoverCandidates& current, HandoverCandidates& next, std::size_t from) {
    // The tokens are moved out before the list is cut, and they go in front of the next row's
    // candidates to stay in time order.
    HandoverCandidates moved(std::make_move_iterator(current.begin() + static_cast<std::ptrdiff_t>(from)),
                     std::make_move_iterator(current.end()));
    current.resize(from);
    prepend_tokens(next, std::move(moved));
}

void handover_move_prefix_to_previous(HandoverCandidates& current, HandoverCandidates& previous, std::size_t through) {
    // `through` is included: the sentence mark goes along with the words it closes.
    const auto end = current.begin() + static_cast<std::ptrdiff_t>(through + 1);
    previous.insert(previous.end(), std::make_move_iterator(current.begin()), std::make_move_iterator(end));
    current.erase(current.begin(), end);
}

// Suffix starts from n - 1 down to max(n - 8, t + 1).
template <class Fn>
void handover_each_suffix_start(std::size_t n, std::size_t t, Fn&& fn) {
    // Shortest suffix first, at most eight tokens, and wholly after the sentence end at t. With n
    // = 12 and t = 6 the starts are 11 down to 7. Since lowest is at least 1, s does not wrap
    // below zero.
    const std::size_t lowest = std::max(n >= 8 ? n - 8 : 0, t + 1);
    for (std::size_t s = n - 1; s >= lowest && s < n; --s)
        if (fn(s)) return;
}

// A: one to three words after the row's last sentence end open the next row's sentence.
void handover_spill_after_sentence_end(HandoverCandidates& cur, HandoverCandidates& next) {
    if (cur.size() < 2) return;
    auto t = handover_last_terminal(cur);
    if (!t) return;
    const std::size_t content = reconcile_content_token_count(std::span(cur).subspan(*t + 1));
    if (content >= 1 && content <= 3) handover_move_suffix_to_next(cur, next, *t + 1);
}

// B: the row ends with the first words of the next row's text, which the next row's candidates
// continue.
void handover_head_of_next_row(HandoverCandidates& cur, HandoverCandidates& next, const db::TranscriptSegment& next_row) {
    if (text_words(next_row.text).size() < 3) return;
    const std::string h6 = handover_h6(next_row);
    const std::string ntn = normalized_tokens_text(next);
    // Short openings match too easily, and without candidates in the next row nothing could
    // confirm that it goes on from here.
    if (h6.size() < 8 || ntn.empty()) return;
    const std::size_t n = cur.size();
    for (std::size_t len = 1; len <= std::min<std::size_t>(8, n); ++len) {
        const auto suffix = std::span(cur).last(len);
        const std::size_t words = alphanumeric_words_per_token(suffix);
        if (words < 1 || words > 5) continue;
        const std::string st = normalized_tokens_text(suffix);
        // The suffix must be a true beginning of the next row's opening, with something left for
        // the next row's candidates to continue.
        if (st.size() < 2 || st.size() >= h6.size() || !h6.starts_with(st)) continue;
        const std::string_view rest = std::string_view(h6).substr(st.size());
        // The next row's candidates must go on where the suffix stops, by three or more characters
        // or to the end of the opening. For "Let us begin the meeting", a row ending in "Let us"
        // gives both tokens away when the next candidates start with "begin the".
        const std::size_t cp = common_prefix_char_count(ntn, rest);
        if (cp <= 2 && cp != utf8_length(rest)) continue;
        if (utf8_length(st) + cp < 8) continue;
        handover_move_suffix_to_next(cur, next, n - len);
        return;
    }
}

// C: a capitalised new sentence after the row's last sentence end that the next row's text
// opens with.
void handover_new_sentence_spill(HandoverCandidates& cur, HandoverCandidates& next, const db::TranscriptSegment& next_row) {
    const std::size_t n = cur.size();
    if (n < 2) return;
    auto t = handover_last_terminal(cur);
    if (!t) return;
    const std::string h6 = handover_h6(next_row);
    const std::string ntn = normalized_tokens_text(next);
    if (h6.size() < 8 || ntn.empty()) return;
    handover_each_suffix_start(n, *t, [&](std::size_t s) {
        const auto suffix = std::span(cur).subspan(s);
        const std::size_t words = alphanumeric_words_per_token(suffix);
        if (words < 1 || words > 5) return false;
        const auto first = std::find_if(suffix.begin(), suffix.end(), [](const TokenTiming& x) { return has_content(x); });
        if (!first_letter_is_capital(first->text)) return false;
        const std::string st = normalized_tokens_text(suffix);
        // The suffix should be a short lead-in, not a copy of the opening. One that shares eight
        // or more characters with it is left to the next pass, which deletes copies.
        if (st.empty() || st.size() > 16 || common_prefix_char_count(st, h6) > 7) return false;
        const std::string joined = st + ntn;
        // Together the suffix and the next candidates must hold the opening 1 to 16 bytes in. "So
        // now we can" before "Let us begin now" gives it at offset 10, so the four words move to
        // the next row.
        if (joined.starts_with(h6) || !reconcile_occurs_within(joined, h6, 1, 16)) return false;
        handover_move_suffix_to_next(cur, next, s);
        return true;
    });
}

// D: the row ends with a copy of the words the next row's text and candidates open with; the
// copy goes.
void handover_duplicated_spill(HandoverCandidates& cur, const HandoverCandidates& next, const db::TranscriptSegment& next_row) {
    const std::string h6 = handover_h6(next_row);
    const std::string ntn = normalized_tokens_text(next);
    const std::size_t n = cur.size();
    if (h6.size() < 8 || ntn.size() < 8 || n < 2) return;
    auto t = handover_last_terminal(cur);
    if (!t) return;
    handover_each_suffix_start(n, *t, [&](std::size_t s) {
        const auto suffix = std::span(cur).subspan(s);
        const std::size_t words = alphanumeric_words_per_token(suffix);
        if (words < 1 || words > 5) return false;
        const std::string st = normalized_tokens_text(suffix);
        if (st.size() < 8) return false;
        const std::size_t a = common_prefix_char_count(st, h6);
        const std::size_t b = common_prefix_char_count(st, ntn);
        // The copy must agree with both the next row's text and its candidates over 70 % of the
        // shortest of the three, and over at least eight characters: 14 for a shortest length of
        // 20, 8 for one of 10.
        const std::size_t m = std::min({utf8_length(st), utf8_length(h6), utf8_length(ntn)});
        const auto need = std::max<std::size_t>(static_cast<std::size_t>(std::ceil(0.7 * static_cast<double>(m))), 8);
        if (a < need || b < need) return false;
        // Deleted and not handed over, because the next row's candidates already hold these words.
        cur.resize(s);
        return true;
    });
}

// E: the row's candidates open with the end of the previous row's sentence, then the row's own
// first word.
void handover_sentence_tail_at_row_start(HandoverCandidates& cur, HandoverCandidates& prev, const db::TranscriptSegment& row) {
    if (cur.size() < 3) return;
    auto p = handover_first_terminal(cur);
    if (!p) return;
    const std::size_t head = reconcile_content_token_count(std::span(cur).first(*p + 1));
    const auto after = std::span(cur).subspan(*p + 1);
    // At most three content tokens may go back to the previous row, and at least two must stay.
    if (head < 1 || head > 3 || reconcile_content_token_count(after) < 2) return;
    auto own = first_content_word(row.text);
    const auto first = std::find_if(after.begin(), after.end(), [](const TokenTiming& x) { return has_content(x); });
    // The row's stored first word right after the sentence end shows that what stands before it is
    // not the row's own.
    if (!own || first_content_word(first->text) != own) return;
    handover_move_prefix_to_previous(cur, prev, *p);
}

// F: after a pause of 1 to 12 s, the row's candidates open with a short sentence end that the
// decode heard before the row's own first words.
void handover_sentence_tail_after_pause(HandoverCandidates& cur, HandoverCandidates& prev, const db::TranscriptSegment& prev_row,
                                        const db::TranscriptSegment& row) {
    const double gap = handover_gap(prev_row, row);
    // The previous row must have finished its sentence, so the words that move are a further short
    // one spoken in the pause.
    if (!std::isfinite(gap) || gap < 1.0 || gap > 12.0 || !ends_with_terminal_mark(prev_row.text) || cur.size() < 3) return;
    auto p = handover_first_terminal(cur);
    if (!p) return;
    const std::size_t head = alphanumeric_words_per_token(std::span(cur).first(*p + 1));
    const auto after = std::span(cur).subspan(*p + 1);
    if (head < 1 || head > 4 || alphanumeric_words_per_token(after) < 2) return;
    // The sentence must be over by the time the row starts, with 0.35 s of slack, and further down
    // it may begin at most 0.15 s before the previous row ends. The negated form refuses a NaN.
    if (!(token_reach(cur[*p]) <= row.start_time_seconds + 0.35)) return;
    const double lead = cur.front().start - prev_row.end_time_seconds;
    if (!std::isfinite(lead) || lead < -0.15) return;
    auto anchor = leading_content_anchor(row.text);
    if (!anchor || anchor->size() < 3) return;
    const std::string rt = normalized_tokens_text(after);
    // What stays must still open with the row's own first words, with at most 16 bytes in front of
    // them.
    if (!rt.starts_with(*anchor) && !reconcile_occurs_within(rt, *anchor, 0, 16)) return;
    handover_move_prefix_to_previous(cur, prev, *p);
}

}  // namespace

void hand_over_full_decode_candidates(std::span<const db::TranscriptSegment> rows,
                                      std::vector<std::vector<TokenTiming>>& candidates) {
    if (rows.size() < 2 || candidates.size() != rows.size()) return;
    // Tells whether rows i and i + 1 may exchange tokens. With the limit on, a pause of more than
    // 0.5 s forbids it, while a gap that is not finite does not. The last pass runs without the
    // limit because it requires a pause of 1 to 12 s itself.
    const auto paired = [&](std::size_t i, bool gap_limit) {
        if (!handover_compatible(rows[i], rows[i + 1])) return false;
        const double gap = handover_gap(rows[i], rows[i + 1]);
        return !gap_limit || !(std::isfinite(gap) && gap > 0.5);
    };
    // Each pass goes over all rows before the next begins, so a later pass sees the lists as the
    // earlier ones left them. Copies are deleted only after the passes that move words forward.
    for (std::size_t i = 0; i + 1 < rows.size(); ++i)
        if (paired(i, true)) handover_spill_after_sentence_end(candidates[i], candidates[i + 1]);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i)
        if (paired(i, true)) handover_head_of_next_row(candidates[i], candidates[i + 1], rows[i + 1]);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i)
        if (paired(i, true)) handover_new_sentence_spill(candidates[i], candidates[i + 1], rows[i + 1]);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i)
        if (paired(i, true)) handover_duplicated_spill(candidates[i], candidates[i + 1], rows[i + 1]);
    // The two passes that send words back come last. One to three tokens after an earlier sentence
    // end are just what the first pass moves forward, so if it ran after these it could undo them.
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (paired(i - 1, true)) handover_sentence_tail_at_row_start(candidates[i], candidates[i - 1], rows[i]);
    for (std::size_t i = 1; i < rows.size(); ++i)
        if (paired(i - 1, false)) handover_sentence_tail_after_pause(candidates[i], candidates[i - 1], rows[i - 1], rows[i]);
}

std::vector<FullDecodeRowPatch> build_full_decode_row_patches_with_existing_tokens(
    std::span<const db::TranscriptSegment> rows, std::span<const Segment> segments, const StoredRowTokens& stored) {
    if (rows.empty()) return {};
    const auto decoded = full_decode_tokens(segments);
    if (decoded.empty()) return {};
    const auto windows = full_decode_row_windows(rows);
    auto candidates = assign_full_decode_candidates(decoded, windows);
    hand_over_full_decode_candidates(rows, candidates);

    // Pointers into the caller's rows, used only during this call. The ownership test sees the
    // rows as stored, not the patches built for earlier rows.
    std::vector<const db::TranscriptSegment*> refs;
    refs.reserve(rows.size());
    for (const auto& row : rows) refs.push_back(&row);
    std::vector<FullDecodeRowPatch> patches;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // A row without stored tokens leaves this empty, which skips the splice and the removal of
        // an extra opening sentence.
        std::optional<std::span<const TokenTiming>> own;
        if (auto it = stored.find(rows[i].id); it != stored.end()) own = it->second;
        const db::TranscriptSegment* next = i + 1 < rows.size() ? &rows[i + 1] : nullptr;
        // windows and candidates run parallel to rows, so one index serves all three. The list is
        // moved out here, which is allowed because later rows read only their own.
        auto patch = build_patch_for_row(rows[i], std::move(candidates[i]), own, windows[i].hi, next, refs);
        if (patch) patches.push_back(std::move(*patch));
    }
    return patches;
}

}  // namespace qv::transcription

/*
 * Cuts a long row of timed tokens into consecutive pieces near a length cap, and keeps the store
 * of sentence starts that helps to place the cuts. The bounding loop scans the row once into an
 * SrbRow, then walks the tokens with y as the first token of the open piece and w as its start
 * time, asking the split rules at each step. The finished pieces are merged and their borders
 * adjusted at the end. The store is a separate path: recording writes hints under the lock, and
 * collecting returns them as plain times, the form in which the bounding takes them.
 */
#include "session/system_row_bounds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/code_points.h"
#include "core/unicode.h"
#include "transcription/row_reconciliation/system_row_cleanup.h"
#include "transcription/token_text.h"
#include "transcription/token_timeline.h"
#include "transcription/utterance_tracker.h"

namespace qv::session {
namespace {

using Tokens = std::span<const TokenTiming>;
using transcription::token_end_or_start;
using transcription::spaced_start_is_ascii_lowercase;
using transcription::spaced_start_is_word_char;
using transcription::token_ends_sentence;

// A token of one word longer than this is a breath or a held sound decoded as that word.
constexpr double kSrbLongTokenS = 2.5;
// Its word is taken to start 0.45 s before the token's end, about one spoken word; the rest was
// the breath or held sound.
constexpr double kSrbLongTokenLeadS = 0.45;
// Hint recording: only confident sentence ends, a next sentence soon after and long enough.
// Lower bars would let an unsure sentence end, a far-off next start or a lone word after it
// mark a place where a later row is split with no new sentence beginning.
constexpr float kSrbHintMinProb = 0.7f;
constexpr double kSrbHintMaxLeadS = 4.0;
constexpr std::size_t kSrbHintMinWordsAfter = 3;

bool srb_soft(const TokenTiming& t) { return transcription::ends_with_one_of(t.text, ",:;"); }

double srb_eos(Tokens t, std::size_t k) { return token_end_or_start(t[k]); }
// k must be at least 1. Overlapping tokens give a negative gap, and a NaN time gives a NaN gap,
// which fails every "at least" test made on it.
double srb_gap(Tokens t, std::size_t k) { return t[k].start - srb_eos(t, k - 1); }
bool srb_in(double v, double lo, double hi) { return v >= lo && v <= hi; }

// One row as the rules read it, with what they ask many times worked out once: word counts of
// any token range in constant time, and for each hint the word-initial tokens nearest to it.
class SrbRow {
public:
    SrbRow(Tokens tokens, std::span<const double> hints) : t(tokens) {
        count_words();
        find_hint_neighbours(hints);
    }

    // Words of tokens a..b read as one text. The scan of the whole row counts the same words,
    // except that a word the range begins in the middle of counts once more.
    std::size_t words(std::size_t a, std::size_t b) const {
        b = std::min(b, t.size());
        if (a >= b) return 0;
        const std::size_t first = first_lexical_[a];
        // Example: for the tokens " hel" and "lo there" starts_ is 0, 1, 2. words(1, 2) gets 2 - 1
        // = 1 for "there" and adds 1 for "lo", which continues a word begun earlier, so the result
        // is 2, as if the second token were read alone.
        return starts_[b] - starts_[a] + (first < b && !opens_word_[first] ? 1 : 0);
    }

    bool has_hints() const { return !hints_.empty(); }

    // Some hint lies within reach of token j's start and no other word-initial token (token 0
    // never competes) is nearer to it.
    bool hint_owned(std::size_t j) const {
        // Example: with a hint at 10.0 and word starts at 9.9 and 10.05, the later token is 0.05
        // away and owns the hint, while the earlier one at 0.1 has a nearer rival. On a tie both
        // own it, since a rival must be nearer by more than the 1e-6 margin.
        for (const auto& h : hints_) {
            const double d = std::abs(t[j].start - h.time);
            if (!(d <= kHintReachS)) continue;
            // A token must not be its own rival, so the nearest token is measured against the
            // second nearest and any other token against the nearest.
            const double rival = h.nearest == j ? h.second : h.best;
            if (!(rival + 1e-6 < d)) return true;
        }
        return false;
    }

    double effective_start(std::size_t k) const {
        const double start = t[k].start;
        const double eos = srb_eos(t, k);
        const double length = eos - start;
        // Example: a one-word token from 10.0 to 13.0 counts as starting at 12.55. Without this
        // the held sound would use up most of the cap before the piece has any speech in it. A
        // token with an unusable end has length 0 here and keeps its own start.
        if (std::isfinite(length) && length > kSrbLongTokenS && words(k, k + 1) == 1) {
            const double lead = eos - kSrbLongTokenLeadS;
            if (std::isfinite(lead) && lead > start) return lead;
        }
        return start;
    }

    // Only a view: the caller's tokens must outlive the row. The hints are copied, so their span
    // may go once the constructor returns.
    Tokens t;

private:
    // Two distances are enough to answer for any token: whichever one asks, at least one of the
    // two belongs to somebody else.
    struct HintNeighbours {
        double time = 0.0;
        double best = kInf;          // distance of the nearest word-initial token
        std::size_t nearest = 0;     // that token (0: none)
        double second = kInf;        // distance of the next nearest
    };
    static constexpr double kInf = std::numeric_limits<double>::infinity();

    // The word count rule of the utterance tracker, token by token over the whole row.
    void count_words() {
        const std::size_t n = t.size();
        starts_.assign(n + 1, 0);
        opens_word_.assign(n, false);
        first_lexical_.assign(n + 1, n);
        bool in_word = false;
        std::size_t count = 0;
        for (std::size_t k = 0; k < n; ++k) {
            // Taken before token k is read, so a word spread over several tokens is counted at the
            // token where it begins.
            starts_[k] = count;
            bool seen = false;
            const std::string_view text = t[k].text;
            for (std::size_t i = 0; i < text.size();) {
                char32_t c = 0;
                i += code_point_at(text, i, c);
                if (is_unicode_alphanumeric(c)) {
                    if (!seen) opens_word_[k] = !in_word;
                    seen = true;
                    if (!in_word) ++count;
                    in_word = true;
                } else if (c != U'\'' && c != U'\u2019') {
                    // An apostrophe neither ends nor begins a word, so " don" followed by "'t"
                    // stays one word. in_word carries over between tokens; only another character,
                    // such as a space or a comma, ends the word.
                    in_word = false;
                }
            }
            if (seen) first_lexical_[k] = k;
        }
        starts_[n] = count;
        // Filled from the back, so each token without a letter or digit takes the answer of the
        // token after it. The extra entry at n holds n, meaning none, and keeps the k + 1 lookup
        // in range.
        for (std::size_t k = n; k-- > 0;)
            if (first_lexical_[k] == n) first_lexical_[k] = first_lexical_[k + 1];
    }

    void find_hint_neighbours(std::span<const double> hints) {
        if (hints.empty()) return;
        std::vector<std::size_t> rivals;
        // Starts at 1 because no cut can fall before the first token, so that token must not take
        // a hint away from a later one.
        for (std::size_t k = 1; k < t.size(); ++k)
            if (std::isfinite(t[k].start) && spaced_start_is_word_char(t[k].text)) rivals.push_back(k);
        for (double h : hints) {
            // Unusable hints are dropped here, so has_hints() is false when none of them was
            // finite.
            if (!std::isfinite(h)) continue;
            HintNeighbours near{.time = h};
            for (std::size_t k : rivals) {
                const double d = std::abs(t[k].start - h);
                if (d < near.best) {
                    near.second = near.best;
                    near.best = d;
                    near.nearest = k;
                } else if (d < near.second) {
                    near.second = d;
                }
            }
            hints_.push_back(near);
        }
    }

    std::vector<std::size_t> starts_;         // words begun in tokens [0, k) of the whole text
    std::vector<bool> opens_word_;            // the token's first letter or digit begins a word
    std::vector<std::size_t> first_lexical_;  // first token at or after k with a letter or digit
    std::vector<HintNeighbours> hints_;
};

// The first sentence end settles the answer, found or not; later ones are not tried. The length
// runs from the first token that holds a word and has a finite start, so leading punctuation does
// not count. Example: three words from 1.0 to a full stop at 1.9 last 0.9 s and are found, while a
// single "Yes." is not.
ShortTerminalUnit srb_short_terminal_unit(const SrbRow& row, std::size_t first, std::size_t end) {
    const Tokens tokens = row.t;
    if (first >= end || end > tokens.size()) return {};
    std::optional<double> lexical_start;
    for (std::size_t i = first; i < end; ++i) {
        const TokenTiming& t = tokens[i];
        if (!lexical_start && std::isfinite(t.start) && row.words(i, i + 1) > 0) lexical_start = t.start;
        if (!token_ends_sentence(t)) continue;
        const std::size_t words = row.words(first, i + 1);
        bool found = words >= 2 && words <= 6 && lexical_start;
        if (found) {
            const double length = srb_eos(tokens, i) - *lexical_start;
            found = length >= 0.35 && length <= 2.75;
        }
        return {found, i + 1};
    }
    return {false, end};
}

// Token 0 and the end of the row are no split, because a cut there would leave one side empty.
bool srb_clean_split(Tokens t, std::size_t j) {
    if (j == 0 || j >= t.size()) return false;
    if (token_ends_sentence(t[j - 1])) return true;
    return transcription::spaced_start_is_ascii_capital_or_digit(t[j].text);
}

bool srb_hint_split(const SrbRow& row, std::size_t from, std::size_t j) {
    const Tokens t = row.t;
    const std::size_t n = t.size();
    if (!row.has_hints() || j >= n || from >= j) return false;
    if (!std::isfinite(t[j].start) || !spaced_start_is_word_char(t[j].text)) return false;
    // The words after j are counted to the end of the whole row, not to the next cut, so this does
    // not promise that the next piece will hold 5 words.
    if (row.words(from, j) < 5 || row.words(j, n) < 5) return false;
    // A hint alone may not tear a fragment from its sentence. If the last sentence end is followed
    // by 3 words in 1.2 s and then j without a pause, the cut is refused. A sentence end just
    // before j or a gap of 0.32 s makes this check needless.
    if (!token_ends_sentence(t[j - 1]) && srb_gap(t, j) < 0.32) {
        // Only the nearest sentence end counts: a short fragment after it stays with it.
        for (std::size_t u = j - 1; u-- > from;) {
            if (!token_ends_sentence(t[u])) continue;
            const std::size_t words = row.words(u + 1, j);
            const double reach = srb_eos(t, j - 1) - t[u + 1].start;
            if (words >= 1 && words <= 4 && std::isfinite(reach) && reach >= 0.0 && reach <= 2.0) return false;
            break;
        }
    }
    return row.hint_owned(j);
}

// Lets the bounding loop put off a poor cut. It looks from token j onward, and k is the place of a
// possible cut, so token k - 1 is the last one before it. With a cap of 10 s and a piece starting
// at 0, the search gives up once a token ends after 16 s, or more than 2.5 s after the end of j.
bool srb_near_future_anchor(const SrbRow& row, std::size_t from, std::size_t j, double cap) {
    const Tokens t = row.t;
    const std::size_t n = t.size();
    if (j >= n || from >= j) return false;
    const double a = row.effective_start(from);
    const double e = srb_eos(t, j);
    if (!std::isfinite(a) || !std::isfinite(e) || !std::isfinite(cap) || !(cap > 0.0)) return false;
    for (std::size_t k = j + 1; k <= n; ++k) {
        if (srb_hint_split(row, from, k)) return true;
        if (!std::isfinite(t[k - 1].start)) return false;
        const double h = srb_eos(t, k - 1);
        if (h > a + 1.6 * cap || h - e > 2.5) return false;
        if (token_ends_sentence(t[k - 1])) {
            // A sentence that ends with the row counts as an anchor too: waiting then leaves the
            // rest of the row in one piece.
            if (k == n || srb_clean_split(t, k)) return true;
        } else if (srb_soft(t[k - 1]) && k < n && srb_gap(t, k) >= 0.1) {
            if (srb_clean_split(t, k)) return true;
        } else if (k < n && srb_gap(t, k) >= 0.32) {
            if (srb_clean_split(t, k)) return true;
        }
    }
    return false;
}

// Only the end of the previous range is moved, so the ranges must be consecutive and in order. A
// first range with one word or none has nothing before it to join and stays.
std::vector<TokenRange> srb_merge_tails(const SrbRow& row, std::span<const TokenRange> ranges) {
    std::vector<TokenRange> out;
    out.reserve(ranges.size());
    for (const TokenRange& r : ranges) {
        if (!out.empty() && row.words(r.first, r.second) <= 1) out.back().second = r.second;
        else out.push_back(r);
    }
    return out;
}

// Cut-position search once the cap is reached at j: the clean split nearest the cap among
// sentence ends, then clause ends, then pauses.
std::optional<std::size_t> srb_cap_cut(Tokens t, std::size_t y, std::size_t j, double w, double cap) {
    // n - 1 relies on the row having tokens; the bounding loop runs only with two or more.
    const std::size_t n = t.size();
    const std::size_t hi = std::min(n - 1, j);
    if (y >= n - 1 || y + 1 > hi) return std::nullopt;
    // The kind of boundary outranks distance: with a cap of 10 s, a sentence end at 5.0 s wins
    // over a comma at 9.8 s. Distance decides only within one pass, and on a tie the earlier cut
    // stays.
    for (int pass = 0; pass < 3; ++pass) {
        std::optional<std::size_t> best;
        double best_distance = 0.0;
        for (std::size_t c = y + 1; c <= hi; ++c) {
            const double e = srb_eos(t, c - 1) - w;
            // Pieces shorter than 0.45 of the cap are not worth a cut here: with a cap of 10 s
            // nothing before 4.5 s qualifies. The negated comparison also rejects a NaN time.
            if (!srb_clean_split(t, c) || !(e >= 0.45 * cap)) continue;
            const bool fits = pass == 0   ? token_ends_sentence(t[c - 1])
                              : pass == 1 ? srb_soft(t[c - 1]) && srb_gap(t, c) >= 0.1
                                          : srb_gap(t, c) >= 0.35;
            if (!fits) continue;
            // Absolute, because j may already lie beyond the cap when earlier cuts were put off,
            // so a candidate can fall on either side of it.
            const double distance = std::abs(cap - e);
            if (!best || distance < best_distance) {
                best = c;
                best_distance = distance;
            }
        }
        if (best) return best;
    }
    return std::nullopt;
}

// A natural place to cut before j while the row is over the cap.
bool srb_natural_split(const SrbRow& row, std::size_t y, std::size_t j, double w) {
    const Tokens t = row.t;
    const std::size_t n = t.size();
    const double d = srb_eos(t, j - 1) - w;
    if (!std::isfinite(d)) return false;
    const double g = srb_gap(t, j);
    const std::size_t wb = row.words(y, j);
    const std::size_t wa = row.words(j, n);

    // Two short sentences in quick succession, such as a question and its answer, may be parted
    // below the 1.2 s and word-count limits that follow, but only when token j owns a hint.
    // first.index == j makes sure the piece so far is exactly one sentence.
    if (d >= 0.7 && row.has_hints() && std::isfinite(t[j].start) && spaced_start_is_word_char(t[j].text) &&
        token_ends_sentence(t[j - 1]) && srb_in(g, -0.05, 0.35)) {
        const auto first = srb_short_terminal_unit(row, y, j);
        if (first.found && first.index == j && srb_short_terminal_unit(row, j, n).found && row.hint_owned(j))
            return true;
    }
    if (d < 1.2) return false;
    // From here the weaker the sign, the more words it needs on each side: 3 at a sentence end, 5
    // at a clause end, 6 at a bare pause.
    if (srb_hint_split(row, y, j)) return true;
    if (token_ends_sentence(t[j - 1]) && wa >= 3 && wb >= 3 && srb_clean_split(t, j)) return true;
    if (srb_soft(t[j - 1]) && wa >= 5 && wb >= 5 && g >= 0.1 && srb_clean_split(t, j)) return true;
    return wa >= 6 && wb >= 6 && g >= 0.32 && spaced_start_is_word_char(t[j].text);
}

// A cut that fell just before a lower-case word or after a comma without a pause moves to the
// end of that sentence when it ends within two words.
void srb_refine_boundary(const SrbRow& row, TokenRange& a, TokenRange& b) {
    const Tokens t = row.t;
    const std::size_t n = t.size();
    // These are copies, so m still names the old cut after a and b are changed.
    const auto [s0, m] = a;
    const auto [s1, e1] = b;
    if (!(s0 < m && s1 < e1 && e1 <= n && m < n && e1 > m)) return;
    if (token_ends_sentence(t[m - 1])) return;
    const std::size_t before = row.words(s0, m);
    if (before < 4 || !spaced_start_is_word_char(t[m].text) || !std::isfinite(t[m].start)) return;
    const double gap = srb_gap(t, m);
    if (!std::isfinite(gap) || gap < -0.05) return;
    // After a comma, 4 words before the cut are enough, but a gap over 0.18 s is taken as a real
    // clause break and left alone. Without a comma it takes 5 words before the cut and a
    // lower-case word after it.
    if (srb_soft(t[m - 1])) {
        if (gap > 0.18) return;
    } else if (before == 4 || gap > 1.75 || !spaced_start_is_ascii_lowercase(t[m].text)) {
        return;
    }
    // Example: "... we should leave | right now. Then he called" becomes "... we should leave
    // right now. | Then he called". The cut stays where it was if the sentence runs past two words
    // or 0.85 s, or if fewer than 3 words would remain after it.
    for (std::size_t q = m;; ++q) {
        const std::size_t words = row.words(m, q + 1);
        if (words > 2) return;
        if (std::isfinite(t[q].start) && srb_eos(t, q) - t[m].start > 0.85) return;
        if (token_ends_sentence(t[q])) {
            if (q + 1 < e1 && words >= 1 && row.words(q + 1, e1) >= 3 && spaced_start_is_word_char(t[q + 1].text)) {
                a.second = q + 1;
                b.first = q + 1;
            }
            return;
        }
        if (q + 1 >= e1) return;
    }
}

}  // namespace




std::size_t lexical_words_in_token_range(std::span<const TokenTiming> tokens, std::size_t a, std::size_t b) {
    b = std::min(b, tokens.size());
    return a < b ? transcription::lexical_word_count(tokens.subspan(a, b - a)) : 0;
}

bool is_clean_system_row_split(std::span<const TokenTiming> tokens, std::size_t j) {
    return srb_clean_split(tokens, j);
}

// Scans all the tokens anew on each call, as the other wrappers here do. The bounding below keeps
// one SrbRow and calls the inner rules directly, so its loop does not repeat that scan for every
// token.
ShortTerminalUnit short_terminal_unit_end_index(std::span<const TokenTiming> tokens, std::size_t first,
                                                std::size_t end) {
    return srb_short_terminal_unit(SrbRow(tokens, {}), first, end);
}

bool is_system_row_boundary_hint_split(std::span<const TokenTiming> tokens, std::size_t from, std::size_t j,
                                       std::span<const double> hint_times) {
    return srb_hint_split(SrbRow(tokens, hint_times), from, j);
}

bool has_near_future_system_row_anchor(std::span<const TokenTiming> tokens, std::size_t from, std::size_t j,
                                       std::span<const double> hint_times, double cap) {
    return srb_near_future_anchor(SrbRow(tokens, hint_times), from, j, cap);
}

std::vector<TokenRange> merge_short_system_row_tail_ranges(std::span<const TokenTiming> tokens,
                                                           std::span<const TokenRange> ranges) {
    return srb_merge_tails(SrbRow(tokens, {}), ranges);
}

std::vector<TokenRange> bounded_system_token_ranges_with_hints(std::span<const TokenTiming> tokens,
                                                               std::span<const double> hint_times, double cap) {
    const std::size_t n = tokens.size();
    // With fewer than two tokens or an unusable cap there is nothing to cut. An empty row gives
    // the single empty range {0, 0}, so the result is never an empty list.
    if (n < 2 || !std::isfinite(cap) || !(cap > 0.0)) return {{0, n}};
    const SrbRow row(tokens, hint_times);
    const double duration = srb_eos(tokens, n - 1) - tokens[0].start;
    // When the duration is not finite the natural splits are off, but the cap steps in the loop
    // still apply.
    const bool over_cap = std::isfinite(duration) && duration > cap;

    std::vector<TokenRange> ranges;
    std::size_t y = 0;
    double w = row.effective_start(0);
    std::size_t j = 1;
    // The cut must be below n, because the start of the new piece is read from that token. y and w
    // have to change together, or later lengths would be measured from the old piece.
    auto close_at = [&](std::size_t cut) {
        ranges.emplace_back(y, cut);
        y = cut;
        w = row.effective_start(cut);
    };
    while (j < n) {
        if (over_cap && y < j && srb_natural_split(row, y, j, w)) {
            close_at(j);
            ++j;
            continue;
        }
        const double s_rel = tokens[j].start - w;
        const double e_rel = srb_eos(tokens, j) - w;
        // Both times must be under the cap. A NaN time fails the test and goes on to the cut
        // search, where it cannot qualify as a cut by itself.
        if (s_rel < cap && e_rel < cap) {
            ++j;
            continue;
        }
        std::optional<std::size_t> cut;
        if (auto c = srb_cap_cut(tokens, y, j, w, cap)) {
            // A sentence end is taken at once. A clause end or pause is taken only when nothing
            // better lies shortly ahead; otherwise j moves on and the search is repeated with more
            // candidates. Example: with a cap of 10 s, a comma at 9.2 s is passed over for a
            // sentence end at 11 s.
            if (token_ends_sentence(tokens[*c - 1]) || !srb_near_future_anchor(row, y, j, cap)) cut = *c;
        } else {
            double reach = e_rel;
            if (std::isnan(reach) || s_rel > reach) reach = s_rel;
            // No acceptable boundary at all: from 1.25 caps on, 12.5 s for a cap of 10 s, the
            // start of any word will do, provided 3 words stand on each side and no anchor is
            // near.
            if (reach >= 1.25 * cap && y < j && row.words(y, j) >= 3 && row.words(j, n) >= 3 &&
                (srb_clean_split(tokens, j) || spaced_start_is_word_char(tokens[j].text)) &&
                !srb_near_future_anchor(row, y, j, cap))
                cut = j;
        }
        if (!cut) {
            ++j;
            continue;
        }
        const std::size_t at = std::min(*cut > y ? *cut : y + 1, n);
        if (at >= n) break;
        close_at(at);
        // The cut may lie well before j. j does not go back, but it must end up past the new y so
        // that the open piece holds at least one token.
        j = std::max(j, at + 1);
    }
    // Every cut lies below n, so this last range is not empty and the ranges cover the whole row.
    ranges.emplace_back(y, n);

    ranges = srb_merge_tails(row, ranges);
    if (ranges.size() < 2) return ranges;
    // Goes from left to right, so when a cut moves, the next pair already sees the new start of
    // its first piece.
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) srb_refine_boundary(row, ranges[i], ranges[i + 1]);
    std::erase_if(ranges, [](const TokenRange& r) { return r.first >= r.second; });
    return srb_merge_tails(row, ranges);
}

std::vector<double> collect_system_row_boundary_hint_times(const SystemRowBoundaryHints& store,
                                                           std::string_view session_id, double start, double end) {
    if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) return {};
    // Widened by the same reach that hint_owned uses, so a hint just outside the row can still
    // serve a token at its edge. A row from 20.0 to 32.0 takes hints from 19.65 to 32.35.
    const double lo = start - kHintReachS, hi = end + kHintReachS;
    return store.with([&](const std::deque<SystemRowBoundaryHint>& hints) {
        std::vector<double> out;
        for (const auto& h : hints)
            if (h.session_id == session_id && h.time >= lo && h.time <= hi) out.push_back(h.time);
        return out;
    });
}

void record_system_row_boundary_hints(SystemRowBoundaryHints& store, std::string_view session_id,
                                      std::span<const TokenTiming> tokens, double now) {
    const std::size_t n = tokens.size();
    if (n < 2) return;
    const SrbRow row(tokens, {});
    std::vector<std::pair<double, float>> found;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!token_ends_sentence(tokens[i]) || !(tokens[i].prob >= kSrbHintMinProb)) continue;
        std::optional<std::size_t> next;
        for (std::size_t k = i + 1; k < n && !next; ++k)
            if (spaced_start_is_word_char(tokens[k].text) && has_alphanumeric(tokens[k].text)) next = k;
        if (!next) continue;
        // The hint is placed at the start of the next word, not at the sentence end, since that is
        // the time a later split is matched against. Punctuation tokens in between are skipped.
        const TokenTiming& k = tokens[*next];
        if (!std::isfinite(k.start) || k.start - srb_eos(tokens, i) > kSrbHintMaxLeadS) continue;
        if (row.words(*next, n) < kSrbHintMinWordsAfter) continue;
        // A hint is only as sure as the weaker of its two tokens.
        found.emplace_back(k.start, std::min(tokens[i].prob, k.prob));
    }
    // Returns before the lock is taken, so a decode without a usable sentence start leaves the
    // store as it was, older hints included.
    if (found.empty()) return;
    store.with([&](std::deque<SystemRowBoundaryHint>& hints) {
        // With now at 400, hints before 220 go. If now is not finite, the age test is skipped and
        // only other sessions' hints are dropped.
        std::erase_if(hints, [&](const SystemRowBoundaryHint& h) {
            return h.session_id != session_id || (std::isfinite(now) && h.time < now - kHintRetentionS);
        });
        for (const auto& [time, confidence] : found) {
            // The session need not be compared, because the erase above left only this session's
            // hints. A match keeps its first time and at most gains confidence, so repeated
            // decodes of the same audio do not make a hint drift.
            auto same = std::find_if(hints.begin(), hints.end(), [&](const SystemRowBoundaryHint& h) {
                return std::abs(h.time - time) <= kHintMergeS;
            });
            if (same != hints.end()) same->confidence = std::max(same->confidence, confidence);
            else hints.push_back({std::string(session_id), time, confidence});
        }
    });
}

}  // namespace qv::session

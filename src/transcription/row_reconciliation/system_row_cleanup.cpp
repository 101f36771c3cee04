/*
 * Decides from token timings, decoder probabilities and nearby audio where a transcript row is
 * cut, joined to the row before it, trimmed or dropped. Audio comes as samples plus base, the time
 * of the first sample; frame statistics on both sides of a moment become a contrast, and the
 * overloads that take samples wrap it in a ContrastAt for the cut, trim and row-start rules. The
 * island tests compare loudness directly. Edge moves, merges and trims rebuild rows through
 * replace_segment_tokens, which changes nothing when it refuses. No state outlives a call, but the
 * splitting, edge-move and joining loops run left to right, and each accepted step changes what
 * the next one sees.
 */
#include "transcription/row_reconciliation/system_row_cleanup.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/code_points.h"
#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "transcription/splitter.h"
#include "audio/sample_math.h"
#include "transcription/token_text.h"

namespace qv::transcription {
namespace {

using Tokens = std::span<const TokenTiming>;

// The acoustic frame grid: 16 kHz audio, 25 ms frames every 10 ms.
constexpr double kLbcRate = 16000.0;
constexpr std::size_t kLbcFrame = 400;   // 25 ms
constexpr std::size_t kLbcHop = 160;     // 10 ms
// Stands for a time that does not exist. Comparisons with it are false, so the interval tests
// reject it without a check of their own.
constexpr double kLbcNaN = std::numeric_limits<double>::quiet_NaN();

// A word decoded above this counts as confident.
constexpr float kLbcConfidentProb = 0.82f;

// ---- Token terms ---------------------------------------------------------------------------

bool cleanup_lexical(const TokenTiming& t) { return has_alphanumeric(t.text); }

bool cleanup_comma_like(const TokenTiming& t) { return ends_with_one_of(t.text, ",:;"); }
// Ends a statement; a question never counts as one here.
bool cleanup_full_stop(const TokenTiming& t) { return ends_with_one_of(t.text, ".!"); }

// The recogniser's end is only trusted when it lies after the start.
double cleanup_end(const TokenTiming& t) { return std::isfinite(t.end) && t.end > t.start ? t.end : t.start; }

// NaN never lies within an interval.
bool cleanup_within(double v, double lo, double hi) { return v >= lo && v <= hi; }

// Words in tokens [a, b). An empty or reversed range gives 0; without that test b - a would wrap
// round to a huge unsigned length.
std::size_t cleanup_words(Tokens t, std::size_t a, std::size_t b) {
    return b > a ? lexical_word_count(t.subspan(a, b - a)) : 0;
}

std::optional<std::size_t> cleanup_first_lexical(Tokens t) {
    for (std::size_t i = 0; i < t.size(); ++i)
        if (cleanup_lexical(t[i])) return i;
    return std::nullopt;
}

std::optional<std::size_t> cleanup_last_lexical(Tokens t) {
    for (std::size_t i = t.size(); i > 0; --i)
        if (cleanup_lexical(t[i - 1])) return i - 1;
    return std::nullopt;
}

std::optional<std::size_t> cleanup_last_terminal(Tokens t) {
    for (std::size_t i = t.size(); i > 0; --i)
        if (token_ends_sentence(t[i - 1])) return i - 1;
    return std::nullopt;
}

// Unlike the last lexical token this may be a bare mark, so a row ending in a separate ',' yields
// that comma. Tokens of white space are passed over. The pointer refers to the caller's tokens and
// is null when nothing visible is left.
const TokenTiming* cleanup_last_visible(Tokens t) {
    for (std::size_t i = t.size(); i > 0; --i)
        if (!trim_unicode(t[i - 1].text).empty()) return &t[i - 1];
    return nullptr;
}

bool cleanup_any_terminal(Tokens t) { return std::any_of(t.begin(), t.end(), token_ends_sentence); }

// When no token is counted the defaults stay: min 1 and mean 0. An empty stretch therefore looks
// certain by min and worthless by mean, so a caller has to know which of the two it tests.
struct LbcProbs {
    float min = 1.0f;
    float mean = 0.0f;
};

// With lexical_only false, bare punctuation counts too, so a doubtful full stop can pull down the
// figures of a well decoded word. Tokens at 0.9 and 0.5 give min 0.5 and mean 0.7.
LbcProbs cleanup_probs(Tokens t, bool lexical_only) {
    LbcProbs p;
    float sum = 0.0f;
    std::size_t count = 0;
    for (const auto& tok : t) {
        if (lexical_only && !cleanup_lexical(tok)) continue;
        p.min = std::min(p.min, tok.prob);
        sum += tok.prob;
        ++count;
    }
    if (count > 0) p.mean = sum / static_cast<float>(count);
    return p;
}

// Span from the first lexical token's start to the last one's effective end; NaN without one.
double cleanup_lexical_span(Tokens t) {
    auto f = cleanup_first_lexical(t), l = cleanup_last_lexical(t);
    return f && l ? cleanup_end(t[*l]) - t[*f].start : kLbcNaN;
}

std::size_t cleanup_lexical_count(Tokens t) {
    return static_cast<std::size_t>(std::count_if(t.begin(), t.end(), cleanup_lexical));
}

// Takes one measurement whole, by max, and keeps a on a tie. Hits are never mixed between the two:
// max 2.0 with one hit wins over max 1.9 with three, and the caller's hit limit then sees one.
BoundaryContrast cleanup_stronger(BoundaryContrast a, BoundaryContrast b) { return b.max > a.max ? b : a; }

// A finished short sentence on each side: two people trading quick lines.
bool cleanup_short_exchange(Tokens first, Tokens second) {
    // The first side is read to its last sentence end, the second only to its first, so words
    // after the second side's opening sentence do not spoil the match. A two-word sentence
    // answered by five or six words does not count as an exchange; three words answered by five
    // do.
    const UnitStats a = complete_short_terminal_unit_stats(first, false);
    const UnitStats b = complete_short_terminal_unit_stats(second, true);
    return a.complete && b.complete && (a.words > 2 || b.words < 5);
}

// ---- Contrast ------------------------------------------------------------------------------

// Statistics of M consecutive frames from `x`. Neighbouring frames are summed side by side so
// their independent sums overlap in the pipeline; each frame still adds its own samples in
// order, so the figures are those of one frame at a time.
template <std::size_t M>
void cleanup_frame_group(const float* x, BoundaryFrameStats* out) {
    // The caller must provide 400 + (M - 1) * 160 readable samples from x, which is 880 for M = 4.
    // Sample 0 only seeds the squares, because crossings and deltas need a predecessor and so
    // start at sample 1.
    float squares[M], deltas[M] = {};
    unsigned crossings[M] = {};
    for (std::size_t f = 0; f < M; ++f) squares[f] = x[f * kLbcHop] * x[f * kLbcHop];
    for (std::size_t i = 1; i < kLbcFrame; ++i) {
        for (std::size_t f = 0; f < M; ++f) {
            const float* s = x + f * kLbcHop;
            squares[f] += s[i] * s[i];
            // NaN compares false, so it counts as negative.
            crossings[f] += (s[i] >= 0.0f) != (s[i - 1] >= 0.0f);
            deltas[f] += std::fabs(s[i] - s[i - 1]);
        }
    }
    const auto n = static_cast<float>(kLbcFrame);
    for (std::size_t f = 0; f < M; ++f)
        out[f] = {std::sqrt(squares[f] / n), static_cast<float>(crossings[f]) / n, deltas[f] / n};
}

void cleanup_frame_stats(const float* first, std::size_t count, BoundaryFrameStats* out) {
    // Four frames' independent sums interleave in the pipeline; bench/live_cleanup_bench.cpp times
    // the clean-up that rests on it, for any other width.
    constexpr std::size_t kGroup = 4;
    // Groups of four first, then the rest singly: 11 frames run as 4 + 4 + 1 + 1 + 1. The samples
    // must reach the end of the last frame and out must have room for count entries; neither is
    // checked here.
    std::size_t f = 0;
    for (; f + kGroup <= count; f += kGroup) cleanup_frame_group<kGroup>(first + f * kLbcHop, out + f);
    for (; f < count; ++f) cleanup_frame_group<1>(first + f * kLbcHop, out + f);
}

// v must not be empty, or the division gives NaN. The contrast below makes sure of two values on
// each side before it asks for a mean.
float cleanup_mean(std::span<const float> v) {
    float sum = 0.0f;
    for (float x : v) sum += x;
    return sum / static_cast<float>(v.size());
}

// Difference of the side means over the pooled spread; 0 when a side has fewer than 2 values.
float cleanup_feature_contrast(const std::vector<float>& before, const std::vector<float>& after) {
    // Sides {1, 1} and {3, 3} have a pooled mean of 2 and a spread of 1, so the contrast is 2. The
    // spread includes the step between the sides, so with equal counts the result cannot go above
    // 2 beyond rounding, however big the step; only uneven counts can give more. Keep this in mind
    // when changing a limit on max.
    if (before.size() < 2 || after.size() < 2) return 0.0f;
    std::vector<float> pool(before);
    pool.insert(pool.end(), after.begin(), after.end());
    const float n = static_cast<float>(pool.size());
    const float m = cleanup_mean(pool);
    float var = 0.0f;
    for (float x : pool) var += (x - m) * (x - m);
    // The floor keeps constant audio on both sides at a contrast of zero, not 0/0.
    const float sigma = std::max(std::sqrt(var / n), 0.0001f);
    return std::fabs(cleanup_mean(after) - cleanup_mean(before)) / sigma;
}

// Filters each feature separately, so the features of one side may rest on different numbers of
// frames. A NaN sample makes a frame's energy and delta NaN and removes them, while its crossing
// rate is still finite and stays.
template <class F>
std::vector<float> cleanup_finite_values(const std::vector<BoundaryFrameStats>& frames, F feature) {
    std::vector<float> out;
    out.reserve(frames.size());
    for (const auto& f : frames) {
        const float v = feature(f);
        if (std::isfinite(v)) out.push_back(v);
    }
    return out;
}

// ---- Cut tests -----------------------------------------------------------------------------

// The head tokens[s..k] lasts [min_s, max_s] and no long pause lies before k: the gap before k
// (NaN when a time is unusable), or none.
std::optional<double> cleanup_head_fits(Tokens t, std::size_t s, std::size_t k, double min_s, double max_s) {
    // Needs s < k < t.size(). The head's end is that of token k - 1, which may be a bare mark, so
    // a stop that is timed late lengthens the head and shortens the gap.
    const double head_start = t[s].start, head_end = cleanup_end(t[k - 1]);
    if (!std::isfinite(head_start) || !std::isfinite(head_end) || !(head_end > head_start)) return std::nullopt;
    if (!cleanup_within(head_end - head_start, min_s, max_s)) return std::nullopt;
    // Only a pause is limited here. A negative gap, where the times overlap, passes at any size,
    // and so does NaN when t[k] has no usable start. The caller must therefore tell an empty
    // result, which means no fit, from a gap that holds NaN.
    const double gap = t[k].start - head_end;
    if (std::isfinite(gap) && gap > 0.85) return std::nullopt;
    return gap;
}

// A sentence ends right before k.
bool cleanup_terminal_cut(Tokens t, std::size_t s, std::size_t k, const ContrastAt& contrast) {
    const Tokens head = t.subspan(s, k - s), tail = t.subspan(k);
    const std::size_t hw = lexical_word_count(head), tw = lexical_word_count(tail);
    const bool short_exchange = cleanup_short_exchange(head, tail);
    if (hw < 1 || (tw < 3 && !short_exchange)) return false;
    // A head of one or two words that opens in lower case is kept joined, since it reads as the
    // end of something said earlier rather than as a turn.
    if (hw <= 2) {
        const TokenTiming* first = first_lexical_token(head);
        if (first && spaced_start_is_ascii_lowercase(first->text)) return false;
    }
    if (!spaced_start_is_ascii_capital_or_digit(t[k].text) || !cleanup_head_fits(t, s, k, 0.35, 4.5)) return false;
    // The contrast is asked for last because it has to work through audio, while the tests above
    // read tokens alone. An exchange needs one feature but a higher max: a contrast of 1.40 with
    // two hits cuts after a longer sentence and not in an exchange, and 1.60 with one hit does the
    // opposite.
    const BoundaryContrast c = contrast(t[k].start);
    if (short_exchange) return c.max >= 1.55f && c.hits >= 1;
    return hw >= 3 && c.max >= 1.35f && c.hits >= 2;
}

// No punctuation at k: word shapes, timing and a stronger contrast must carry the cut.
bool cleanup_open_cut(Tokens t, std::size_t s, std::size_t k, const ContrastAt& contrast) {
    if (!spaced_start_is_word_char(t[k].text)) return false;
    const Tokens head = t.subspan(s, k - s), tail = t.subspan(k);
    const std::size_t hw = lexical_word_count(head), tw = lexical_word_count(tail);
    if (hw < 3 || tw < 3) return false;
    // Three words is the least either side may have. A cut that leaves just three gets a narrower
    // window for running on and cannot use the last, two-hit rule, so it has to be strong or pass
    // one of the shape tests.
    const bool marginal = hw == 3 || tw == 3;
    const auto fits = cleanup_head_fits(t, s, k, 0.7, 8.0);
    if (!fits) return false;
    const double gap = *fits;

    const bool lower = spaced_start_is_ascii_lowercase(t[k].text);
    const bool next_confident = t[k].prob > kLbcConfidentProb;
    // A well decoded lower-case word up to 0.9 s after a comma, colon or semicolon continues the
    // clause. This comes before the contrast tests, so no change in sound can cut there.
    if (lower && next_confident) {
        const TokenTiming* last = cleanup_last_visible(head);
        if (last && cleanup_comma_like(*last) && cleanup_within(t[k].start - cleanup_end(*last), -0.12, 0.9)) return false;
    }
    if (nonterminal_prefix_flows_to_terminal_unit(head, tail)) return false;

    // These tests bring their own contrast limits and accept outright. They stand before the rules
    // on confident words, which would otherwise refuse some of the cuts they find.
    if (punctuationless_pre_turn_token_boundary(t, s, k, contrast) ||
        punctuationless_compact_acoustic_island_start_boundary(t, s, k, contrast) ||
        punctuationless_compact_acoustic_island_exit_boundary(t, s, k, contrast))
        return true;

    const BoundaryContrast c = contrast(t[k].start);
    // Three features are compared, so three hits means that energy, crossing rate and
    // sample-to-sample change all moved.
    const bool strong = c.hits == 3 && c.max >= 1.5f;
    const bool both_confident = next_confident && t[k - 1].prob > kLbcConfidentProb;
    // A confident lower-case word right on the heels of the last one continues the sentence.
    if (lower && both_confident && cleanup_within(gap, -0.12, marginal ? 0.12 : 0.18)) return false;
    // Loose means that a pause or a doubtful word leaves room for a turn. When it is false both
    // words are confident, and a lower-case word with a gap from -0.12 to 0.12 has already been
    // refused above. What remains for the next line to accept is a lower-case word that overlaps
    // by more than 0.12 s or has no usable gap, and then only with a strong contrast.
    const bool loose = (std::isfinite(gap) && gap >= 0.12) || !both_confident;
    if (!loose) return strong && lower;
    // After a pause a confident capitalised word is most often the same speaker's next sentence.
    if (both_confident && gap >= 0.12 && spaced_start_is_ascii_capital(t[k].text)) return false;
    if (strong) return true;
    // The one way through with two features: max must reach 2.0 and both sides must have at least
    // four words.
    return !marginal && c.max >= 2.0f && c.hits >= 2;
}

bool cleanup_cut_accepts(Tokens t, std::size_t s, std::size_t k, const ContrastAt& contrast) {
    return token_ends_sentence(t[k - 1]) ? cleanup_terminal_cut(t, s, k, contrast) : cleanup_open_cut(t, s, k, contrast);
}

// ---- Edge moves ----------------------------------------------------------------------------

// An unpunctuated 1-2 word tail after the left row's last sentence.
std::optional<std::size_t> cleanup_tail_move_cut(Tokens left, Tokens right) {
    // Returns the index in left from which the tokens belong to right, or nothing. With left '
    // Yes', '.', ' I' and right ' think we should', the sentence ends at index 1, so the result is
    // 2 and ' I' may move if its timing and probabilities agree.
    const std::size_t n = left.size();
    if (n < 3 || right.empty()) return std::nullopt;
    std::optional<std::size_t> u;
    // The search starts one before the last token, so a sentence end found here leaves at least
    // one token as tail. If the last token itself ends a sentence, the tail contains a terminal
    // and the next test refuses it.
    for (std::size_t j = n - 1; j > 0; --j)
        if (token_ends_sentence(left[j - 1])) {
            u = j;
            break;
        }
    if (!u) return std::nullopt;
    const Tokens tail = left.subspan(*u);
    if (cleanup_any_terminal(tail)) return std::nullopt;
    const auto tf = cleanup_first_lexical(tail);
    if (!tf || !spaced_start_is_word_char(tail[*tf].text)) return std::nullopt;
    const std::size_t tw = lexical_word_count(tail);
    if (tw < 1 || tw > 2 || lexical_word_count(right) < 3 || cleanup_words(left, 0, *u) < 1) return std::nullopt;
    const double tail_end = cleanup_end(tail[*cleanup_last_lexical(tail)]);
    const double span = tail_end - tail[*tf].start;
    if (!std::isfinite(span) || !(span > 0.0) || span > 1.2) return std::nullopt;
    const auto rf = cleanup_first_lexical(right);
    if (!rf || !spaced_start_is_word_char(right[*rf].text)) return std::nullopt;
    const double gap = right[*rf].start - tail_end;
    if (!std::isfinite(gap)) return std::nullopt;
    // How far the right row may start before the tail ends, in proportion to the tail: a 0.5 s
    // tail allows 0.45 s, a 1.0 s tail is held at 0.55 s, and a very short one still gets 0.35 s.
    const double allowance = std::clamp(0.9 * span, 0.35, 0.55);
    const bool overlap_ok = gap < 0.0 && -gap <= allowance;
    const LbcProbs p = cleanup_probs(tail, false);
    // A tail decoded with confidence stays where it is, unless the rows overlap by at least 0.18 s
    // within the allowance. In that case the times contradict the row border more than the
    // probabilities support it.
    if (p.min > 0.65f && p.mean > 0.72f && !(overlap_ok && gap <= -0.18)) return std::nullopt;
    // Without an overlap inside the allowance, the tail moves only when the right row opens in
    // lower case almost directly after it.
    const bool runs_on = spaced_start_is_ascii_lowercase(right[*rf].text) && cleanup_within(gap, -0.12, 0.18);
    return runs_on || overlap_ok ? u : std::nullopt;
}

// The left row's last word, weaker than the words before it and touching the right row.
std::optional<std::size_t> cleanup_last_word_cut(Tokens left, Tokens right) {
    if (left.size() < 2 || right.empty()) return std::nullopt;
    const auto rf = cleanup_first_lexical(right);
    if (!rf || !spaced_start_is_word_char(right[*rf].text) || lexical_word_count(right) < 3) return std::nullopt;
    const auto ll = cleanup_last_lexical(left);
    if (!ll) return std::nullopt;
    // Walks back from the last lexical token to the one that opens its word, so a word decoded in
    // several pieces moves whole. Marks after the word go with it, because the moved part runs to
    // the end of the row.
    std::optional<std::size_t> k;
    for (std::size_t j = *ll + 1; j > 0; --j)
        if (spaced_start_is_word_char(left[j - 1].text)) {
            k = j - 1;
            break;
        }
    if (!k || *k < 1) return std::nullopt;
    const Tokens moved = left.subspan(*k);
    if (cleanup_any_terminal(moved) || lexical_word_count(moved) != 1 || cleanup_words(left, 0, *k) < 2) return std::nullopt;
    const auto mf = cleanup_first_lexical(moved);
    if (!mf || !spaced_start_is_word_char(moved[*mf].text)) return std::nullopt;
    const double moved_end = cleanup_end(moved[*cleanup_last_lexical(moved)]);
    const double span = moved_end - moved[*mf].start;
    if (!std::isfinite(span) || !(span > 0.0) || span > 0.65) return std::nullopt;
    if (!cleanup_within(right[*rf].start - moved_end, -0.25, 0.18)) return std::nullopt;
    const LbcProbs p = cleanup_probs(moved, false);
    if (p.min > 0.62f && p.mean > 0.8f) return std::nullopt;
    // The word must be weak compared with its own row. With a head mean of 0.85, a word at 0.70 is
    // 0.15 lower and moves, and one at 0.78 is only 0.07 lower and stays. A head below 0.7 is too
    // doubtful itself to serve as a measure.
    const float head_mean = cleanup_probs(left.subspan(0, *k), false).mean;
    return head_mean >= 0.7f && head_mean - p.mean >= 0.12f ? k : std::nullopt;
}

// Both rows rebuilt, or neither.
void cleanup_move_edge(Segment& left, Segment& right, std::size_t cut) {
    // Both new token lists are copied out before either row changes, because the iterator points
    // into left's tokens. Left is replaced first, so a refusal by right has to put the saved left
    // row back; otherwise the moved words would be in neither row. A cut of 0 leaves left empty,
    // is refused at once and changes nothing.
    const auto at = left.tokens.begin() + static_cast<std::ptrdiff_t>(cut);
    std::vector<TokenTiming> new_left(left.tokens.begin(), at);
    std::vector<TokenTiming> new_right(at, left.tokens.end());
    new_right.insert(new_right.end(), right.tokens.begin(), right.tokens.end());
    Segment old_left = left;
    const std::string right_before(take_utf8_chars(right.text, 70));
    if (!replace_segment_tokens(left, std::move(new_left))) return;
    if (!replace_segment_tokens(right, std::move(new_right))) {
        left = std::move(old_left);
        return;
    }
    log("[turn-stream] rehomed unstable internal tail seq={} next_seq={} left_before=\"{}\" right_before=\"{}\" "
        "left_after=\"{}\" right_after=\"{}\"",
        left.sequence_number, right.sequence_number, take_utf8_chars(old_left.text, 70), right_before,
        take_utf8_chars(left.text, 70), take_utf8_chars(right.text, 70));
}

// ---- Islands -------------------------------------------------------------------------------

// Timestamps the decoder barely believed in.
bool cleanup_weak_timestamp_support(Tokens t) {
    // Negative values count as 0. One lexical token at 0.08 or below is enough, whatever the
    // others have; otherwise the mean has to be 0.1 or lower. A stretch without lexical tokens is
    // not weak.
    float sum = 0.0f, min = 1.0f;
    std::size_t count = 0;
    for (const auto& tok : t) {
        if (!cleanup_lexical(tok)) continue;
        const float v = std::max(tok.ts_prob, 0.0f);
        sum += v;
        min = std::min(min, v);
        ++count;
    }
    return count > 0 && (sum / static_cast<float>(count) <= 0.1f || min <= 0.08f);
}

// Why a child may count as unsupported: it has no sentence end, it has few words spread over a
// long time, or it is a short sentence whose final mark is doubtful. The mode sets which end time
// is used, how long the child and the gap after it may be, and which audio test decides.
enum class LbcIslandMode { Unpunctuated, Sparse, WeakFinal };

// ---- Continuations -------------------------------------------------------------------------

// The previous row's closing mark goes when the next row continues its sentence: a bare mark
// token entirely, marks at the very end of a word (a word keeps its letters, so it stays).
void cleanup_drop_final_stop(std::vector<TokenTiming>& tokens) {
    if (tokens.empty() || !token_ends_sentence(tokens.back())) return;
    TokenTiming& last = tokens.back();
    if (!cleanup_lexical(last)) {
        tokens.pop_back();
        return;
    }
    while (!last.text.empty() && std::string_view(".!?").find(last.text.back()) != std::string_view::npos)
        last.text.pop_back();
}

}  // namespace

// ==== Boundary contrast =====================================================================

std::optional<float> audio_window_rms(std::span<const float> samples, double base, double start, double end) {
    // Measures the part of the window that lies inside the samples; base 10 and a window from 10.5
    // to 11.0 read samples 8000 to 16000. No result means bad times, a window outside the audio or
    // less than 160 samples (10 ms), which callers must not treat as silence.
    if (!std::isfinite(base) || !std::isfinite(start) || !std::isfinite(end)) return std::nullopt;
    if (end <= start || end - base <= 0.0) return std::nullopt;
    // The limits are applied while the values are still doubles, because converting a negative or
    // oversized double to an unsigned index is undefined.
    const double first = std::max(std::floor((start - base) * kLbcRate), 0.0);
    const double last = std::clamp(std::ceil((end - base) * kLbcRate), 0.0, static_cast<double>(samples.size()));
    if (last <= first || last - first < 160.0) return std::nullopt;
    const auto s = static_cast<std::size_t>(first), e = static_cast<std::size_t>(last);
    return static_cast<float>(audio::rms(samples.subspan(s, e - s)));
}

// Returns whole frames whose centres lie in [start, end], in time order. The windows are chosen by
// centre, so a frame can reach 12.5 ms beyond either end.
std::vector<BoundaryFrameStats> collect_frame_stats(std::span<const float> samples, double base, double start,
                                                    double end) {
    std::vector<BoundaryFrameStats> out;
    if (!(end > start) || !(end - base > 0.0) || samples.size() < kLbcFrame) return out;
    // Subtracting 200 samples turns a wanted centre into a frame start. The floor may land one
    // frame early and the loop below corrects it: for a start 1.0 s after base, (16000 - 200) /
    // 160 = 98.75 gives frame 98 with its centre at 0.9925 s, so the loop steps to frame 99 at
    // 1.0025 s.
    double k0 = std::floor(((start - base) * kLbcRate - 200.0) / static_cast<double>(kLbcHop));
    if (!(k0 > 0.0)) k0 = 0.0;
    // The size test above keeps this subtraction from wrapping. 1000 samples give (1000 - 400) /
    // 160 = 3, so frames 0 to 3 fit and the last one ends at sample 880.
    const std::size_t last_whole = (samples.size() - kLbcFrame) / kLbcHop;
    if (k0 > static_cast<double>(last_whole)) return out;
    const auto centre = [&](std::size_t k) {
        return base + static_cast<double>(k * kLbcHop + kLbcFrame / 2) / kLbcRate;
    };
    auto first = static_cast<std::size_t>(k0);
    while (first <= last_whole && centre(first) < start) ++first;
    std::size_t past = first;
    while (past <= last_whole && !(centre(past) > end)) ++past;
    out.resize(past - first);
    cleanup_frame_stats(samples.data() + first * kLbcHop, out.size(), out.data());
    return out;
}

// Compares the 0.12 s before and after a moment, about a dozen frames a side and fewer near the
// ends of the audio. When a side has under two frames the result is a default contrast, so a
// boundary at the very edge of the slice gives no evidence for a turn.
BoundaryContrast boundary_contrast_10ms(std::span<const float> samples, double base, double boundary) {
    if (samples.size() < kLbcFrame || !std::isfinite(base) || !std::isfinite(boundary)) return {};
    // 20 ms either side stay out: the frames there straddle the boundary itself.
    const auto before = collect_frame_stats(samples, base, boundary - 0.14, boundary - 0.02);
    const auto after = collect_frame_stats(samples, base, boundary + 0.02, boundary + 0.14);
    if (before.size() < 2 || after.size() < 2) return {};
    // The small addend keeps digital silence finite. The logarithm of 0 would be infinite and be
    // filtered out, and a step from silence to speech would then lose its energy feature.
    const auto log_energy = [](const BoundaryFrameStats& f) { return std::log(f.rms + 0.000001f); };
    const auto zcr = [](const BoundaryFrameStats& f) { return f.zero_crossing_rate; };
    const auto delta = [](const BoundaryFrameStats& f) { return f.mean_abs_delta; };
    const float contrasts[] = {
        cleanup_feature_contrast(cleanup_finite_values(before, log_energy), cleanup_finite_values(after, log_energy)),
        cleanup_feature_contrast(cleanup_finite_values(before, zcr), cleanup_finite_values(after, zcr)),
        cleanup_feature_contrast(cleanup_finite_values(before, delta), cleanup_finite_values(after, delta)),
    };
    // Hits counts the features at 1.0 or more, and max is the largest of them all. Contrasts of
    // 1.6, 0.9 and 1.2 give max 1.6 with 2 hits: enough to cut after a finished sentence of three
    // words, but not strong enough for the general rule between unpunctuated words.
    BoundaryContrast out;
    for (float c : contrasts) {
        if (c >= 1.0f) ++out.hits;
        out.max = std::max(out.max, c);
    }
    return out;
}

// The callable keeps a view of the samples, not a copy, so the audio must outlive it. Each call
// measures afresh, so asking for the same moment twice costs the work twice.
ContrastAt slice_contrast(std::span<const float> samples, double base) {
    return [samples, base](double at) { return boundary_contrast_10ms(samples, base, at); };
}

// 0.25 becomes 'Some(0.25)' and 1.0, which prints as '1', becomes 'Some(1.0)'. The search for 'e'
// and 'n' as well as the point keeps '.0' off exponents, 'inf' and 'nan'.
std::string format_optional_seconds(std::optional<double> seconds) {
    if (!seconds) return "None";
    std::string v = fmt::format("{}", *seconds);
    // Whole seconds still read as a float ("1.0").
    if (v.find_first_of(".en") == std::string::npos) v += ".0";
    return fmt::format("Some({})", v);
}

// Max to two places, then the hits: a contrast of 1.618 with two hits reads '1.62/2'.
std::string format_contrast(BoundaryContrast contrast) { return fmt::format("{:.2f}/{}", contrast.max, contrast.hits); }

// ==== Row-start and token-shape predicates ===================================================

const TokenTiming* first_lexical_token(std::span<const TokenTiming> tokens) {
    auto i = cleanup_first_lexical(tokens);
    return i ? &tokens[*i] : nullptr;
}

// Gives the last lexical token of the span, so the caller passes the tokens that lie before the
// place in question. The pointer refers to those tokens and must not be used after they are
// replaced.
const TokenTiming* previous_lexical_token(std::span<const TokenTiming> tokens) {
    auto i = cleanup_last_lexical(tokens);
    return i ? &tokens[*i] : nullptr;
}

// Tokens carry their own spaces, so plain joining is enough: ' hel', 'lo', ' there' gives 'hello
// there'. Only leading white space goes; tokens of nothing but white space give an empty text,
// which replace_segment_tokens refuses.
std::string reconstruct_text(std::span<const TokenTiming> tokens) {
    std::string out;
    for (const auto& t : tokens) out += t.text;
    out.erase(0, out.size() - trim_start_unicode(out).size());
    return out;
}

// Keeps tokens, text, times and confidence in step. Every refusal comes before the first write, so
// false means the segment is as it was, and the edge moves, trims and merges rely on that. The
// tokens come by value: a caller that moved them in does not get them back on failure.
bool replace_segment_tokens(Segment& segment, std::vector<TokenTiming> tokens) {
    if (tokens.empty()) return false;
    std::string text = reconstruct_text(tokens);
    if (text.empty()) return false;
    const double start = tokens.front().start, end = cleanup_end(tokens.back());
    if (!std::isfinite(start) || !std::isfinite(end) || end < start) return false;
    // The mean is taken here because the next line moves the tokens away. The text features are
    // filled last, when text and times already have their new values.
    segment.confidence = mean_token_prob(tokens);
    segment.tokens = std::move(tokens);
    segment.text = std::move(text);
    segment.start_time_seconds = start;
    segment.end_time_seconds = end;
    populate_segment_text_features(segment);
    return true;
}

// With first_unit_only the reading stops at the first sentence end; otherwise it runs through all
// tokens, counts words even after the last sentence end, and takes the end time from that last
// one. For ' I', ' agree.', ' Thanks' that is 2 words against 3. The word count is filled in even
// when the unit is not complete.
UnitStats complete_short_terminal_unit_stats(std::span<const TokenTiming> tokens, bool first_unit_only) {
    UnitStats stats;
    std::optional<double> start;
    double end = kLbcNaN;
    bool terminal = false;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto& t = tokens[i];
        if (cleanup_lexical(t)) {
            if (!start && std::isfinite(t.start)) start = t.start;
            stats.words += cleanup_words(tokens, i, i + 1);
        }
        if (token_ends_sentence(t)) {
            end = cleanup_end(t);
            terminal = true;
            if (first_unit_only) break;
        }
    }
    // Complete means a sentence end, 2 to 6 words and 0.35 to 2.75 s from the first usable lexical
    // start. The test for a start has to come before it is read.
    stats.complete = terminal && stats.words >= 2 && stats.words <= 6 && start && cleanup_within(end - *start, 0.35, 2.75);
    return stats;
}

// Looks at the first sentence only: if its times are unusable the answer is nothing, and later
// sentences are not tried. The mean covers lexical tokens, so the probability of a separate full
// stop has no part in it.
std::optional<UnitBounds> initial_terminal_unit_bounds(std::span<const TokenTiming> tokens) {
    std::optional<double> start;
    float probs = 0.0f;
    std::size_t count = 0;
    for (const auto& t : tokens) {
        if (cleanup_lexical(t)) {
            if (!start && std::isfinite(t.start)) start = t.start;
            probs += t.prob;
            ++count;
        }
        if (!token_ends_sentence(t)) continue;
        const double end = cleanup_end(t);
        if (!start || !(end > *start) || !std::isfinite(end) || count == 0) return std::nullopt;
        return UnitBounds{*start, end, probs / static_cast<float>(count)};
    }
    return std::nullopt;
}

// Recognises one sentence with the proposed cut in its middle, as in ' and then we' + ' took the
// train.': three words without a sentence end, then a lower-case word close behind and a sentence
// end after three more. When this holds, the cut between unpunctuated words is refused without
// looking at the audio.
bool nonterminal_prefix_flows_to_terminal_unit(std::span<const TokenTiming> prefix, std::span<const TokenTiming> rest) {
    if (prefix.empty() || rest.empty() || cleanup_any_terminal(prefix)) return false;
    const std::size_t pw = lexical_word_count(prefix);
    if (pw < 2 || pw > 6) return false;
    const auto pl = cleanup_last_lexical(prefix), rf = cleanup_first_lexical(rest);
    if (!pl || !rf || !spaced_start_is_ascii_lowercase(rest[*rf].text)) return false;
    if (!cleanup_within(rest[*rf].start - cleanup_end(prefix[*pl]), -0.08, 0.55)) return false;
    // The first sentence end of the rest is the one that counts. It must come within 3 to 12
    // words, and prefix and sentence together may last at most 8 s.
    std::optional<std::size_t> terminal;
    for (std::size_t i = 0; i < rest.size() && !terminal; ++i)
        if (token_ends_sentence(rest[i])) terminal = i;
    if (!terminal) return false;
    const std::size_t rw = cleanup_words(rest, 0, *terminal + 1);
    if (rw < 3 || rw > 12) return false;
    const double s = prefix[*cleanup_first_lexical(prefix)].start, e = cleanup_end(rest[*terminal]);
    return std::isfinite(s) && std::isfinite(e) && e > s && e - s <= 8.0;
}

// ==== Splits at acoustic turns ================================================================

std::optional<std::vector<Segment>> split_segment_on_internal_acoustic_turns(const Segment& segment,
                                                                             const ContrastAt& contrast) {
    const Tokens t = segment.tokens;
    if (t.size() < 4) return std::nullopt;
    std::vector<SplitPoint> points;
    // Start of the row being built. It moves to each accepted cut, so the next head is measured
    // from there while the tail still runs to the end of the segment: cuts at 5 and 9 give tokens
    // 0-4, 5-8 and 9 onwards. The test for the end of an island needs this, as it only applies
    // after an earlier cut.
    std::size_t s = 0;
    for (std::size_t k = 1; k < t.size(); ++k) {
        if (k > s && cleanup_cut_accepts(t, s, k, contrast)) {
            points.push_back({.speaker = "(pending)", .token_index = k, .speaker_index = -1});
            s = k;
        }
    }
    if (points.empty()) return std::nullopt;
    auto children = split_segment(segment, points);
    if (!children) return std::nullopt;
    // The cuts fall on token borders that the decoder may have placed slightly wrong, so weak edge
    // words are moved between the new rows before empty ones are removed.
    normalize_adjacent_child_edge_ownership(*children);
    std::erase_if(*children, [](const Segment& c) { return c.tokens.empty() || trim_unicode(c.text).empty(); });
    // No result tells the caller to keep the segment it passed in; a result always has at least
    // two rows.
    if (children->size() < 2) return std::nullopt;
    return std::move(*children);
}

std::optional<std::vector<Segment>> split_segment_on_internal_acoustic_turns(const Segment& segment,
                                                                             std::span<const float> samples,
                                                                             double base) {
    // Audio shorter than one frame has no measurable contrast, so the tokens need not be walked.
    if (samples.size() < kLbcFrame) return std::nullopt;
    return split_segment_on_internal_acoustic_turns(segment, slice_contrast(samples, base));
}

// Finds a short lower-case word that stands directly before a turn and belongs to it, as ' so' in
// ' we can look at that later' + ' so' + ' What do you think of it'. The cut goes before the short
// word, not before the capital. The capitalised token must have a probability of 0.7 or less; a
// confident one blocks the cut.
bool punctuationless_pre_turn_token_boundary(std::span<const TokenTiming> t, std::size_t s, std::size_t k,
                                             const ContrastAt& contrast) {
    const std::size_t n = t.size();
    if (!(k > s) || !(k + 1 < n)) return false;
    if (cleanup_words(t, s, k) < 6 || cleanup_words(t, k + 1, n) < 4 || cleanup_words(t, k, k + 1) != 1) return false;
    if (!spaced_start_is_ascii_lowercase(t[k].text) || !spaced_start_is_ascii_capital_or_digit(t[k + 1].text)) return false;
    if (token_ends_sentence(t[k]) || cleanup_comma_like(t[k]) || t[k + 1].prob > 0.7f) return false;
    const double prev_end = cleanup_end(t[k - 1]), word_start = t[k].start, word_end = cleanup_end(t[k]);
    const double next_start = t[k + 1].start;
    if (!std::isfinite(prev_end) || !std::isfinite(word_start) || !std::isfinite(word_end) ||
        !std::isfinite(next_start))
        return false;
    if (!(word_end > word_start) || word_end - word_start > 0.38) return false;
    if (!cleanup_within(word_start - prev_end, -0.85, 0.18) || !cleanup_within(next_start - word_end, -0.85, 0.35))
        return false;
    // The sound may change before or after the short word, so both of its sides are measured and
    // the stronger one counts. Either two features with max 1.95 or all three with 1.35 will do.
    const BoundaryContrast c = cleanup_stronger(contrast(word_start), contrast(next_start));
    return (c.max >= 1.95f && c.hits >= 2) || (c.max >= 1.35f && c.hits == 3);
}

// Looks for a short stretch, 2 to 6 words in at most 2.1 s, that differs in sound from what is
// before and after it, and accepts the cut at its start. At least four words must lie on either
// side of it.
bool punctuationless_compact_acoustic_island_start_boundary(std::span<const TokenTiming> t, std::size_t s,
                                                            std::size_t k, const ContrastAt& contrast) {
    const std::size_t n = t.size();
    if (!(k > s) || !(k + 2 < n) || cleanup_words(t, s, k) < 4) return false;
    const double prev_end = cleanup_end(t[k - 1]), island_start = t[k].start;
    if (!std::isfinite(prev_end) || !std::isfinite(island_start)) return false;
    if (!cleanup_within(island_start - prev_end, -0.85, 0.22)) return false;
    // Tested before the loop because no choice of end can make up for a missing change at the
    // start.
    const BoundaryContrast entry = contrast(island_start);
    if (!(entry.max >= 1.35f && entry.hits >= 2)) return false;
    // e is the first token after the island, so for k = 10 the ends 12 to 16 are tried, which is 2
    // to 6 tokens. A failed candidate only moves on to the next, since a longer island may pass
    // where a shorter one did not.
    for (std::size_t e = k + 2; e <= k + 6 && e < n; ++e) {
        const std::size_t iw = cleanup_words(t, k, e);
        if (iw < 2 || iw > 6 || cleanup_words(t, e, n) < 4 || !spaced_start_is_word_char(t[e].text)) continue;
        const double island_end = cleanup_end(t[e - 1]);
        if (!std::isfinite(island_end)) continue;
        const double span = island_end - island_start;
        if (!(span > 0.0) || span > 2.1) continue;
        if (!std::isfinite(t[e].start) || !cleanup_within(t[e].start - island_end, -0.85, 0.36) || t[e].prob > 0.7f)
            continue;
        const BoundaryContrast c = cleanup_stronger(contrast(island_end), contrast(t[e].start));
        if (c.max >= 1.5f && c.hits >= 2) return true;
    }
    return false;
}

// The counterpart of the start test: after a cut at s it accepts a cut at k, where the island [s,
// k) ends. Without it the island would be separated from the words before it but could stay joined
// to those after it.
bool punctuationless_compact_acoustic_island_exit_boundary(std::span<const TokenTiming> t, std::size_t s, std::size_t k,
                                                           const ContrastAt& contrast) {
    const std::size_t n = t.size();
    // s = 0 is the start of the segment and not a cut, so nothing before it could mark an island.
    if (s < 1 || !(k > s) || !(k < n)) return false;
    const std::size_t iw = cleanup_words(t, s, k);
    if (iw < 2 || iw > 6 || cleanup_words(t, k, n) < 4 || !spaced_start_is_word_char(t[k].text)) return false;
    const double island_start = t[s].start, island_end = cleanup_end(t[k - 1]), next_start = t[k].start;
    if (!std::isfinite(island_start) || !std::isfinite(island_end) || !std::isfinite(next_start)) return false;
    const double span = island_end - island_start;
    if (!(span > 0.0) || span > 2.1) return false;
    if (!cleanup_within(next_start - island_end, -0.85, 0.36) || t[k].prob > 0.7f) return false;
    // The entry is measured again because the cut at s may have been made under another rule with
    // a different contrast limit.
    const BoundaryContrast entry = contrast(island_start);
    if (!(entry.max >= 1.35f && entry.hits >= 2)) return false;
    const BoundaryContrast c = cleanup_stronger(contrast(island_end), contrast(next_start));
    return c.hits >= 2 && c.max >= 1.5f;
}

// Allows a cut after a finished sentence of three or more words when a short complete sentence
// follows. An unusable gap does not block it, but a known pause of more than 0.85 s does.
bool short_terminal_tail_split_allowed(std::span<const TokenTiming> t, std::size_t s, std::size_t k,
                                       const ContrastAt& contrast) {
    const std::size_t n = t.size();
    if (!(k > s) || !(n > k)) return false;
    if (!spaced_start_is_ascii_capital_or_digit(t[k].text) || !token_ends_sentence(t[k - 1]) || cleanup_words(t, s, k) < 3) return false;
    const TokenTiming* first = first_lexical_token(t.subspan(s, k - s));
    if (!first) return false;
    const double head_end = cleanup_end(t[k - 1]), span = head_end - first->start;
    if (!std::isfinite(first->start) || !std::isfinite(head_end) || !(span > 0.0) || span > 6.0) return false;
    const double gap = t[k].start - head_end;
    if (std::isfinite(gap) && gap > 0.85) return false;
    const UnitStats unit = complete_short_terminal_unit_stats(t.subspan(k), true);
    // Counted from k to the end: a two-word sentence allows 6 words in all, itself included, and a
    // seventh refuses the cut.
    if (!unit.complete) return false;
    // A one- or two-word sentence may not drag a long run of words after it.
    if (unit.words <= 2 && cleanup_words(t, k, n) > unit.words + 4) return false;
    const BoundaryContrast c = contrast(t[k].start);
    return c.max >= 1.55f && c.hits >= 1;
}

bool punctuationless_pre_turn_token_boundary(std::span<const TokenTiming> tokens, std::size_t s, std::size_t k,
                                             std::span<const float> samples, double base) {
    return punctuationless_pre_turn_token_boundary(tokens, s, k, slice_contrast(samples, base));
}

bool punctuationless_compact_acoustic_island_start_boundary(std::span<const TokenTiming> tokens, std::size_t s,
                                                            std::size_t k, std::span<const float> samples,
                                                            double base) {
    return punctuationless_compact_acoustic_island_start_boundary(tokens, s, k, slice_contrast(samples, base));
}

bool punctuationless_compact_acoustic_island_exit_boundary(std::span<const TokenTiming> tokens, std::size_t s,
                                                           std::size_t k, std::span<const float> samples, double base) {
    return punctuationless_compact_acoustic_island_exit_boundary(tokens, s, k, slice_contrast(samples, base));
}

bool short_terminal_tail_split_allowed(std::span<const TokenTiming> tokens, std::size_t s, std::size_t k,
                                       std::span<const float> samples, double base) {
    return short_terminal_tail_split_allowed(tokens, s, k, slice_contrast(samples, base));
}

// ==== Unstable edge tokens ====================================================================

void normalize_adjacent_child_edge_ownership(std::vector<Segment>& rows) {
    // Each pair gets at most one move, and the single-word rule is tried only when the tail rule
    // finds nothing. Pairs go left to right, so words moved into a row are already part of it when
    // that row becomes the left one.
    for (std::size_t i = 1; i < rows.size(); ++i) {
        Segment& left = rows[i - 1];
        Segment& right = rows[i];
        auto cut = cleanup_tail_move_cut(left.tokens, right.tokens);
        if (!cut) cut = cleanup_last_word_cut(left.tokens, right.tokens);
        if (cut) cleanup_move_edge(left, right, *cut);
    }
}

bool trim_unstable_leading_overlap_prefix_from_segment(Segment& segment, bool enabled, const ContrastAt& contrast,
                                                       double overlap_end) {
    // A view into the segment that is being edited. The remaining tokens are copied into a new
    // vector before the segment changes, so the view is not read after the replacement.
    const Tokens t = segment.tokens;
    const std::size_t n = t.size();
    if (!enabled || !std::isfinite(overlap_end) || n < 4) return false;
    const double t0 = t[0].start;
    // The row has to start inside the overlap, between 0.05 and 1.25 s before its end; elsewhere
    // the prefix is left alone.
    if (!std::isfinite(t0) || !cleanup_within(overlap_end - t0, 0.05, 1.25)) return false;
    const BoundaryContrast c0 = contrast(t0);
    // Looks for a sentence end in the first five tokens and always leaves at least one token after
    // it. A sentence end that fails a test does not stop the search, and a later one may still
    // qualify.
    for (std::size_t i = 0; i <= std::min<std::size_t>(n - 2, 4); ++i) {
        if (!token_ends_sentence(t[i])) continue;
        const std::size_t pw = cleanup_words(t, 0, i + 1);
        if (pw < 1 || pw > 3 || cleanup_words(t, i + 1, n) < 2 || !spaced_start_is_ascii_capital_or_digit(t[i + 1].text)) continue;
        const double r0 = t[i + 1].start;
        // For a row starting at 10.0 with the overlap ending at 10.6, a rest that starts at 10.9
        // is accepted: 0.3 s past the overlap and 0.9 s after the row start. A rest starting at
        // 11.3 is 1.3 s after the row start and is refused.
        if (!std::isfinite(r0) || !(r0 > t0) || r0 - overlap_end > 0.8 || r0 - t0 > 1.25) continue;
        const LbcProbs p = cleanup_probs(t.subspan(0, i + 1), false);
        if (!(p.min <= 0.55f || p.mean <= 0.7f)) continue;
        // Measured at the start of the rest for comparison with the row start. With 2.4 and two
        // hits at the row start, 1.8 here keeps the prefix because 1.8 + 0.55 is below 2.4, while
        // 1.9 lets it go. A prefix with a token at 0.42 or lower gets no such protection.
        const BoundaryContrast c1 = contrast(r0);
        // A sharp onset at the row start that the sentence after it lacks is real speech.
        if (c0.max >= 2.25f && p.min > 0.42f && c0.hits >= 2 && c1.max + 0.55f < c0.max) continue;
        // A rest whose times cannot make a row leaves the segment as it was.
        if (replace_segment_tokens(segment,
                                   std::vector<TokenTiming>(t.begin() + static_cast<std::ptrdiff_t>(i + 1), t.end())))
            return true;
    }
    return false;
}

bool trim_unstable_leading_overlap_prefix_from_segment(Segment& segment, bool enabled, std::span<const float> samples,
                                                       double overlap_end, double base) {
    return trim_unstable_leading_overlap_prefix_from_segment(segment, enabled, slice_contrast(samples, base),
                                                             overlap_end);
}

// ==== Unsupported decoded islands =============================================================

std::vector<Segment> drop_unsupported_asr_island_children(std::vector<Segment> rows, std::span<const float> samples,
                                                          double base) {
    if (rows.size() < 2) return rows;
    // Rows are marked first and removed afterwards, so each one is judged against its original
    // neighbour even if that neighbour is dropped too. The last row has no successor to be judged
    // against and always stays.
    std::vector<bool> drop(rows.size(), false);
    for (std::size_t i = 0; i + 1 < rows.size(); ++i) {
        if (!unsupported_asr_child_before_supported_child(rows[i].tokens, rows[i + 1].tokens, samples, base, true))
            continue;
        drop[i] = true;
        log("[turn-stream] dropped unsupported asr island seq={} next_seq={} left=\"{}\" right=\"{}\"",
            rows[i].sequence_number, rows[i + 1].sequence_number, take_utf8_chars(rows[i].text, 80),
            take_utf8_chars(rows[i + 1].text, 80));
    }
    std::vector<Segment> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!drop[i]) out.push_back(std::move(rows[i]));
    return out;
}

// True when the child looks like words decoded from near silence and the next row opens with a
// well supported short sentence. All the token tests must agree before the audio is read, and
// missing audio evidence keeps the child.
bool unsupported_asr_child_before_supported_child(std::span<const TokenTiming> child, std::span<const TokenTiming> next,
                                                  std::span<const float> samples, double base, bool cleanup) {
    if (child.size() < 2 || next.size() < 2 || samples.size() < kLbcFrame) return false;
    const auto last_terminal = cleanup_last_terminal(child);
    LbcIslandMode mode = LbcIslandMode::Unpunctuated;
    if (last_terminal) {
        // Outside the clean-up a punctuated child is a sentence of its own.
        if (!cleanup) return false;
        if (unsupported_terminal_child_has_sparse_low_support(child)) {
            mode = LbcIslandMode::Sparse;
        } else {
            const TokenTiming& stop = child[*last_terminal];
            // A punctuated child that is not sparse must be a short complete sentence with a
            // doubtful final mark. A mark above 0.8 whose timestamp probability is above 0.08
            // keeps the child.
            if (!complete_short_terminal_unit_stats(child, false).complete ||
                (stop.prob > 0.8f && stop.ts_prob > 0.08f))
                return false;
            mode = LbcIslandMode::WeakFinal;
        }
    }
    const std::size_t cw = lexical_word_count(child);
    if (cw < 1 || cw > 6) return false;
    const UnitStats next_unit = complete_short_terminal_unit_stats(next, true);
    if (!next_unit.complete) return false;
    const auto cf = cleanup_first_lexical(child), cl = cleanup_last_lexical(child), nf = cleanup_first_lexical(next);
    if (!cf || !cl || !nf || !spaced_start_is_ascii_capital_or_digit(next[*nf].text)) return false;

    // Without punctuation the child ends at its last word; otherwise it ends at its last sentence
    // mark, which may be timed later than the word.
    const double child_end = cleanup_end(mode == LbcIslandMode::Unpunctuated ? child[*cl] : child[*last_terminal]);
    const double span = child_end - child[*cf].start;
    if (!std::isfinite(span) || !(span > 0.0) || span > (mode == LbcIslandMode::Sparse ? 6.5 : 5.0)) return false;
    // Sparse children may be followed by the longest gap, 1.1 s, since wide spacing is what marks
    // them. An unpunctuated child must lie within 0.35 s of the next row.
    const double max_gap = mode == LbcIslandMode::Unpunctuated ? 0.35 : mode == LbcIslandMode::Sparse ? 1.1 : 0.65;
    if (!cleanup_within(next[*nf].start - child_end, -0.12, max_gap)) return false;
    if (!cleanup_weak_timestamp_support(child)) return false;

    const auto bounds = initial_terminal_unit_bounds(next);
    if (!bounds || next_unit.words < 2 || !(bounds->mean_prob >= 0.7f)) return false;
    if (mode == LbcIslandMode::Sparse)
        return sparse_terminal_island_has_weak_audio_support(child, samples, base, bounds->start, bounds->end);

    // The next row's first sentence gives the loudness for comparison, taken from the same
    // samples. If it cannot be measured, nothing is dropped.
    const auto ref = audio_window_rms(samples, base, bounds->start, bounds->end);
    if (!ref) return false;
    // One stretched word is enough: at least 1.2 s long, with a weak timestamp and little sound
    // under it. At a reference of 0.05 the limit is 0.45 * 0.05 = 0.0225, and 0.006 or less is
    // quiet enough at any reference. A child without such a long word is kept.
    for (const auto& t : child) {
        if (!cleanup_lexical(t)) continue;
        const double end = cleanup_end(t), length = end - t.start;
        if (!std::isfinite(length) || length < 1.2 || t.ts_prob > 0.08f) continue;
        const auto rms = audio_window_rms(samples, base, t.start, end);
        if (rms && (*rms <= 0.006f || *rms <= 0.45f * *ref)) return true;
    }
    return false;
}

// Sparse means 2 to 4 words with a hole of 1 s between them or at least 1.35 s per word on
// average: three words over 4.2 s make 1.4 and qualify. Spacing alone is not enough, because a
// slow speaker has it too; a word at 0.7 or below, or a doubtful final mark, must be there as
// well.
bool unsupported_terminal_child_has_sparse_low_support(std::span<const TokenTiming> t) {
    const auto last_terminal = cleanup_last_terminal(t);
    if (t.empty() || !last_terminal) return false;
    const std::size_t words = lexical_word_count(t);
    if (words < 2 || words > 4 || cleanup_lexical_count(t) < 2) return false;
    const double span = cleanup_lexical_span(t);
    if (!std::isfinite(span) || !(span > 0.0) || span > 6.5) return false;
    double largest_gap = 0.0;
    // Gaps run from one lexical token to the next, so a mark between two words neither hides nor
    // splits the hole.
    std::optional<std::size_t> prev;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!cleanup_lexical(t[i])) continue;
        if (prev) {
            const double gap = t[i].start - cleanup_end(t[*prev]);
            if (std::isfinite(gap) && gap > largest_gap) largest_gap = gap;
        }
        prev = i;
    }
    if (!(largest_gap >= 1.0 || span / static_cast<double>(words) >= 1.35)) return false;
    if (cleanup_probs(t, true).min <= 0.7f) return true;
    const TokenTiming& stop = t[*last_terminal];
    return stop.prob <= 0.8f || stop.ts_prob <= 0.08f;
}

// Judges the whole island, from its first word to its last sentence mark, where the other modes
// look at single long words. A level of 0.008 or less is weak at any measurable reference; above
// that it must be at most 55 % of the reference, so 0.022 against 0.04.
bool sparse_terminal_island_has_weak_audio_support(std::span<const TokenTiming> t, std::span<const float> samples,
                                                   double base, double ref_start, double ref_end) {
    const auto first = cleanup_first_lexical(t), last = cleanup_last_lexical(t);
    if (!first || !last) return false;
    const auto stop = cleanup_last_terminal(t);
    const auto island = audio_window_rms(samples, base, t[*first].start, cleanup_end(t[stop ? *stop : *last]));
    const auto ref = audio_window_rms(samples, base, ref_start, ref_end);
    if (!island || !ref) return false;
    if (*island <= 0.008f) return true;
    if (!std::isfinite(*ref) || !(*ref > 0.0f)) return false;
    return *island <= 0.55f * *ref;
}

// Returns the first token after a sentence end from which the whole remainder of the row looks
// unsupported; it removes nothing itself. The earliest match wins, at least five words must stand
// before it, and the row must end with a sentence mark.
std::optional<std::size_t> unsupported_sparse_terminal_tail_start_index(std::span<const TokenTiming> t) {
    const std::size_t n = t.size();
    if (n < 4 || !token_ends_sentence(t.back())) return std::nullopt;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!token_ends_sentence(t[i])) continue;
        const std::size_t at = i + 1;
        if (cleanup_words(t, 0, at) < 5) continue;
        const Tokens tail = t.subspan(at);
        const auto first = cleanup_first_lexical(tail);
        if (!first || !spaced_start_is_ascii_capital_or_digit(tail[*first].text)) continue;
        const std::size_t tw = lexical_word_count(tail);
        const double span = cleanup_lexical_span(tail);
        // A tail qualifies in two ways: as a short quick sentence with a word at 0.58 or below, or
        // as a sparse one whose timestamps are weak too. The first way does not look at
        // timestamps.
        const bool short_low = complete_short_terminal_unit_stats(tail, false).complete &&
                               cleanup_lexical_count(tail) >= 2 && tw >= 1 && tw <= 6 && std::isfinite(span) &&
                               span > 0.0 && span <= 2.75 && cleanup_probs(tail, true).min <= 0.58f;
        const bool sparse_weak =
            unsupported_terminal_child_has_sparse_low_support(tail) && cleanup_weak_timestamp_support(tail);
        if (short_low || sparse_weak) return at;
    }
    return std::nullopt;
}

// ==== Child-start continuations ===============================================================

RowStartBoundaryEvidence row_start_boundary_evidence(std::span<const TokenTiming> prev,
                                                     std::span<const TokenTiming> child, const ContrastAt& contrast) {
    RowStartBoundaryEvidence ev;
    const TokenTiming* first = first_lexical_token(child);             // F
    const TokenTiming* last = prev.empty() ? nullptr : &prev.back();   // L
    const TokenTiming* word = nullptr;                                 // W: the word a bare mark belongs to
    // The search leaves out the last token, so this is the word before a closing mark. It differs
    // from prev_word below, which may be the last token itself.
    for (std::size_t j = prev.empty() ? 0 : prev.size() - 1; j > 0 && !word; --j)
        if (cleanup_lexical(prev[j - 1])) word = &prev[j - 1];

    // Without a lexical token the child's first token gives the time, and an empty child gives no
    // contrast at all. The gap stays unset unless both neighbouring words have usable times.
    const double anchor = first ? first->start : child.empty() ? kLbcNaN : child.front().start;
    const BoundaryContrast c = std::isfinite(anchor) ? contrast(anchor) : BoundaryContrast{};
    ev.contrast_hits = c.hits;
    ev.contrast_max = c.max;
    const TokenTiming* prev_word = previous_lexical_token(prev);
    if (first && prev_word && std::isfinite(first->start) && std::isfinite(cleanup_end(*prev_word)))
        ev.gap = first->start - cleanup_end(*prev_word);

    const bool last_lexical = last && cleanup_lexical(*last);
    const bool last_stop = last && cleanup_full_stop(*last);
    const double word_end = word ? cleanup_end(*word) : kLbcNaN;
    const double first_start = first ? first->start : kLbcNaN;
    const double last_end = last ? cleanup_end(*last) : kLbcNaN;

    // A separate mark that sits right on its word: it starts at most 0.03 s after the word and
    // ends at most 0.38 s after it, with the child following the word at once. Such a mark shows
    // no pause of its own, so it says little about a real sentence end.
    const bool attached_stop = last && token_ends_sentence(*last) && !last_lexical && prev.size() >= 2 && word &&
                               last->start <= word_end + 0.03 && last_end - word_end <= 0.38 &&
                               last_end >= word_end - 0.03 &&
                               (!first || cleanup_within(first_start - word_end, -0.12, 0.18));
    // The other form of the same case, where the mark is part of the word token, as in ' done.'.
    const bool closing_word = first && last_lexical && last_stop && cleanup_within(first_start - last_end, -0.12, 0.18);
    ev.weak_punct = last && !last_lexical && last_stop && prev.size() >= 2 && last->prob <= 0.8f && word &&
                    cleanup_within(last->start - word_end, -0.12, 0.30) && first && spaced_start_is_word_char(first->text) &&
                    cleanup_within(first_start - last_end, -0.05, 0.08);
    const bool child_lowercase = first && spaced_start_is_ascii_lowercase(first->text);
    const TokenTiming* last_visible = cleanup_last_visible(prev);
    const bool comma_run_on = child_lowercase && first->prob > kLbcConfidentProb && last_visible &&
                              cleanup_comma_like(*last_visible) &&
                              cleanup_within(first_start - cleanup_end(*last_visible), -0.12, 0.9);
    const std::size_t prev_words = lexical_word_count(prev);
    const bool earlier_terminal = prev.size() > 1 && cleanup_any_terminal(prev.first(prev.size() - 1));
    // The earlier row is one short sentence with nothing finished before it. It may be a complete
    // reply, so even a lower-case start right after it stays undecided instead of being joined.
    const bool lone_short_sentence =
        last_lexical && last_stop && !earlier_terminal && child_lowercase && prev_words >= 2 && prev_words <= 6;
    const bool short_exchange = cleanup_short_exchange(prev, child);
    const bool question = last_visible && ends_with_one_of(last_visible->text, "?");
    const bool strong = c.hits >= 2 && c.max >= 1.45f;
    const bool tight = ev.gap && cleanup_within(*ev.gap, -0.12, 0.18);

    using V = RowStartVerdict;
    // The order of the tests is the rule. Running on after a comma beats even a strong contrast,
    // and a strong contrast beats all signs of continuation below it. Very short rows, exchanges
    // and questions then stay neutral, and only after that do tight timing and the form of the
    // final mark count. A weak mark alone still gives a continuation where the timing is not tight
    // or the mark is not part of the word.
    const V weak = ev.weak_punct ? V::Continuation : V::Neutral;
    if (comma_run_on)
        ev.verdict = V::Continuation;
    else if (strong)
        ev.verdict = V::Turn;
    else if (prev_words <= 2 || lexical_word_count(child) < 2 || short_exchange || question)
        ev.verdict = V::Neutral;
    else if (!tight)
        ev.verdict = weak;
    else if (attached_stop && child_lowercase)
        ev.verdict = V::Continuation;
    else if (!closing_word)
        ev.verdict = weak;
    else
        ev.verdict = ev.weak_punct || !lone_short_sentence ? V::Continuation : V::Neutral;
    return ev;
}

RowStartBoundaryEvidence row_start_boundary_evidence(std::span<const TokenTiming> prev,
                                                     std::span<const TokenTiming> child, std::span<const float> samples,
                                                     double base) {
    return row_start_boundary_evidence(prev, child, slice_contrast(samples, base));
}

std::vector<Segment> coalesce_vetoed_child_start_continuations(std::vector<Segment> rows, const ContrastAt& contrast) {
    if (rows.size() < 2) return rows;
    std::vector<Segment> out;
    out.reserve(rows.size());
    out.push_back(std::move(rows.front()));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        Segment& r = rows[i];
        // Taken anew each time, so a joined row is the one the next row is compared with. A run of
        // continuations thus ends up in one row, which keeps the sequence number of its first
        // part.
        Segment& p = out.back();
        const auto ev = row_start_boundary_evidence(p.tokens, r.tokens, contrast);
        if (ev.verdict != RowStartVerdict::Continuation || p.tokens.empty() || r.tokens.empty()) {
            out.push_back(std::move(r));
            continue;
        }
        const std::string before(take_utf8_chars(p.text, 80));
        // Works on a copy, so a refused merge leaves the earlier row with its closing mark. The
        // mark has to go before the new tokens are added, because the helper looks only at the
        // last token.
        std::vector<TokenTiming> merged = p.tokens;
        cleanup_drop_final_stop(merged);
        merged.insert(merged.end(), r.tokens.begin(), r.tokens.end());
        // A merge whose times cannot make a row keeps both rows.
        if (!replace_segment_tokens(p, std::move(merged))) {
            out.push_back(std::move(r));
            continue;
        }
        log("[turn-stream] coalesced vetoed child-start continuation seq={} next_seq={} before=\"{}\" moved=\"{}\" "
            "gap={} contrast={} weak_punct={}",
            p.sequence_number, r.sequence_number, before, take_utf8_chars(r.text, 80), format_optional_seconds(ev.gap),
            format_contrast({ev.contrast_hits, ev.contrast_max}), ev.weak_punct);
    }
    return out;
}

std::vector<Segment> coalesce_vetoed_child_start_continuations(std::vector<Segment> rows,
                                                               std::span<const float> samples, double base) {
    return coalesce_vetoed_child_start_continuations(std::move(rows), slice_contrast(samples, base));
}

}  // namespace qv::transcription

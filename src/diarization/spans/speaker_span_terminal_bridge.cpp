#include "diarization/spans/speaker_span_terminal_bridge.h"

#include <algorithm>
#include <cmath>

#include "core/code_points.h"
#include "core/unicode.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "transcription/token_text.h"
#include "transcription/token_timeline.h"

namespace qv::diarization::speaker_span_terminal_bridge {
namespace {

using Tokens = std::span<const TokenTiming>;
using transcription::token_end_or_start;
using span_boundary_tokens::ends_with_terminal_mark;
using span_boundary_tokens::lexical_word_count;

// A short reply ("Sure.") is one or two words; a longer tail is more likely the row's own closing
// sentence. The sentence before it needs 4 words and the next row 3, so neither side is a fragment.
// An early out: four words before a tail of one already take more tokens than this.
constexpr std::size_t kTbMinCurrentTokens = 4;
constexpr std::size_t kTbMinNextWords = 3;
constexpr std::size_t kTbMinWordsBeforeTail = 4;
constexpr std::size_t kTbMaxTailWords = 2;
// Timing of a tail that still belongs to the next row's speaker: not far from the sentence
// before it, short, and running into the next row.
// Neighbouring word times overlap by a few hundredths; more slack would take tails said over the
// sentence before or over the next row.
constexpr double kTbSlackS = 0.08;
// A longer pause before the tail lets the row's own afterthought move to the next speaker.
constexpr double kTbMaxLeadInS = 1.5;
// A one- or two-word reply is quick; longer tails are the row's speaker closing slowly.
constexpr double kTbMaxTailWordsS = 1.25;
constexpr double kTbMaxTailS = 2.0;
// Touching: the next row opens where the row's last token ends, give or take edge jitter.
constexpr double kTbCloseS = 0.03;
// Tail words of almost no time are placed by the decoder rather than heard, so they may sit a
// little further from the next row, and are taken even past the gap bound.
constexpr double kTbBlipWordsS = 0.08;
constexpr double kTbBlipS = 0.18;
// Less overlap is the usual edge jitter between rows, which says nothing about who spoke.
constexpr double kTbOverlapS = 0.15;
// Past this the tail no longer runs into the next row, and only a blip is moved.
constexpr double kTbMaxGapS = 0.4;

bool tb_lexical(const TokenTiming& t) { return has_alphanumeric(t.text); }


const TokenTiming* tb_first_lexical(Tokens tokens) {
    auto it = std::find_if(tokens.begin(), tokens.end(), tb_lexical);
    return it == tokens.end() ? nullptr : &*it;
}

// The next row opens a new sentence: its first word is not lower-case and starts at a word.
const TokenTiming* tb_next_opening(Tokens next) {
    const TokenTiming* f = tb_first_lexical(next);
    if (!f || transcription::first_word_char_is_lowercase(f->text)) return nullptr;
    if (starts_with_word_boundary(f->text)) return f;
    // Or the word itself comes first, with nothing around it.
    auto lead = first_code_point(f->text);
    bool untrimmed = trim_unicode(f->text) == f->text;
    if (untrimmed && lead && is_unicode_alphanumeric(*lead) && !is_unicode_lowercase(*lead)) return f;
    return nullptr;
}

std::optional<TailBridgeDecision> tb_accept(Tokens current, std::size_t s, const TokenTiming& opening) {
    const std::size_t n = current.size();
    Tokens tail = current.subspan(s);
    const double p = token_end_or_start(current[s - 1]);
    auto bounds = lexical_token_time_bounds(tail);
    if (!bounds) return std::nullopt;
    auto [b0, b1] = *bounds;
    const double i = current[s].start;
    const double k = token_end_or_start(current[n - 1]);
    const double ns = opening.start;
    if (!std::isfinite(i) || !std::isfinite(k) || !(k > i)) return std::nullopt;
    const double lead_in = b0 - p;
    if (!std::isfinite(lead_in) || lead_in < -kTbSlackS || lead_in > kTbMaxLeadInS) return std::nullopt;
    if (b1 - b0 > kTbMaxTailWordsS || k - i > kTbMaxTailS) return std::nullopt;
    const double g = ns - b1, d = ns - k;
    if (!std::isfinite(g) || g < -kTbSlackS || !std::isfinite(d)) return std::nullopt;
    const bool close = d >= 0.0 && d <= kTbCloseS;
    const bool blip = b1 - b0 <= kTbBlipWordsS && d >= 0.0 && d <= kTbBlipS;
    const bool overlapping = k - ns >= kTbOverlapS;
    if (!(g <= kTbMaxGapS ? close || blip || overlapping : blip)) return std::nullopt;
    return TailBridgeDecision{.split_token_index = s,
                              .tail_word_count = lexical_word_count(tail),
                              .gap_secs = g,
                              .overlap_secs = std::max(k - ns, 0.0)};
}

}  // namespace

std::optional<std::pair<double, double>> lexical_token_time_bounds(std::span<const TokenTiming> tokens) {
    auto first = std::find_if(tokens.begin(), tokens.end(), tb_lexical);
    if (first == tokens.end()) return std::nullopt;
    auto last = std::find_if(tokens.rbegin(), tokens.rend(), tb_lexical);
    double start = first->start, end = token_end_or_start(*last);
    if (!std::isfinite(start) || !std::isfinite(end) || end < start) return std::nullopt;
    return std::pair{start, end};
}

bool starts_with_word_boundary(std::string_view text) {
    return speaker_span_atomizer::starts_new_spoken_unit_after_terminal(text);
}

std::optional<TailBridgeDecision> terminal_bridge_tail_decision(std::span<const TokenTiming> current,
                                                                std::span<const TokenTiming> next) {
    const std::size_t n = current.size();
    if (n < kTbMinCurrentTokens || next.empty()) return std::nullopt;
    const TokenTiming* opening = tb_next_opening(next);
    if (!opening || lexical_word_count(next) < kTbMinNextWords) return std::nullopt;
    if (!ends_with_terminal_mark(current[n - 1].text)) return std::nullopt;
    for (std::size_t h = n - 1; h >= 1; --h) {
        if (!ends_with_terminal_mark(current[h - 1].text)) continue;
        auto s = span_boundary_tokens::normalize_split_index(current, h);
        if (!s) return std::nullopt;
        if (*s <= h - 1) continue;
        // The tail is one sentence: nothing inside it but its last token ends one.
        bool interior_end = false;
        for (std::size_t k = *s; k + 1 < n; ++k) interior_end = interior_end || ends_with_terminal_mark(current[k].text);
        if (interior_end) continue;
        if (lexical_word_count(current.first(*s)) < kTbMinWordsBeforeTail) continue;
        std::size_t tail_words = lexical_word_count(current.subspan(*s));
        if (tail_words < 1 || tail_words > kTbMaxTailWords) continue;
        const TokenTiming* tail_first = tb_first_lexical(current.subspan(*s));
        if (!tail_first || !starts_with_word_boundary(tail_first->text)) continue;
        if (auto accepted = tb_accept(current, *s, *opening)) return accepted;
    }
    return std::nullopt;
}

}  // namespace qv::diarization::speaker_span_terminal_bridge

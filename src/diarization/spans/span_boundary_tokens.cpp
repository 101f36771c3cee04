#include "diarization/spans/span_boundary_tokens.h"

#include <algorithm>
#include <cmath>

#include "core/code_points.h"
#include "core/unicode.h"

namespace qv::diarization::span_boundary_tokens {
namespace {

using Tokens = std::span<const TokenTiming>;

// A pause this long before a cut makes it a structural anchor.
constexpr double kSpanAnchorPauseS = 0.2;
// Child stability: shorter than this is never a turn of its own ...
constexpr double kSpanChildMinS = 0.3;
// ... and from this length on it needs no sentence end to stand.
constexpr double kSpanChildSteadyS = 0.45;
// A glued piece this weak and this short in front of punctuation is decoder debris of the cut.
constexpr float kSpanFragmentMaxProb = 0.45f;
// A glued piece is the end of a word the cut split; longer or wider than this it is a word of its
// own and stays.
constexpr double kSpanFragmentMaxS = 0.65;
constexpr std::size_t kSpanFragmentMaxChars = 4;

bool span_starts_with_apostrophe(std::string_view text) {
    auto c = first_code_point(text);
    return c && is_apostrophe(*c);
}

// The fragment rule of the strip: a glued weak piece of one to four word characters, followed
// by punctuation.
bool span_orphan_fragment(const TokenTiming& t, const TokenTiming& next) {
    if (t.text.empty() || begins_with_whitespace(t.text)) return false;
    std::string_view s = trim_unicode(t.text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        i += code_point_at(s, i, c);
        if (!is_word_char(c)) return false;
        ++chars;
    }
    double duration = t.end - t.start;
    return chars >= 1 && chars <= kSpanFragmentMaxChars && t.prob <= kSpanFragmentMaxProb &&
           std::isfinite(duration) && duration <= kSpanFragmentMaxS && is_punctuation_only(next.text);
}

// "'ll", "'s", "’re": an apostrophe and one or two letters.
bool span_orphan_clitic(const TokenTiming& t) {
    std::string_view s = trim_start_unicode(t.text);
    char32_t c = 0;
    if (s.empty()) return false;
    std::size_t at = code_point_at(s, 0, c);
    if (!is_apostrophe(c)) return false;
    std::size_t letters = 0;
    while (at < s.size()) {
        at += code_point_at(s, at, c);
        if (!is_unicode_alphabetic(c)) return false;
        ++letters;
    }
    return letters >= 1 && letters <= 2;
}

enum class SpanPunctCut { NotPunctuation, Trimmed, Emptied };

// Cuts leading punctuation (not apostrophes) and the white space between it from the token.
SpanPunctCut span_cut_leading_punctuation(TokenTiming& t) {
    std::string_view s = trim_start_unicode(t.text);
    char32_t c = 0;
    if (s.empty()) return SpanPunctCut::NotPunctuation;
    std::size_t at = code_point_at(s, 0, c);
    if (!is_punctuation_char(c) || is_apostrophe(c)) return SpanPunctCut::NotPunctuation;
    while (at < s.size()) {
        std::size_t len = code_point_at(s, at, c);
        bool skip = (is_punctuation_char(c) && !is_apostrophe(c)) || is_unicode_whitespace(c);
        if (!skip) break;
        at += len;
    }
    if (at == s.size()) return SpanPunctCut::Emptied;
    t.text = std::string(s.substr(at));
    return SpanPunctCut::Trimmed;
}

}  // namespace

bool is_punctuation_char(char32_t c) {
    if (c < 0x80) return is_ascii_punctuation(c);
    switch (c) {
        case U'\u00AB': case U'\u00BB': case U'\u2013': case U'\u2014': case U'\u2018': case U'\u2019':
        case U'\u201C': case U'\u201D': case U'\u2026': case U'\u3001': case U'\u3002': case U'\uFF01':
        case U'\uFF0C': case U'\uFF1F':
            return true;
        default:
            return false;
    }
}

bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

bool is_word_char(char32_t c) { return is_unicode_alphanumeric(c); }

bool is_blank_text(std::string_view text) { return trim_unicode(text).empty(); }

bool is_punctuation_only(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size();) {
        char32_t c = 0;
        i += code_point_at(s, i, c);
        if (!is_punctuation_char(c)) return false;
    }
    return true;
}

bool begins_with_whitespace(std::string_view text) {
    auto c = first_code_point(text);
    return c && is_unicode_whitespace(*c);
}

std::string reconstruct_text(Tokens tokens) {
    std::string out;
    for (const auto& t : tokens) {
        if (out.empty()) {
            out.append(trim_start_unicode(t.text));
        } else {
            out.append(t.text);
        }
    }
    return out;
}

std::optional<std::size_t> normalize_split_index(Tokens tokens, std::size_t index) {
    const std::size_t n = tokens.size();
    if (index == 0 || index >= n) return std::nullopt;
    std::size_t b = index;
    // A clitic stays with the word before it.
    if (span_starts_with_apostrophe(trim_start_unicode(tokens[index].text))) --b;
    if (b > 0) {
        // The second piece of a word takes the first piece along (once; no walk further back).
        const auto& piece = tokens[b];
        const auto& before = tokens[b - 1];
        std::string_view t = trim_unicode(piece.text);
        auto first = first_code_point(t);
        bool continues_word = !begins_with_whitespace(piece.text) && first && is_word_char(*first);
        bool before_starts_word = begins_with_whitespace(before.text) && has_alphanumeric(before.text);
        if (continues_word && before_starts_word) --b;
    }
    while (b < n && is_punctuation_only(tokens[b].text)) ++b;
    if (b == 0 || b >= n) return std::nullopt;
    return b;
}

bool is_structural_anchor(Tokens tokens, std::size_t index) {
    auto k = normalize_split_index(tokens, index);
    if (!k || *k >= tokens.size()) return false;
    for (std::size_t p = *k; p > 0; --p) {
        const auto& t = tokens[p - 1];
        if (is_blank_text(t.text)) continue;
        if (ends_with_terminal_mark(t.text)) return true;
        return t.end > t.start && tokens[*k].start - t.end >= kSpanAnchorPauseS;
    }
    return false;
}

std::optional<std::size_t> snap_split_index_to_structural_anchor(Tokens tokens, std::size_t index,
                                                                 std::size_t radius, double max_shift_s) {
    const std::size_t n = tokens.size();
    auto c = normalize_split_index(tokens, index);
    if (!c) return std::nullopt;
    if (is_structural_anchor(tokens, *c)) return c;
    auto try_candidate = [&](std::size_t x) -> std::optional<std::size_t> {
        auto m = normalize_split_index(tokens, x);
        if (!m || *m >= n || !is_structural_anchor(tokens, *m)) return std::nullopt;
        if (!(std::fabs(tokens[*m].start - tokens[*c].start) <= max_shift_s)) return std::nullopt;
        return m;
    };
    for (std::size_t d = 1; d <= radius && (d <= *c || *c + d < n); ++d) {
        if (*c >= d)
            if (auto m = try_candidate(*c - d)) return m;
        if (*c + d < n)
            if (auto m = try_candidate(*c + d)) return m;
    }
    return std::nullopt;
}

bool is_unstable_span_child(const Segment& child) {
    double duration = child.end_time_seconds - child.start_time_seconds;
    if (!(duration >= kSpanChildMinS)) return true;
    if (lexical_word_count(child.tokens) <= 1) return true;
    if (duration >= kSpanChildSteadyS) return false;
    return !ends_with_terminal_mark(child.text);
}

std::optional<Segment> strip_leading_orphan_punctuation(const Segment& child) {
    const auto& tokens = child.tokens;
    auto first = std::find_if(tokens.begin(), tokens.end(),
                              [](const TokenTiming& t) { return !is_punctuation_only(t.text); });
    if (first == tokens.end()) return std::nullopt;
    std::vector<TokenTiming> work(first, tokens.end());
    bool changed = first != tokens.begin();
    // Front of `work` is index `at`; erasing by advancing keeps this linear.
    std::size_t at = 0;
    while (at < work.size()) {
        TokenTiming& t0 = work[at];
        if (work.size() - at >= 3 && span_orphan_fragment(t0, work[at + 1])) {
            ++at, changed = true;
            continue;
        }
        if (span_orphan_clitic(t0)) {
            ++at, changed = true;
            continue;
        }
        SpanPunctCut cut = span_cut_leading_punctuation(t0);
        if (cut == SpanPunctCut::NotPunctuation) break;
        changed = true;
        if (cut == SpanPunctCut::Trimmed) break;
        ++at;
    }
    if (at >= work.size() || !changed) return std::nullopt;
    work.erase(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(at));
    Segment out = child;
    out.tokens = std::move(work);
    out.start_time_seconds = out.tokens.front().start;
    out.text = reconstruct_text(out.tokens);
    out.text_features = transcription::derive_text_features(out.tokens);
    return out;
}

void normalize_span_children(std::vector<Segment>& children) {
    for (auto& child : children)
        if (auto stripped = strip_leading_orphan_punctuation(child)) child = std::move(*stripped);
}

}  // namespace qv::diarization::span_boundary_tokens

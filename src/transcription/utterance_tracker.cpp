#include "transcription/utterance_tracker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"
#include "transcription/token_text.h"

namespace qv::transcription {
namespace {

using Tokens = std::span<const TokenTiming>;

// A short ending whose last words were heard with less confidence than this waits for more audio.
constexpr float kUtterLastTwoProb = 0.75f;
// The closing mark's own bar, a little under the words': higher holds back more endings the
// decoder was fairly sure of.
constexpr float kUtterFinalProb = 0.7f;
// A word spoken for at least this long before a pause counts as a real word, not a click.
constexpr double kUtterMinWordS = 0.12;
// A word this soon after a short sentence's final mark may still belong to it, so both wait;
// longer holds back more short sentences, shorter commits one whose ending is still coming.
constexpr double kUtterSuffixLeadS = 0.25;
// How close a lone "." must sit to the word before it, at start and at end, to count as laid
// on top of it: wider holds back real sentence ends, narrower commits a guessed period.
constexpr double kUtterLonePeriodStartS = 0.05;
constexpr double kUtterLonePeriodEndS = 0.08;
// Words ending this close to the last end, and starting within kUtterClusterReachS of it, are
// squeezed against the final mark; wider draws ordinary words into the cluster that waits.
constexpr double kUtterClusterEndS = 0.22;
constexpr double kUtterClusterReachS = 1.25;

constexpr std::array<std::string_view, 16> kUtterAbbreviations = {
    "mr", "ms", "dr", "jr", "sr", "st", "vs", "co", "mrs", "etc", "inc", "ltd", "e.g", "i.e", "prof", "corp"};

// One piece of a word count; `in_word` carries over to the next piece. An apostrophe keeps a
// word open, so only a letter or digit after it continues the same word.
bool utter_lexical(const TokenTiming& t) { return has_alphanumeric(t.text); }
bool utter_visible(const TokenTiming& t) { return !trim_unicode(t.text).empty(); }

bool utter_final(Tokens tokens, std::size_t i) { return is_sentence_final(tokens[i].text, i, tokens); }

// Last visible token in [a, b).
std::optional<std::size_t> utter_last_visible(Tokens tokens, std::size_t a, std::size_t b) {
    for (std::size_t i = b; i > a; --i)
        if (utter_visible(tokens[i - 1])) return i - 1;
    return std::nullopt;
}

std::size_t utter_words(Tokens tokens, std::size_t a, std::size_t b) {
    return b > a ? lexical_word_count(tokens.subspan(a, b - a)) : 0;
}

// One of the last two lexical tokens of [a, b) was heard with low confidence.
bool utter_last_two_low(Tokens tokens, std::size_t a, std::size_t b) {
    std::size_t seen = 0;
    for (std::size_t i = b; i > a && seen < 2; --i) {
        if (!utter_lexical(tokens[i - 1])) continue;
        ++seen;
        if (tokens[i - 1].prob < kUtterLastTwoProb) return true;
    }
    return false;
}

bool utter_unstable(Tokens tokens, std::size_t a, std::size_t b) {
    if (utter_last_two_low(tokens, a, b)) return true;
    for (std::size_t i = b; i > a; --i)
        if (utter_final(tokens, i - 1)) return tokens[i - 1].prob < kUtterFinalProb;
    return false;
}

// The latest sentence-final token before `before`.
std::optional<std::size_t> utter_last_final(Tokens tokens, std::size_t before) {
    for (std::size_t i = before; i > 0; --i)
        if (utter_final(tokens, i - 1)) return i - 1;
    return std::nullopt;
}

// Position after the latest sentence-final token before `before`, 0 when none.
std::size_t utter_sentence_start(Tokens tokens, std::size_t before) {
    auto f = utter_last_final(tokens, before);
    return f ? *f + 1 : 0;
}

bool utter_last_visible_terminal(Tokens tokens) {
    auto lv = utter_last_visible(tokens, 0, tokens.size());
    return lv && token_ends_sentence(tokens[*lv]);
}

bool utter_last_token_is_final_and_visible(Tokens tokens) {
    const std::size_t n = tokens.size();
    auto lv = utter_last_visible(tokens, 0, n);
    return lv && *lv == n - 1 && utter_final(tokens, n - 1);
}

// Speaker change: the first embedding, after the running mean has two, that points away from it.
std::optional<std::size_t> utter_speaker_change(std::span<const std::vector<float>> embeddings, float threshold) {
    std::vector<float> mean;
    std::size_t k = 0;
    std::size_t prev = 0;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        const auto& e = embeddings[i];
        if (e.empty()) continue;
        if (k == 0) {
            mean = e;
            k = 1;
            prev = i;
            continue;
        }
        if (k >= 2) {
            float dot = 0.0f;
            if (e.size() == mean.size())
                for (std::size_t d = 0; d < e.size(); ++d) dot += mean[d] * e[d];
            if (dot < threshold) return prev;
        }
        const std::size_t len = std::min(mean.size(), e.size());
        const float kf = static_cast<float>(k);
        for (std::size_t d = 0; d < len; ++d) mean[d] = (e[d] + mean[d] * kf) / (kf + 1.0f);
        ++k;
        prev = i;
    }
    return std::nullopt;
}

// A lone "." that whisper placed on top of the previous word is not yet the end of a sentence.
bool utter_lone_period_waits(Tokens tokens, std::span<const double> ends) {
    const std::size_t n = tokens.size();
    if (!utter_last_token_is_final_and_visible(tokens)) return false;
    for (std::size_t i = 0; i + 1 < n; ++i)
        if (utter_final(tokens, i)) return false;
    if (trim_unicode(tokens[n - 1].text) != ".") return false;
    std::optional<std::size_t> p;
    for (std::size_t i = n - 1; i > 0; --i)
        if (utter_lexical(tokens[i - 1])) {
            p = i - 1;
            break;
        }
    if (!p || !std::isfinite(ends[*p]) || !std::isfinite(ends[n - 1])) return false;
    return std::abs(tokens[n - 1].start - tokens[*p].start) <= kUtterLonePeriodStartS &&
           std::abs(ends[n - 1] - ends[*p]) <= kUtterLonePeriodEndS;
}

// Rule a of a long span: a short, shaky last group of sentences waits; commit what precedes it.
// nullopt with `stop` set means go straight to the general rule.
std::optional<UtteranceEnd> utter_tail_group(Tokens tokens, const UtteranceEndConfig& c, bool& skip_cluster) {
    const std::size_t n = tokens.size();
    const std::size_t limit = c.max_short_words + 1;
    std::size_t s = utter_sentence_start(tokens, n - 1);
    while (s > 0) {
        std::size_t earlier = utter_sentence_start(tokens, s - 1);
        if (utter_words(tokens, earlier, n) > limit) break;
        s = earlier;
    }
    if (s == 0) {
        skip_cluster = true;
        return std::nullopt;
    }
    std::size_t words = utter_words(tokens, s, n);
    if (words >= 1 && words <= limit && utter_unstable(tokens, s, n))
        return UtteranceEnd{s - 1, CommitReason::MaxSpan};
    return std::nullopt;
}

// Rule b of a long span: a shaky cluster of words squeezed against the final punctuation.
std::optional<UtteranceEnd> utter_tail_cluster(Tokens tokens, std::span<const double> ends,
                                               const UtteranceEndConfig& c) {
    const std::size_t n = tokens.size();
    if (n < 2) return std::nullopt;
    const auto j = utter_last_final(tokens, n - 1);
    if (!j) return std::nullopt;
    const double last_end = ends[n - 1];
    if (!std::isfinite(last_end)) return std::nullopt;
    std::size_t start = n - 1;
    for (std::size_t i = n - 1; i > *j + 1; --i) {
        const std::size_t t = i - 1;
        if (!std::isfinite(ends[t])) break;
        if (utter_lexical(tokens[t]) || utter_final(tokens, t)) {
            if (std::abs(last_end - ends[t]) > kUtterClusterEndS) break;
            if (!(tokens[t].start >= last_end - kUtterClusterReachS)) break;
        }
        start = t;
    }
    std::size_t words = utter_words(tokens, start, n);
    if (words >= 2 && words <= c.max_short_words + 2 && utter_words(tokens, *j + 1, start) > c.max_short_words &&
        utter_unstable(tokens, start, n))
        return UtteranceEnd{*j, CommitReason::MaxSpan};
    return std::nullopt;
}

std::optional<UtteranceEnd> utter_general_span(Tokens tokens, std::span<const double> ends, double span,
                                               const UtteranceEndConfig& c) {
    const std::size_t n = tokens.size();
    const bool hard = span >= c.hard_span_s();
    if (!hard && should_wait_for_unstable_short_terminal_before_suffix(tokens, ends, true, c)) return std::nullopt;
    if (auto f = terminal_cut_before_unstable_suffix(tokens, true, c.max_short_words))
        return UtteranceEnd{*f, CommitReason::MaxSpan};
    if (tokens_start_unclean(tokens)) {
        if (hard) return UtteranceEnd{n - 1, CommitReason::MaxSpan};
        return std::nullopt;
    }
    if (utter_last_visible_terminal(tokens) || hard) return UtteranceEnd{n - 1, CommitReason::MaxSpan};
    return std::nullopt;
}

std::optional<UtteranceEnd> utter_pause(Tokens tokens, std::span<const double> ends, bool tail_speech, double gap,
                                        double span, const UtteranceEndConfig& c) {
    const std::size_t n = tokens.size();
    const bool hard = span >= c.hard_span_s();
    if (tokens_start_unclean(tokens) && !hard) return std::nullopt;
    if (should_wait_for_unstable_short_terminal_before_suffix(tokens, ends, tail_speech, c)) return std::nullopt;
    if (auto f = terminal_cut_before_unstable_suffix(tokens, tail_speech, tail_speech ? c.max_short_words : 2))
        return UtteranceEnd{*f, CommitReason::SilenceAfterWord};
    const bool hold_short = tail_speech || gap < c.short_utterance_hold_s;
    const std::size_t words = lexical_word_count(tokens);
    if (words >= 2 && words <= 3 && !utter_last_visible_terminal(tokens) && hold_short) return std::nullopt;
    if (!hard && words >= 1 && words <= 3 && utter_last_token_is_final_and_visible(tokens)) {
        bool earlier_final = false;
        for (std::size_t i = 0; i + 1 < n && !earlier_final; ++i) earlier_final = utter_final(tokens, i);
        if (!earlier_final && utter_unstable(tokens, 0, n) && hold_short) return std::nullopt;
    }
    if (should_wait_for_single_word_context(tokens, ends, tail_speech, gap, c.single_word_hold_s)) return std::nullopt;
    return UtteranceEnd{n - 1, CommitReason::SilenceAfterWord};
}

}  // namespace

std::string_view commit_reason_name(CommitReason reason) {
    switch (reason) {
        case CommitReason::SentenceFinal: return "SentenceFinal";
        case CommitReason::SilenceAfterWord: return "SilenceAfterWord";
        case CommitReason::SpeakerChange: return "SpeakerChange";
        case CommitReason::MaxSpan: return "MaxSpan";
    }
    return "?";
}

double UtteranceEndConfig::hard_span_s() const { return min_span_s * std::max(max_span_factor, 1.0); }

bool is_sentence_final(std::string_view text, std::size_t index, std::span<const TokenTiming> tokens) {
    auto last = last_code_point(text);
    if (!last) return false;
    if (*last == U'?' || *last == U'!') return true;
    if (*last != U'.') return false;
    std::string_view s = text;
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    while (!s.empty()) {
        auto c = last_code_point(s);
        if (is_unicode_alphabetic(*c)) break;
        s.remove_suffix(last_utf8_chars(s, 1).size());
    }
    std::string stem(trim_start_unicode(to_lower_utf8(s)));
    for (auto a : kUtterAbbreviations)
        if (stem == a) return false;
    if (stem.size() == 1 && stem[0] >= 'a' && stem[0] <= 'z' && index + 1 < tokens.size()) {
        std::string_view next = trim_start_unicode(tokens[index + 1].text);
        if (!next.empty() && next[0] >= 'A' && next[0] <= 'Z') return false;
    }
    return true;
}

bool tokens_start_unclean(std::span<const TokenTiming> tokens) {
    for (const auto& t : tokens) {
        std::string_view rest = trim_start_unicode(t.text);
        if (rest.empty()) continue;
        const bool spaced = rest.size() != t.text.size();
        const char32_t c = *first_code_point(rest);
        if (!spaced && is_unicode_alphanumeric(c)) return true;
        if (c < 0x80) {
            bool punct = is_ascii_punctuation(c);
            bool opener = c == U'"' || c == U'\'' || c == U'(' || c == U'[' || c == U'{';
            if ((punct && !opener) || (c >= U'a' && c <= U'z')) return true;
        }
        return false;
    }
    return false;
}

bool should_wait_for_single_word_context(std::span<const TokenTiming> tokens, std::span<const double> ends,
                                         bool tail_speech, double gap, double hold_s) {
    if (lexical_word_count(tokens) != 1) return false;
    if (utter_last_visible_terminal(tokens)) return false;
    if (tail_speech || gap < hold_s) return true;
    for (std::size_t i = 0; i < tokens.size() && i < ends.size(); ++i)
        if (utter_lexical(tokens[i]) && std::isfinite(ends[i]) && ends[i] - tokens[i].start >= kUtterMinWordS)
            return false;
    return true;
}

std::optional<std::size_t> terminal_cut_before_unstable_suffix(std::span<const TokenTiming> tokens, bool use_limit,
                                                               std::size_t max_words) {
    const std::size_t n = tokens.size();
    if (n < 3) return std::nullopt;
    const std::size_t limit = use_limit ? max_words : 2;
    for (std::size_t f = n - 1; f > 0; --f) {
        const std::size_t at = f - 1;
        if (!utter_final(tokens, at)) continue;
        std::size_t words = utter_words(tokens, at + 1, n);
        if (words < 1 || words > limit) continue;
        auto lv = utter_last_visible(tokens, at + 1, n);
        if (lv && token_ends_sentence(tokens[*lv])) continue;
        return at;
    }
    return std::nullopt;
}

bool should_wait_for_unstable_short_terminal_before_suffix(std::span<const TokenTiming> tokens,
                                                           std::span<const double> ends, bool active,
                                                           const UtteranceEndConfig& config) {
    const std::size_t n = tokens.size();
    if (!active || n < 3 || ends.empty()) return false;
    const double span = ends.back() - tokens.front().start;
    if (!(span < config.hard_span_s())) return false;
    const auto t = utter_last_final(tokens, n - 1);
    if (!t) return false;
    const std::size_t s = utter_sentence_start(tokens, *t);
    const std::size_t sentence_words = utter_words(tokens, s, *t + 1);
    if (sentence_words < 1 || sentence_words > config.max_short_words + 1) return false;
    if (utter_words(tokens, *t + 1, n) < 1) return false;
    auto lv = utter_last_visible(tokens, *t + 1, n);
    if (lv && token_ends_sentence(tokens[*lv])) return false;
    if (!utter_last_two_low(tokens, s, *t + 1)) return false;
    for (std::size_t i = *t + 1; i < n; ++i)
        if (utter_lexical(tokens[i])) return tokens[i].start - tokens[*t].start <= kUtterSuffixLeadS;
    return false;
}

std::optional<UtteranceEnd> find_utterance_end_with_tail_speech(std::span<const TokenTiming> tokens,
                                                                std::span<const double> ends,
                                                                std::span<const std::vector<float>> embeddings,
                                                                bool tail_speech, const UtteranceEndConfig& config,
                                                                double now) {
    const std::size_t n = tokens.size();
    if (n == 0) return std::nullopt;
    const double gap = ends.empty() ? 0.0 : now - ends.back();
    const double span = ends.empty() ? 0.0 : ends.back() - tokens.front().start;
    if (!ends.empty() && gap >= config.silence_commit_s) return utter_pause(tokens, ends, tail_speech, gap, span, config);

    if (embeddings.size() == n) {
        if (auto at = utter_speaker_change(embeddings, 1.0f - config.speaker_change_margin))
            return UtteranceEnd{*at, CommitReason::SpeakerChange};
    }
    if (ends.empty() || !(span >= config.min_span_s)) return std::nullopt;
    if (tail_speech && span < config.hard_span_s()) {
        if (utter_lone_period_waits(tokens, ends)) return std::nullopt;
    } else if (tail_speech && utter_last_token_is_final_and_visible(tokens)) {
        bool skip_cluster = false;
        if (auto cut = utter_tail_group(tokens, config, skip_cluster)) return cut;
        if (!skip_cluster)
            if (auto cut = utter_tail_cluster(tokens, ends, config)) return cut;
    }
    return utter_general_span(tokens, ends, span, config);
}

}  // namespace qv::transcription

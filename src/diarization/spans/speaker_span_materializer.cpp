#include "diarization/spans/speaker_span_materializer.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/code_points.h"
#include "core/unicode.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_shape.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "transcription/token_text.h"

namespace qv::diarization {
namespace {

using Tokens = std::span<const TokenTiming>;
using span_boundary_tokens::ends_with_terminal_mark;

// A question only belongs to the same prompt as the next one this close behind it.
constexpr double kMatSamePromptS = 3.0;
// Both turn cues are above the builder's 0.8 for a strong cue, so they cut without voice votes; a
// question ranks above a heard speaker change (0.88), the reply shapes just under it.
constexpr float kMatQuestionCue = 0.9f;
constexpr float kMatTurnCue = 0.82f;
// Cues closer than this are one boundary; thinning keeps the first.
constexpr double kMatCueGapS = 0.03;
// The same eight tokens as a short reply in the materializer's settings.
constexpr std::size_t kMatDialogueMaxTokens = 8;
// How far a statement before a question looks for the question.
constexpr std::size_t kMatQuestionScanTokens = 14;
// The same 0.2 s at which the builder lets a pause outrank a sentence end.
constexpr double kMatAnchorPauseS = 0.2;
// A one-letter capital ("I") followed by a short sentence is no new turn.
constexpr std::size_t kMatCapitalScanTokens = 8;
// The short sentence must end within 8 tokens and 2.75 s of the capital; a longer one stands on
// its own and may open a turn.
constexpr double kMatCapitalScanS = 2.75;
// The capital and at least one more word. The upper bound never binds while the scan stops at
// 8 tokens.
constexpr std::size_t kMatCapitalMinContent = 2;
constexpr std::size_t kMatCapitalMaxContent = 10;
// A lower-case sentence ending right after a pause continues the one before it.
constexpr std::size_t kMatLowerScanTokens = 8;
// Longer would let a new turn that the decoder began in lower case be taken for a continuation.
constexpr double kMatLowerScanS = 2.5;
// A sentence end cuts only after four words, so a short opener stays with what follows it.
constexpr std::size_t kMatTerminalMinLeftWords = 4;
// Four words after the cut are a sentence of their own; two or three must end the row and be
// spoken over at least 0.75 s, so a quick tag stays with the sentence before it.
constexpr std::size_t kMatTerminalRightWords = 4;
constexpr std::size_t kMatTerminalShortRightWords = 2;
constexpr double kMatTerminalShortRightS = 0.75;

char mat_last_char(std::string_view text) {
    std::string_view t = trim_end_unicode(text);
    return t.empty() ? '\0' : t.back();
}
bool mat_ends_period_or_bang(std::string_view text) {
    char c = mat_last_char(text);
    return c == '.' || c == '!';
}
bool mat_ends_question(std::string_view text) { return mat_last_char(text) == '?'; }
bool mat_is_content(const TokenTiming& t) { return has_alphanumeric(t.text); }

std::optional<std::size_t> mat_first_content_at(Tokens tokens, std::size_t from) {
    for (std::size_t k = from; k < tokens.size(); ++k)
        if (mat_is_content(tokens[k])) return k;
    return std::nullopt;
}

// The last token before v that trims to something.
std::optional<std::size_t> mat_last_nonempty_before(Tokens tokens, std::size_t v) {
    for (std::size_t k = v; k > 0; --k)
        if (!span_boundary_tokens::is_blank_text(tokens[k - 1].text)) return k - 1;
    return std::nullopt;
}

bool mat_sentence_end_or_pause_before(Tokens tokens, std::size_t v) {
    auto q = mat_last_nonempty_before(tokens, v);
    if (!q || v >= tokens.size()) return false;
    const auto& t = tokens[*q];
    if (ends_with_terminal_mark(t.text)) return true;
    return t.end > t.start && tokens[v].start - t.end >= kMatAnchorPauseS;
}

// Scans tokens from v (at most `max_tokens`, each starting at most `max_s` after `anchor_start`)
// to the first sentence end; the number of content tokens from v up to it, or none when the scan
// runs out first.
std::optional<std::size_t> mat_content_to_sentence_end(Tokens tokens, std::size_t v, std::size_t max_tokens,
                                                       double anchor_start, double max_s) {
    std::size_t content = 0;
    for (std::size_t k = v; k < tokens.size() && k - v < max_tokens; ++k) {
        if (!(tokens[k].start - anchor_start <= max_s)) return std::nullopt;
        content += mat_is_content(tokens[k]);
        if (ends_with_terminal_mark(tokens[k].text)) return content;
    }
    return std::nullopt;
}

// A lone capital letter word ("I") opens a short sentence after a cut that ends no sentence.
bool mat_capital_fragment_veto(Tokens tokens, std::size_t v) {
    auto q = mat_last_nonempty_before(tokens, v);
    if (!q || ends_with_terminal_mark(tokens[*q].text)) return false;
    auto c = mat_first_content_at(tokens, v);
    if (!c) return false;
    const std::string_view text = tokens[*c].text;
    if (!transcription::first_word_char_is_capital(text) ||
        speaker_span_atomizer::token_content_char_count(text) != 1)
        return false;
    auto content =
        mat_content_to_sentence_end(tokens, v, kMatCapitalScanTokens, tokens[*c].start, kMatCapitalScanS);
    return content && *content >= kMatCapitalMinContent && *content <= kMatCapitalMaxContent;
}

// The text after a pause continues in lower case and ends its sentence soon.
bool mat_lowercase_continuation_veto(Tokens tokens, std::size_t v) {
    auto c = mat_first_content_at(tokens, v);
    if (!c) return false;
    if (!transcription::first_word_char_is_lowercase(tokens[*c].text) ||
        !std::isfinite(tokens[*c].start))
        return false;
    auto content = mat_content_to_sentence_end(tokens, v, kMatLowerScanTokens, tokens[*c].start, kMatLowerScanS);
    return content && *content > 1;
}

// Tokens from i on reach a question of at least 2 content tokens within `max_tokens`, before
// any sentence ending in "." or "!". With `last_ends`, the row's last token also ends the scan.
bool mat_question_follows(Tokens tokens, std::size_t i, std::size_t max_tokens, bool last_ends) {
    std::size_t content = 0;
    for (std::size_t k = i; k < tokens.size() && k - i < max_tokens; ++k) {
        content += mat_is_content(tokens[k]);
        if (mat_ends_question(tokens[k].text)) return content >= 2;
        if (mat_ends_period_or_bang(tokens[k].text)) return false;
        if (last_ends && k + 1 == tokens.size()) return false;
    }
    return false;
}

std::optional<MaterializationReason> mat_terminal_cut(Tokens tokens, std::size_t v) {
    const std::size_t n = tokens.size();
    if (span_boundary_tokens::lexical_word_count(tokens.first(v)) < kMatTerminalMinLeftWords)
        return std::nullopt;
    std::size_t right = span_boundary_tokens::lexical_word_count(tokens.subspan(v));
    if (right >= kMatTerminalRightWords) return MaterializationReason::TerminalPunctuation;
    if (right < kMatTerminalShortRightWords || !ends_with_terminal_mark(tokens.back().text)) return std::nullopt;
    auto w = mat_first_content_at(tokens, v);
    if (!w) return std::nullopt;
    // A short right side must be spoken over at least this long to be a turn of its own.
    for (std::size_t k = n; k > v; --k) {
        const auto& t = tokens[k - 1];
        if (!std::isfinite(t.start) || !std::isfinite(t.end) || t.start > t.end) continue;
        if (t.end - tokens[*w].start >= kMatTerminalShortRightS) return MaterializationReason::TerminalPunctuation;
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::string_view materialization_reason_name(MaterializationReason reason) {
    switch (reason) {
        case MaterializationReason::VerifiedExternal: return "VerifiedExternal";
        case MaterializationReason::OverlapEdge: return "OverlapEdge";
        case MaterializationReason::AcousticBoundary: return "AcousticBoundary";
        case MaterializationReason::QuestionHandoff: return "QuestionHandoff";
        case MaterializationReason::ShortReplyTurn: return "ShortReplyTurn";
        case MaterializationReason::TerminalPunctuation: return "TerminalPunctuation";
    }
    return "VerifiedExternal";
}

std::vector<MaterializedSplit> SpeakerSpanMaterializer::materialize(std::span<const TokenTiming> tokens,
                                                                    std::span<const CutProposal> proposals) const {
    std::vector<MaterializedSplit> out;
    const std::size_t n = tokens.size();
    const std::size_t min_side = std::max<std::size_t>(min_side_tokens, 1);
    for (const auto& p : proposals) {
        auto cut = span_boundary_tokens::normalize_split_index(tokens, p.token_index);
        if (!cut || *cut < min_side || n - *cut < min_side) continue;
        const std::size_t v = *cut;
        auto accept = [&](MaterializationReason reason) { out.push_back({v, p.source, reason}); };
        if (p.source == BoundarySource::External || p.source == BoundarySource::PyannoteSpeakerChange) {
            accept(MaterializationReason::VerifiedExternal);
            continue;
        }
        if (mat_capital_fragment_veto(tokens, v)) continue;
        const bool anchored = mat_sentence_end_or_pause_before(tokens, v);
        if (p.source == BoundarySource::OverlapEdge && anchored) {
            accept(MaterializationReason::OverlapEdge);
            continue;
        }
        if ((p.source == BoundarySource::TokenPause || p.source == BoundarySource::EmbeddingShift) &&
            acoustic_boundaries && anchored) {
            const auto& q = tokens[*mat_last_nonempty_before(tokens, v)];
            if (ends_with_terminal_mark(q.text)) {
                accept(MaterializationReason::AcousticBoundary);
                continue;
            }
            bool enough_words =
                span_boundary_tokens::lexical_word_count(tokens.first(v)) >= min_words_before;
            if (enough_words && !mat_lowercase_continuation_veto(tokens, v)) {
                double gap = tokens[v].start - q.end;
                if (std::isfinite(gap) && gap >= acoustic_pause) {
                    accept(MaterializationReason::AcousticBoundary);
                    continue;
                }
            }
        }
        if (mat_ends_question(tokens[v - 1].text) &&
            !speaker_span_materializer::followed_by_question_in_same_prompt(tokens, v)) {
            accept(MaterializationReason::QuestionHandoff);
            continue;
        }
        if (lexical_turn_shapes) {
            if (speaker_span_materializer::is_short_reply_turn_shape(tokens, v, max_reply_tokens) ||
                speaker_span_materializer::is_short_statement_before_question_shape(tokens, v, max_reply_tokens)) {
                accept(MaterializationReason::ShortReplyTurn);
                continue;
            }
            if (max_reply_tokens > 0 && mat_ends_period_or_bang(tokens[v - 1].text) &&
                mat_question_follows(tokens, v, max_reply_tokens, true)) {
                accept(MaterializationReason::ShortReplyTurn);
                continue;
            }
        }
        if (terminal_punctuation_splits && anchored && ends_with_terminal_mark(tokens[v - 1].text)) {
            if (auto reason = mat_terminal_cut(tokens, v)) accept(*reason);
        }
    }
    return out;
}

namespace speaker_span_materializer {

bool followed_by_question_in_same_prompt(std::span<const TokenTiming> tokens, std::size_t i) {
    if (i == 0 || i >= tokens.size()) return false;
    const double e = tokens[i - 1].end;
    for (std::size_t k = i; k < tokens.size(); ++k) {
        const auto& t = tokens[k];
        if (std::isfinite(e) && std::isfinite(t.start) && t.start > e + kMatSamePromptS) return false;
        if (mat_ends_question(t.text)) return true;
        if (mat_ends_period_or_bang(t.text)) return false;
    }
    return false;
}

bool is_short_reply_turn_shape(std::span<const TokenTiming> tokens, std::size_t i, std::size_t max_tokens) {
    if (i == 0 || i >= tokens.size() || !mat_ends_period_or_bang(tokens[i - 1].text)) return false;
    for (std::size_t k = i - 1; k > 0; --k) {
        if (!ends_with_terminal_mark(tokens[k - 1].text)) continue;
        // tokens[k - 1] ends the sentence before the reply tokens[k, i).
        return i - k <= max_tokens && mat_ends_question(tokens[k - 1].text);
    }
    return false;
}

bool is_short_statement_before_question_shape(std::span<const TokenTiming> tokens, std::size_t i,
                                              std::size_t max_tokens) {
    if (i == 0 || i >= tokens.size() || !mat_ends_period_or_bang(tokens[i - 1].text)) return false;
    std::size_t j = 0;
    for (std::size_t k = i - 1; k > 0; --k)
        if (ends_with_terminal_mark(tokens[k - 1].text)) {
            j = k;
            break;
        }
    const std::size_t length = i - j;
    if (length < 1 || length > max_tokens) return false;
    return mat_question_follows(tokens, i, kMatQuestionScanTokens, false);
}

std::vector<SpanBoundaryCandidate> question_turn_candidates(std::span<const TokenTiming> tokens) {
    std::vector<SpanBoundaryCandidate> out;
    for (std::size_t i = 1; i < tokens.size(); ++i)
        if (mat_ends_question(tokens[i - 1].text) && !followed_by_question_in_same_prompt(tokens, i))
            out.push_back({tokens[i].start, kMatQuestionCue, BoundarySource::TurnCue});
    return out;
}

std::vector<SpanBoundaryCandidate> dialogue_turn_candidates(std::span<const TokenTiming> tokens) {
    auto out = question_turn_candidates(tokens);
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        bool cue = is_short_reply_turn_shape(tokens, i, kMatDialogueMaxTokens) ||
                   is_short_statement_before_question_shape(tokens, i, kMatDialogueMaxTokens);
        if (!cue && mat_ends_period_or_bang(tokens[i - 1].text) && !ends_with_terminal_mark(tokens[i].text))
            cue = mat_question_follows(tokens, i, kMatDialogueMaxTokens, false);
        if (cue) out.push_back({tokens[i].start, kMatTurnCue, BoundarySource::TurnCue});
    }
    sort_and_thin_candidates(out, kMatCueGapS);
    return out;
}

}  // namespace speaker_span_materializer

}  // namespace qv::diarization

#include "diarization/spans/speaker_span_decision.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_null.h"
#include "core/unicode.h"
#include "diarization/spans/pyannote_majority.h"
#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/speaker_span_terminal_bridge.h"
#include "transcription/token_timeline.h"

namespace qv::diarization {
namespace {

using Tokens = std::span<const TokenTiming>;
using transcription::token_end_or_start;

// A cut where the segmentation model heard another speaker ranks above every text and pause cue
// (0.45 at most) and just under a full embedding shift.
constexpr float kDecPyannoteChange = 0.88f;
// A pyannote group counts as a speaker turn from this length and this many lexical rows.
constexpr double kDecGroupMinS = 0.45;
constexpr std::size_t kDecGroupMinLexical = 2;
// Cues closer than this name one boundary seen by two sources; thinning keeps the first, so they
// cannot cut a sliver between them.
constexpr double kDecCandidateGapS = 0.03;
// Lower marks words of one voice as cross-talk; higher lets cross-talk pass as one speaker's. The
// builder and the session-end atomizer use the same bar.
constexpr float kDecOverlapRatio = 0.35f;
// The materializer's own defaults, named here so the decision's settings read in one place.
constexpr std::size_t kDecMaxReplyTokens = 8;
constexpr double kDecAcousticPauseS = 0.55;
constexpr std::size_t kDecMinWordsBefore = 6;
// The tail decision itself wants four tokens before the cut, so a shorter row has no stranded tail.
constexpr std::size_t kDecTailMinTokens = 4;
// Feature rows just outside the words still tell who said the first and last of them.
constexpr double kDecWindowPadS = 0.05;
// Only the next part's opening is compared with the stranded tail: further in, the label follows
// whoever talks most, not who spoke right after the cut.
constexpr std::size_t kDecOpeningWords = 4;
constexpr double kDecOpeningMaxS = 1.5;
// With fewer words or under a second the voice evidence is too thin to call the child clean, and
// it stays disputed.
constexpr std::size_t kDecCleanMinLexical = 4;
constexpr double kDecCleanMinS = 1.0;
// A guard only: the largest base plus cue today is 0.94. It keeps a table change from claiming
// certainty for a cut child.
constexpr float kDecMaxConfidence = 0.98f;

bool dec_lexical(const TokenTiming& t) { return has_alphanumeric(t.text); }

std::optional<float> dec_f32(const std::optional<double>& v) {
    if (!v || !std::isfinite(*v)) return std::nullopt;
    auto f = static_cast<float>(*v);
    if (!std::isfinite(f)) return std::nullopt;
    return f;
}

}  // namespace

namespace speaker_span_decision {

SpanTokenSignals signals_from_token_row(const db::TokenFeatureRow& r) {
    return SpanTokenSignals{.f0_mean = dec_f32(r.f0_mean),
                            .rms_mean = dec_f32(r.rms_mean),
                            .voiced_fraction = dec_f32(r.voiced_fraction),
                            .spectral_centroid = dec_f32(r.spectral_centroid),
                            .cpp_db = dec_f32(r.cpp_db),
                            .h1_h2_db = dec_f32(r.h1_h2_db),
                            .h1_a3_db = dec_f32(r.h1_a3_db),
                            .naq = dec_f32(r.naq),
                            .hnr_db = dec_f32(r.hnr_db),
                            .jitter_pct = dec_f32(r.jitter_pct),
                            .shimmer_pct = dec_f32(r.shimmer_pct),
                            .formant_f1 = dec_f32(r.formant_f1),
                            .formant_f2 = dec_f32(r.formant_f2),
                            .formant_f3 = dec_f32(r.formant_f3),
                            .pyannote_dom_speaker = r.pyannote_dom_speaker,
                            .pyannote_overlap_local_ratio = dec_f32(r.pyannote_overlap_local_ratio),
                            .t_start = r.t_start,
                            .t_end = r.t_end};
}

}  // namespace speaker_span_decision

namespace {

// Consecutive feature rows of one pyannote label (or of none).
struct DecGroup {
    std::optional<std::int32_t> label;
    double start = 0.0;
    double end = 0.0;
    std::size_t lexical = 0;
    bool qualifies() const { return label && lexical >= kDecGroupMinLexical && end - start >= kDecGroupMinS; }
};

// A labelled group's neighbour on one side is another speaker when the nearest labelled group
// that way has another label. Unlabelled rows between are passed over: a word whose window is
// mostly the pause before it (its start at the last word's end, as recognisers time words) has
// silence for its label, and a speaker's own pause is no change of speaker; none labelled that
// way, no one else speaks there.
bool dec_other_speaker_beside(std::span<const DecGroup> groups, std::size_t g, bool before) {
    for (std::size_t k = g; before ? k-- > 0 : ++k < groups.size();)
        if (groups[k].label) return groups[k].label != groups[g].label;
    return false;
}

std::vector<SpanBoundaryCandidate> dec_pyannote_candidates(std::span<const DecGroup> groups) {
    std::vector<SpanBoundaryCandidate> out;
    if (groups.size() < 2) return out;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const DecGroup& group = groups[g];
        if (!group.qualifies()) continue;
        if (g > 0 && dec_other_speaker_beside(groups, g, true))
            out.push_back({group.start, kDecPyannoteChange, BoundarySource::PyannoteSpeakerChange});
        if (dec_other_speaker_beside(groups, g, false))
            out.push_back({group.end, kDecPyannoteChange, BoundarySource::PyannoteSpeakerChange});
    }
    return out;
}

// Cut candidates: the left edge of every span but the first, and (when asked) every sentence end.
std::vector<CutProposal> dec_proposals(Tokens tokens, std::span<const SpeakerSpan> spans, bool sentence_ends) {
    std::vector<CutProposal> out;
    for (std::size_t k = 1; k < spans.size(); ++k)
        if (spans[k].boundary_left) out.push_back({spans[k].token_start, *spans[k].boundary_left});
    if (sentence_ends)
        for (std::size_t i = 1; i < tokens.size(); ++i)
            if (span_boundary_tokens::ends_with_terminal_mark(tokens[i - 1].text))
                out.push_back({i, BoundarySource::TokenPunctuation});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.token_index < b.token_index; });
    auto last = std::unique(out.begin(), out.end(),
                            [](const auto& a, const auto& b) { return a.token_index == b.token_index; });
    out.erase(last, out.end());
    return out;
}

// Whether the audio says the tail tokens[tail_start, split) and the opening of tokens[split, next)
// came from different pyannote speakers; none when the times give no usable windows.
std::optional<bool> dec_tail_speakers_differ(Tokens tokens, std::span<const SpanTokenSignals> signals,
                                             std::size_t tail_start, std::size_t split, std::size_t next) {
    std::vector<const TokenTiming*> tail, right;
    for (std::size_t k = tail_start; k < split; ++k)
        if (dec_lexical(tokens[k])) tail.push_back(&tokens[k]);
    for (std::size_t k = split; k < next; ++k)
        if (dec_lexical(tokens[k])) right.push_back(&tokens[k]);
    if (tail.empty() || right.empty()) return std::nullopt;
    const double t0 = tail.front()->start, t1 = token_end_or_start(*tail.back());
    if (!std::isfinite(t0) || !std::isfinite(t1) || t1 < t0) return std::nullopt;
    const double r0 = right.front()->start;
    if (!std::isfinite(r0) || token_end_or_start(*right.back()) < r0) return std::nullopt;
    const TokenTiming* opening_end = right[std::min(right.size(), kDecOpeningWords) - 1];
    const double r1 = std::max(std::min(token_end_or_start(*opening_end), r0 + kDecOpeningMaxS), r0);
    auto left_label = speaker_span_decision::dominant_pyannote_signal(signals, t0 - kDecWindowPadS, t1 + kDecWindowPadS);
    auto right_label = speaker_span_decision::dominant_pyannote_signal(signals, r0 - kDecWindowPadS, r1 + kDecWindowPadS);
    return left_label && right_label && *left_label != *right_label;
}

// A cut that strands the last word or two of a sentence run into the next part moves in front
// of them, unless the audio shows a speaker change there.
void dec_adjust_terminal_tails(Tokens tokens, std::span<const SpanTokenSignals> signals,
                               std::vector<MaterializedSplit>& splits) {
    const std::size_t n = tokens.size();
    if (n < kDecTailMinTokens || splits.empty()) return;
    auto by_index = [](const auto& a, const auto& b) { return a.token_index < b.token_index; };
    std::stable_sort(splits.begin(), splits.end(), by_index);
    std::vector<std::size_t> before;
    for (const auto& s : splits) before.push_back(s.token_index);
    for (std::size_t k = 0; k < splits.size(); ++k) {
        const std::size_t index = before[k];
        const std::size_t p = k == 0 ? 0 : before[k - 1];
        const std::size_t next = k + 1 < before.size() ? before[k + 1] : n;
        if (!(p < index && index < next)) continue;
        auto tail = speaker_span_terminal_bridge::terminal_bridge_tail_decision(tokens.subspan(p, index - p),
                                                                               tokens.subspan(index, next - index));
        if (!tail) continue;
        const std::size_t moved = p + tail->split_token_index;
        if (!signals.empty() && dec_tail_speakers_differ(tokens, signals, moved, index, next) == true) continue;
        if (p < moved && moved < index) splits[k].token_index = moved;
    }
    std::stable_sort(splits.begin(), splits.end(), by_index);
}

std::optional<BoundarySource> dec_split_source_at(std::span<const MaterializedSplit> splits, std::size_t index) {
    for (const auto& s : splits)
        if (s.token_index == index) return s.source;
    return std::nullopt;
}

float dec_base_confidence(const SpeakerSpan* span) {
    if (!span) return 0.35f;
    switch (span->purity) {
        case SpanPurity::Clean: return 0.78f;
        case SpanPurity::Mixed: return 0.45f;
        case SpanPurity::Overlap: return 0.55f;
        case SpanPurity::TooShort: return 0.62f;
        case SpanPurity::NoSignal: return 0.35f;
    }
    return 0.35f;
}

float dec_increment(std::optional<BoundarySource> source) {
    if (!source) return 0.0f;
    switch (*source) {
        case BoundarySource::External: return 0.16f;
        case BoundarySource::TurnCue: return 0.14f;
        case BoundarySource::PyannoteSpeakerChange: return 0.14f;
        case BoundarySource::TokenPunctuation: return 0.03f;
        case BoundarySource::TokenPause: return 0.05f;
        case BoundarySource::EmbeddingShift: return 0.08f;
        case BoundarySource::OverlapEdge: return 0.10f;
    }
    return 0.0f;
}

nlohmann::json dec_name(std::optional<BoundarySource> s) {
    return s ? nlohmann::json(boundary_source_name(*s)) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view span_status_word(SpanStatus status) {
    switch (status) {
        case SpanStatus::Clean: return "clean";
        case SpanStatus::PendingIdentity: return "pending_identity";
        case SpanStatus::Disputed: return "disputed";
        case SpanStatus::Overlap: return "overlap";
    }
    return "disputed";
}

namespace speaker_span_decision {

SpanDecisionEvidence evidence_from_token_rows(std::span<const db::TokenFeatureRow> rows) {
    SpanDecisionEvidence ev;
    std::vector<DecGroup> groups;
    for (const auto& r : rows) {
        const double row_end = r.t_end > r.t_start ? r.t_end : r.t_start;
        if (!std::isfinite(r.t_start) || !std::isfinite(row_end)) continue;
        const bool lexical = has_alphanumeric(r.token_text);
        if (groups.empty() || groups.back().label != r.pyannote_dom_speaker)
            groups.push_back({.label = r.pyannote_dom_speaker, .start = r.t_start});
        groups.back().end = row_end;
        groups.back().lexical += lexical;
        if (r.plda_whitened_emb && !r.plda_whitened_emb->empty())
            ev.embedding_windows.push_back({*r.plda_whitened_emb, (r.t_start + r.t_end) / 2.0});
        auto ratio = dec_f32(r.pyannote_overlap_local_ratio);
        if (lexical && ratio && *ratio >= kDecOverlapRatio) ev.overlap_regions.push_back({r.t_start, r.t_end, *ratio});
        ev.token_signals.push_back(signals_from_token_row(r));
    }
    ev.external_candidates = dec_pyannote_candidates(groups);
    sort_and_thin_candidates(ev.external_candidates, kDecCandidateGapS);
    return ev;
}

SpeakerSpanDecision decide_speaker_spans(std::span<const TokenTiming> tokens, SpanDecisionEvidence evidence,
                                         SpanDecisionOptions options) {
    SpeakerSpanDecision out;
    const std::size_t n = tokens.size();
    if (n == 0) return out;
    const std::size_t min_side = std::max<std::size_t>(options.min_side_tokens, 1);
    if (options.dialogue_turn_cues) {
        auto cues = speaker_span_materializer::dialogue_turn_candidates(tokens);
        evidence.external_candidates.insert(evidence.external_candidates.end(), cues.begin(), cues.end());
        sort_and_thin_candidates(evidence.external_candidates, kDecCandidateGapS);
    }
    SpeakerSpanBuilder builder;
    builder.min_tokens_per_side = min_side;
    out.spans = builder.build(tokens, evidence);

    const auto proposals = dec_proposals(tokens, out.spans, options.terminal_punctuation_splits);
    const SpeakerSpanMaterializer materializer{.min_side_tokens = min_side,
                                               .max_reply_tokens = kDecMaxReplyTokens,
                                               .acoustic_pause = kDecAcousticPauseS,
                                               .min_words_before = kDecMinWordsBefore,
                                               .lexical_turn_shapes = options.lexical_turn_shapes,
                                               .terminal_punctuation_splits = options.terminal_punctuation_splits,
                                               .acoustic_boundaries = true};
    out.splits = materializer.materialize(tokens, proposals);
    dec_adjust_terminal_tails(tokens, evidence.token_signals, out.splits);

    std::vector<std::size_t> indices;
    for (const auto& s : out.splits) indices.push_back(s.token_index);
    for (auto [a, b] : child_token_ranges(indices, n))
        out.children.push_back(child_decision(tokens, out.spans, out.splits, a, b));
    return out;
}

SpanChildDecision child_decision(std::span<const TokenTiming> tokens, std::span<const SpeakerSpan> spans,
                                 std::span<const MaterializedSplit> splits, std::size_t a, std::size_t b) {
    const SpeakerSpan* span = best_covering_span(spans, a, b);
    auto left = dec_split_source_at(splits, a);
    if (!left && span) left = span->boundary_left;
    auto right = dec_split_source_at(splits, b);
    if (!right && span) right = span->boundary_right;
    SpanChildDecision child;
    child.status = status_for_child(span ? std::optional(span->purity) : std::nullopt, tokens, a, b, left, right);
    child.confidence = confidence_for_child(span, left, right);
    child.evidence_json = evidence_json(span, a, b, child.status, left, right);
    child.text = span_boundary_tokens::reconstruct_text(tokens.subspan(a, b - a));
    child.token_start = a;
    child.token_end = b;
    child.start_time = tokens[a].start;
    child.end_time = token_range_end_secs(tokens, b);
    child.boundary_left = left;
    child.boundary_right = right;
    return child;
}

std::optional<std::int32_t> dominant_pyannote_signal(std::span<const SpanTokenSignals> signals, double t0, double t1) {
    return midpoint_pyannote_majority(signals, t0, t1);
}

const SpeakerSpan* best_covering_span(std::span<const SpeakerSpan> spans, std::size_t token_start,
                                      std::size_t token_end) {
    const SpeakerSpan* best = nullptr;
    for (const auto& s : spans)
        if (s.token_start <= token_start && s.token_end >= token_end &&
            (!best || s.token_end - s.token_start < best->token_end - best->token_start))
            best = &s;
    if (best || spans.empty()) return best;
    if (spans.size() == 1) return &spans.front();
    auto distance = [&](const SpeakerSpan& s) {
        auto gap = [](std::size_t x, std::size_t y) { return x > y ? x - y : y - x; };
        return gap(s.token_start, token_start) + gap(s.token_end, token_end);
    };
    for (const auto& s : spans)
        if (!best || distance(s) < distance(*best)) best = &s;
    return best;
}

SpanStatus status_for_child(std::optional<SpanPurity> purity, std::span<const TokenTiming> tokens,
                            std::size_t token_start, std::size_t token_end, std::optional<BoundarySource> left,
                            std::optional<BoundarySource> right) {
    if (purity) {
        switch (*purity) {
            case SpanPurity::Clean: return SpanStatus::Clean;
            case SpanPurity::Mixed: return SpanStatus::Disputed;
            case SpanPurity::Overlap: return SpanStatus::Overlap;
            case SpanPurity::TooShort: return SpanStatus::PendingIdentity;
            case SpanPurity::NoSignal: break;
        }
    }
    if (!(token_start < token_end && token_end <= tokens.size()) || left || right) return SpanStatus::Disputed;
    auto child = tokens.subspan(token_start, token_end - token_start);
    auto lexical = static_cast<std::size_t>(std::count_if(child.begin(), child.end(), dec_lexical));
    const double start = tokens[token_start].start, end = token_range_end_secs(tokens, token_end);
    const bool long_enough = std::isfinite(start) && std::isfinite(end) && end - start >= kDecCleanMinS;
    return lexical >= kDecCleanMinLexical && long_enough ? SpanStatus::Clean : SpanStatus::Disputed;
}

float confidence_for_child(const SpeakerSpan* span, std::optional<BoundarySource> left,
                           std::optional<BoundarySource> right) {
    return std::min(dec_base_confidence(span) + std::max(dec_increment(left), dec_increment(right)), kDecMaxConfidence);
}

std::string evidence_json(const SpeakerSpan* span, std::size_t token_start, std::size_t token_end, SpanStatus status,
                          std::optional<BoundarySource> left, std::optional<BoundarySource> right) {
    nlohmann::json j;
    j["best_split_gain"] = finite_or_null(span ? span->best_split_gain : 0.0f);
    j["boundary_left"] = dec_name(left);
    j["boundary_right"] = dec_name(right);
    j["corroborating_families"] = span ? span->corroborating_families : std::size_t{0};
    j["embedding_windows"] = span ? span->embedding_windows : std::size_t{0};
    j["max_pairwise_distance"] = span ? finite_or_null(span->max_pairwise_distance) : nlohmann::json(nullptr);
    j["max_signal_shift_z"] = finite_or_null(span ? span->max_signal_shift_z : 0.0f);
    j["overlap_fraction"] = finite_or_null(span ? span->overlap_fraction : 0.0f);
    j["purity"] = span ? nlohmann::json(span_purity_name(span->purity)) : nlohmann::json(nullptr);
    j["self_sim_p10"] = span ? finite_or_null(span->self_sim_p10) : nlohmann::json(nullptr);
    j["signature_status"] = span ? nlohmann::json(signature_status_name(span->signature_status)) : nlohmann::json(nullptr);
    j["status"] = span_status_word(status);
    j["token_end"] = token_end;
    j["token_start"] = token_start;
    return j.dump();
}

std::vector<std::pair<std::size_t, std::size_t>> child_token_ranges(std::span<const std::size_t> split_indices,
                                                                    std::size_t n) {
    std::vector<std::size_t> sorted(split_indices.begin(), split_indices.end());
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<std::size_t, std::size_t>> out;
    if (n == 0) return out;
    std::size_t last = 0;
    for (std::size_t index : sorted) {
        if (index <= last || index >= n) continue;
        out.emplace_back(last, index);
        last = index;
    }
    out.emplace_back(last, n);
    return out;
}

}  // namespace speaker_span_decision

}  // namespace qv::diarization

/*
 * Runs a slice through a fixed series of gates and, if all pass, builds the new cluster's member
 * list, centroid, evidence and confidence. The first gate that fails decides the answer: a short
 * slice blocks, the later ones defer. The length gate has to stay first, because the time range
 * below dereferences the slice's smallest and largest elements.
 */
#include "diarization/identity/state/promotion.h"

#include <algorithm>
#include <cmath>

namespace qv::diarization::wave11 {
namespace {

// Clamps into [0, 1]; NaN counts as no confidence at all.
float unit(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); }

// A mean this close to zero has no direction: its members cancel out, and scaling it up would turn
// rounding into a centroid.
constexpr double kCentroidMinNorm = 1e-12;

}  // namespace

std::string_view defer_reason_name(DeferReason r) {
    switch (r) {
    case DeferReason::InsufficientCohesion: return "InsufficientCohesion";
    case DeferReason::NoAcousticSignal: return "NoAcousticSignal";
    case DeferReason::NoCorroborating: return "NoCorroborating";
    case DeferReason::SpanCoverageTooShort: return "SpanCoverageTooShort";
    }
    return "?";
}

std::string_view block_reason_name(BlockReason r) {
    switch (r) {
    case BlockReason::OverlapActive: return "OverlapActive";
    case BlockReason::BelowMinimumSliceLen: return "BelowMinimumSliceLen";
    case BlockReason::PendingTooNew: return "PendingTooNew";
    }
    return "?";
}

PromotionDecision PromotionEnsemble::evaluate(const CohesionInput& cohesion, const SpanInput& span,
                                              std::uint64_t anchor, const Corroboration& corroboration,
                                              std::span<const PendingEntry> slice) {
    if (slice.size() < kMinSliceLen) return Block{BlockReason::BelowMinimumSliceLen};
    if (cohesion.verdict != CohesionVerdict::Coherent) return Defer{DeferReason::InsufficientCohesion};
    const auto [lo, hi] = std::minmax_element(slice.begin(), slice.end(), [](const auto& a, const auto& b) {
        return a.timestamp < b.timestamp;
    });
    // Partial overlap is enough, but touching is not: for utterance starts from 10 to 14, a span
    // of 13-20 passes and 14-20 defers. A NaN bound defers too.
    if (!(span.start < hi->timestamp && lo->timestamp < span.end)) return Defer{DeferReason::SpanCoverageTooShort};
    const auto* llm = std::get_if<LlmCorroboration>(&corroboration);
    // Both values must reach 0.6, and NaN fails. Text, Whisper or no corroboration skips this
    // gate.
    if (llm && !(llm->p_diff >= kMinLlmCorroboration && llm->confidence >= kMinLlmCorroboration))
        return Defer{DeferReason::NoCorroborating};

    Promote p;
    std::vector<Embedding> embeddings;
    embeddings.reserve(slice.size());
    for (const auto& e : slice) {
        p.members.push_back(e.id);
        embeddings.push_back(e.embedding);
    }
    p.centroid = mean_direction(embeddings, kCentroidMinNorm);
    // No corroboration leaves the second reference without meaning; it carries 0.
    const std::uint64_t corroborating = std::visit(
        [](const auto& c) -> std::uint64_t {
            // Chosen at compile time by whether the alternative has a sequence field, so
            // NoCorroboration takes the other branch.
            if constexpr (requires { c.sequence; }) return c.sequence;
            else return 0;
        },
        corroboration);
    p.evidence = {anchor, corroborating};
    // Without a model verdict the factor is neutral and leaves the product unchanged.
    const float f = llm ? unit(llm->confidence) : 1.0f;
    // Factors are clamped before multiplying, so a score of 1.2 counts as 1 and two negative
    // values cannot yield a positive confidence. For example, 0.9, 0.8 and 0.7 give about 0.5.
    p.confidence = unit(unit(cohesion.score) * unit(span.confidence) * f);
    return p;
}

}  // namespace qv::diarization::wave11

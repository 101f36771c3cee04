// Whether a slice of pending utterances may found a new cluster: the cohesion judge must call
// it coherent, a continuity span must overlap it, and a model verdict, when that is the
// corroboration given, must be confident. Promote, Defer (wait for more evidence) or Block
// (never with this slice). Keeps no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "diarization/identity/state/events.h"
#include "diarization/identity/state/identity_space.h"
#include "diarization/identity/state/pending_set.h"

namespace qv::diarization::wave11 {

enum class DeferReason : std::uint8_t {
    InsufficientCohesion = 0,
    NoAcousticSignal = 1,
    NoCorroborating = 2,
    SpanCoverageTooShort = 3,
};
enum class BlockReason : std::uint8_t { OverlapActive = 0, BelowMinimumSliceLen = 1, PendingTooNew = 2 };
std::string_view defer_reason_name(DeferReason r);
std::string_view block_reason_name(BlockReason r);

struct Promote {
    std::vector<std::uint64_t> members;   // entry ids in slice order
    std::array<std::uint64_t, 2> evidence{};   // the anchor, then the corroborating signal
    Embedding centroid{};
    float confidence = 0.0f;              // in [0, 1]
};
struct Defer {
    DeferReason reason = DeferReason::InsufficientCohesion;
};
struct Block {
    BlockReason reason = BlockReason::BelowMinimumSliceLen;
};
using PromotionDecision = std::variant<Promote, Defer, Block>;

struct CohesionInput {
    float score = 0.0f;
    CohesionVerdict verdict = CohesionVerdict::Insufficient;
};
struct SpanInput {
    double start = 0.0;
    double end = 0.0;
    float confidence = 0.0f;
};

// The corroborating turn signal, by sequence number; only a model verdict carries confidences.
struct TextCorroboration {
    std::uint64_t sequence = 0;
};
struct LlmCorroboration {
    float p_diff = 0.0f;
    float confidence = 0.0f;
    std::uint64_t sequence = 0;
};
struct WhisperCorroboration {
    std::uint64_t sequence = 0;
};
struct NoCorroboration {};
using Corroboration = std::variant<TextCorroboration, LlmCorroboration, WhisperCorroboration, NoCorroboration>;

struct PromotionEnsemble {
    static constexpr std::size_t kMinSliceLen = 3;
    static constexpr float kMinLlmCorroboration = 0.6f;

    static PromotionDecision evaluate(const CohesionInput& cohesion, const SpanInput& span, std::uint64_t anchor,
                                      const Corroboration& corroboration, std::span<const PendingEntry> slice);
};

}  // namespace qv::diarization::wave11

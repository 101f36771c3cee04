// What the identity aggregator reports: every decision it makes on the audio loop's thread
// leaves it as one event, which the "wave11-aggregator" thread folds into the shared state
// (aggregator.h) and the audio loop may copy through the event tap. Also the small values its
// components share. Times are session seconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qv::diarization::wave11 {

enum class OverlapClass : std::uint8_t { Silence = 0, Solo = 1, BlendedAB = 2, BlendedAC = 3, BlendedBC = 4 };
bool is_blended(OverlapClass c);

enum class MergeReason : std::uint8_t { CosineConvergence = 0, UserDirected = 1 };

enum class SignalSource : std::uint8_t { Acoustic = 0, Whisper = 1, Text = 2, Llm = 3, System = 4 };
inline constexpr std::size_t kSignalSourceCount = 5;
std::string_view signal_source_name(SignalSource s);

enum class LabelConfidence : std::uint8_t { Pending = 0, Provisional = 1, High = 2, Locked = 3 };

enum class ChangeCause : std::uint8_t { Evidence = 0, Correction = 1, Demotion = 2 };

enum class CohesionVerdict : std::uint8_t { Coherent = 0, Mixed = 1, Insufficient = 2 };
inline constexpr std::size_t kCohesionVerdictCount = 3;
std::string_view cohesion_verdict_name(CohesionVerdict v);

// An invalid time range: end not after start, or a bound not finite.
struct TimeRangeError {
    enum class Kind : std::uint8_t { NonPositive, NonFinite };
    Kind kind = Kind::NonPositive;
    double start = 0.0;
    double end = 0.0;
};

// The owner of a time range (attribution.h); an empty AttributionResult is "Pending".
struct Owned {
    std::int32_t cluster_id = 0;
    float observation_confidence = 0.0f;
    double overlap_seconds = 0.0;
};
using AttributionResult = std::optional<Owned>;

// One record of the attribution history: which cluster spoke from start to end. A Redirected
// entry's cluster was merged into redirect_to; lookups follow the chain.
struct AttributionEntry {
    enum class Kind : std::uint32_t { Direct = 0, Redirected = 1 };
    Kind kind = Kind::Direct;
    std::int32_t redirect_to = 0;
    double start = 0.0;
    double end = 0.0;
    double observed_at = 0.0;   // producers store the start here
    std::int32_t cluster_id = 0;
    float confidence = 0.0f;
};

// ---- The diarization stream --------------------------------------------------------------

struct ClusterCommitted {
    std::vector<std::uint64_t> pending_ids;   // sequence numbers of the turn signals behind it
    double at = 0.0;                          // start of the utterance that triggered it
    double start = 0.0;
    double end = 0.0;
    std::int32_t cluster_id = 0;
    std::uint32_t member_count = 0;
    float confidence = 0.0f;
};
struct Attributed {
    double start = 0.0;
    double end = 0.0;
    double observed_at = 0.0;
    std::int32_t cluster_id = 0;
    float confidence = 0.0f;
};
struct OverlapClassified {
    double start = 0.0;
    double end = 0.0;
    double at = 0.0;
    OverlapClass overlap_class = OverlapClass::Silence;
};
struct TurnSignalRecorded {
    std::uint64_t sequence = 0;
};
struct CohesionJudged {
    double at = 0.0;
    float score = 0.0f;
    std::uint32_t slice_len = 0;
    CohesionVerdict verdict = CohesionVerdict::Insufficient;
};
struct ContinuitySpanClosed {
    double start = 0.0;
    double end = 0.0;
    float confidence = 0.0f;
};
struct PendingAdmitted {
    std::uint64_t pending_id = 0;
    double timestamp = 0.0;
};
struct PendingResolved {
    double start = 0.0;
    std::int32_t cluster_id = 0;
};
using DiarizationEvent = std::variant<ClusterCommitted, Attributed, OverlapClassified, TurnSignalRecorded,
                                      CohesionJudged, ContinuitySpanClosed, PendingAdmitted, PendingResolved>;

// ---- The merge stream --------------------------------------------------------------------

struct MergeEvent {
    std::vector<std::pair<double, double>> redirected_ranges;   // history ranges re-pointed to the winner
    double at = 0.0;
    std::int32_t loser = 0;
    std::int32_t winner = 0;
    float cosine = 0.0f;
    MergeReason reason = MergeReason::CosineConvergence;
};

// ---- The correction stream: the effects of one user correction -----------------------------

struct Labeled {
    std::string label;
    std::uint64_t session_key = 0;
    double at = 0.0;
    std::int32_t cluster_id = 0;
};
struct AttributionPatched {
    double start = 0.0;
    double end = 0.0;
    std::uint64_t session_key = 0;
    std::int32_t from_cluster = 0;   // -1: a row still pending
    std::int32_t to_cluster = 0;
};
struct LabelConfidenceChanged {
    std::uint64_t session_key = 0;
    std::int32_t cluster_id = 0;
    LabelConfidence from = LabelConfidence::Pending;
    LabelConfidence to = LabelConfidence::Pending;
    ChangeCause cause = ChangeCause::Evidence;
};
using CorrectionEvent = std::variant<Labeled, AttributionPatched, LabelConfidenceChanged>;

}  // namespace qv::diarization::wave11

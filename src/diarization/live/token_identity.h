// The speaker of a committed system block that stays one row: every token gets an embedding (the
// current decode's alignment, else the aligned-embedding store), the token classifier votes over
// the token centroids, and right after a confirmed boundary the change-point override may move
// the row to another centroid or a new one.
//
//   switch     QUORVANE_TOKEN_DIAR off: the row keeps `current_speaker`, "assign_only" for a
//              live cluster of 1 or more, else "pending"
//   lookup     per token: current decode, else store hit / drift, else miss   "[emb-lookup]"
//   boundary   a faithful-cascade or Confirmed change-point boundary within 5 s before the
//              first token drops the hysteresis on the previous dominant
//   classify   row acoustics (0.1 s or more), diarizer embeddings in the PLDA space, one tick
//   override   QUORVANE_CP_ATTRIB_OVERRIDE: tiers A, B-FORCE, NOOP-STAY, B-STAY/B/B-HOLD, NOOP
//   remember   previous dominant and last turn change; pseudo ground truth to the cascade
//
// The step itself is LiveSpeakerIdentity::classify_row; the override and the row's identity are
// its pure parts.
//
// Thread rule: the audio loop's thread. Locks are taken one at a time, except the centroid store
// and then its archive, held together for the classification and override.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "diarization/live/row_identity.h"
#include "diarization/tokens/token_centroid_store.h"

namespace qv::diarization {

// Thresholds of the override by embedding space.
inline constexpr float kPldaMoveCosine = 0.7f;
inline constexpr float kPldaStayCosine = 0.75f;
inline constexpr float kW2vMoveCosine = 0.45f;
inline constexpr float kW2vStayCosine = 0.5f;
// How far before a row's first token a boundary still counts as recent.
inline constexpr double kRecentBoundaryS = 5.0;

// The row's speaker decision as the override and the row identity read it.
struct SpeakerDecision {
    bool assigned = false;
    std::int32_t dominant = -1;
    std::optional<ClusterScore> best;
    std::optional<ClusterScore> runner_up;
    std::optional<std::vector<float>> pooled;
    bool space_is_plda = true;
    bool assign_only = false;
};

// What the override knows besides the decision.
struct OverrideContext {
    bool enabled = true;   // QUORVANE_CP_ATTRIB_OVERRIDE
    double seg_start = 0.0;
    bool faithful_recent = false;
    bool change_point_recent = false;
    std::optional<std::int32_t> previous;
    std::optional<double> last_turn_change;
    float turn_density = 0.0f;
    bool cooccurrence_recent = false;
    std::optional<float> f0;
};

// Applies the override to `decision` when it is on and applies; spawns in `store` for tiers B and
// B-FORCE. Answers the tier ("A", "B-FORCE", "NOOP-STAY", "B-STAY", "B", "B-HOLD", "NOOP"), or
// none when the override did not run.
std::optional<std::string_view> apply_change_point_override(SpeakerDecision& decision, const OverrideContext& context,
                                                            TokenCentroidStore& store);

// Whether a boundary at `t` is recent for a row starting at `seg_start`: seg_start - 5 <= t <= seg_start.
bool boundary_is_recent(double t, double seg_start);

// The row's identity from its decision: an assigned cluster of 1 or more with the store's name
// for it (else "Speaker <n>"), "assign_only" when so marked; otherwise pending.
RowIdentity row_identity_from_decision(const SpeakerDecision& decision, const TokenCentroidStore& store);

}  // namespace qv::diarization

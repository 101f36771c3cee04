// How well a slice of pending utterances hangs together: pairwise cosines of their identity
// embeddings and the time they span. The promotion ensemble only founds a cluster from a
// Coherent slice. Holds no state.
#pragma once

#include <span>

#include "diarization/identity/state/events.h"
#include "diarization/identity/state/pending_set.h"

namespace qv::diarization::wave11 {

struct CohesionScore {
    double span_seconds = 0.0;
    float mean_cosine = 0.0f;
    float p10_cosine = 0.0f;
    float rate = 0.0f;   // entries per second
    CohesionVerdict verdict = CohesionVerdict::Insufficient;
};

struct CohesionJudge {
    static constexpr float kMixedBelow = 0.65f;
    static constexpr float kCoherentFrom = 0.82f;
    static constexpr double kMinSpanSeconds = 3.0;
    static constexpr double kMaxSpanSeconds = 60.0;

    static CohesionScore score(std::span<const PendingEntry> slice);
};

}  // namespace qv::diarization::wave11

// Continuity spans: stretches of at least 4 s during which one speaker evidently kept the
// floor, backed by both acoustic and lexical turn signals and ended by a span-ending one.
// The builder is re-evaluated over the turn-signal log as time advances; it looks back 10 s,
// or to the open span's start.
//
//   no span --evaluate: acoustic and lexical candidates after the last span-ending signal--> open
//   open --evaluate: a span-ending signal at t--> closed (kept when t - start >= 4 s and both
//        kinds were seen; counted as lacking one otherwise) --> may reopen after t
//   open --force_close(now) at session end--> closed or dropped
//
// Signal classes: Acoustic is acoustic, Whisper and Text are lexical, Llm and System neither.
// Owned by the identity aggregator; used only from its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "diarization/identity/turn_evidence/turn_signal_log.h"

namespace qv::diarization::wave11 {

struct ContinuitySpan {
    std::optional<std::int32_t> hint;   // the previous label most named by cosine drops inside it
    double start = 0.0;
    double end = 0.0;
    float confidence = 0.5f;            // in [0.5, 1]
    std::uint32_t acoustic_count = 0;
    std::uint32_t lexical_count = 0;
};

class ContinuitySpanBuilder {
public:
    static constexpr std::size_t kClosedCapacity = 64;
    static constexpr double kMinSpanSeconds = 4.0;
    static constexpr double kLookBackSeconds = 10.0;

    struct OpenSpan {
        std::optional<std::int32_t> hint;
        double start = 0.0;
        double last_evaluated = 0.0;
        std::uint32_t acoustic_count = 0;
        std::uint32_t lexical_count = 0;
    };

    // The span this call closed and kept, if any. A non-finite `now` changes nothing.
    std::optional<ContinuitySpan> evaluate(const TurnSignalLog& log, double now);
    // Ends the open span at `now`; returns it when it is kept.
    std::optional<ContinuitySpan> force_close(double now);
    // Closed spans with start < to and end > from, oldest first; empty for inverted or
    // non-finite bounds.
    std::vector<const ContinuitySpan*> active_spans_within(double from, double to) const;

    const std::deque<ContinuitySpan>& closed() const { return closed_; }
    const std::optional<OpenSpan>& open() const { return open_; }
    std::uint64_t spans_without_acoustic() const { return spans_without_acoustic_; }
    std::uint64_t spans_without_lexical() const { return spans_without_lexical_; }

private:
    void keep(const ContinuitySpan& span);

    std::deque<ContinuitySpan> closed_;
    std::optional<OpenSpan> open_;
    std::uint64_t spans_without_acoustic_ = 0;
    std::uint64_t spans_without_lexical_ = 0;
};

}  // namespace qv::diarization::wave11

// The other end of the identity aggregator's events: three bounded streams (diarization,
// merge, correction) that the "wave11-aggregator" thread folds into the SharedState, and an
// optional tap that hands the audio loop a copy of every event.
//
//   auto [handle, receivers, tap] = build_inner(/*with_tap=*/true);
//   auto thread = spawn_aggregator(std::move(receivers), SystemClock::instance());
//   handle.emit_diarization(PendingAdmitted{.pending_id = 7, .timestamp = 12.5});
//   auto snap = handle.state->snapshot();
//   handle = {};   // every sender gone: the thread folds what is queued and ends
//
// Emitting never waits: a full or closed stream drops that copy (tap and aggregator copy
// independently) and counts it in `drops`. Producers may emit from any thread; the receivers
// belong to the aggregator thread, the tap to the audio loop.
//
// Lifecycle of the thread: polling [every poll interval: corrections, merges, then diarization
// events are folded] -> final drain [a stream reported closed, or stop was requested: queued
// merges, then queued diarization events; corrections still queued are not folded] -> ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "core/channel.h"
#include "diarization/identity/state/diarization_state.h"
#include "diarization/identity/state/events.h"

namespace qv {
class Clock;
}

namespace qv::diarization::wave11 {

inline constexpr std::size_t kDiarizationStreamCapacity = 1024;
inline constexpr std::size_t kMergeStreamCapacity = 256;
inline constexpr std::size_t kCorrectionStreamCapacity = 64;
inline constexpr std::chrono::milliseconds kAggregatorPoll{50};

struct AggregatorHandle {
    // Tap copy first (when there is a tap), then the aggregator copy.
    void emit_diarization(DiarizationEvent event) const;
    void emit_merge(MergeEvent event) const;
    void emit_correction(CorrectionEvent event) const;

    Sender<DiarizationEvent> diarization;
    Sender<MergeEvent> merge;
    Sender<CorrectionEvent> correction;
    std::optional<Sender<DiarizationEvent>> tap_diarization;
    std::optional<Sender<MergeEvent>> tap_merge;
    std::optional<Sender<CorrectionEvent>> tap_correction;
    std::shared_ptr<SharedState> state;
};

// Moved into the aggregator thread.
struct AggregatorReceivers {
    Receiver<DiarizationEvent> diarization;
    Receiver<MergeEvent> merge;
    Receiver<CorrectionEvent> correction;
    std::shared_ptr<SharedState> state;
};

// Handed to the audio loop; dropping it leaves the aggregator copies alone.
struct EventTap {
    Receiver<DiarizationEvent> diarization;
    Receiver<MergeEvent> merge;
    Receiver<CorrectionEvent> correction;
};

struct BuiltAggregator {
    AggregatorHandle handle;
    AggregatorReceivers receivers;
    std::optional<EventTap> tap;   // present exactly when asked for
};

// An empty state and the streams, plus the tap streams (same capacities) when `with_tap`.
BuiltAggregator build_inner(bool with_tap);

// The aggregator loop: folds events every `poll` until a stream is closed (every sender gone)
// or `stop` is requested, then the final drain. Prints the "[state]" line every 20 s of
// `clock`'s wall time. Returns the number of events folded.
std::uint64_t run_aggregator(AggregatorReceivers receivers, const Clock& clock,
                             std::chrono::milliseconds poll = kAggregatorPoll, std::stop_token stop = {});

// run_aggregator on the thread "wave11-aggregator". `clock` must outlive the thread; the
// returned jthread requests stop and joins when destroyed.
std::jthread spawn_aggregator(AggregatorReceivers receivers, const Clock& clock,
                              std::chrono::milliseconds poll = kAggregatorPoll);

// The status line, "[state] sess=... drained=...".
std::string status_line(const DiarizationState& state);

}  // namespace qv::diarization::wave11

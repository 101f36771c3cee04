/*
 * Carries identity events from their producers into the shared state over three bounded channels.
 * build_inner creates the channels and one SharedState held by both ends; the emit methods queue
 * events without waiting, and run_aggregator polls, folds them under the write lock and stamps the
 * timing. Closing a stream or requesting stop both leave the loop for the same last drain.
 */
#include "diarization/identity/state/aggregator.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "core/thread.h"

namespace qv::diarization::wave11 {
namespace {

// Often enough to follow a meeting's speaker state in the log, rare enough not to flood a long one.
constexpr std::uint64_t kStatusEverySeconds = 20;

template <class T>
void offer(const Sender<T>& tx, T item, SharedState& state) {
    // The item is gone if the send fails; there is no retry, just the drop count.
    if (!tx.try_send(std::move(item))) state.count_drop();
}

// The tap gets a copy and the aggregator stream gets the moved original, so the tap must come
// first: after the move the event could no longer be copied intact. Each failed send counts
// separately, so one event can add two drops.
template <class T>
void emit_both(const Sender<T>& tx, const std::optional<Sender<T>>& tap, T event, SharedState& state) {
    if (tap) offer(*tap, event, state);
    offer(tx, std::move(event), state);
}

std::uint64_t unix_seconds(const Clock& clock) {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch());
    // A clock before the epoch gives 0, since a negative count would turn into a huge unsigned
    // number.
    return since.count() > 0 ? static_cast<std::uint64_t>(since.count()) : 0;
}

// The debug text of an optional name: None or Some("...").
std::string debug_optional(const std::optional<std::string>& name) {
    if (!name) return "None";
    std::string out = "Some(\"";
    for (char c : *name) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// Folds every queued item; false when the stream reported closed.
template <class T, class Fold>
bool drain(Receiver<T>& rx, SharedState& state, std::uint64_t& events, Fold fold) {
    // Takes the write lock anew for each item, so snapshot readers can get in between two events
    // of a long queue. An empty queue ends the loop with true, which tells the caller to keep
    // polling.
    for (;;) {
        auto item = rx.try_recv();
        if (!item) return item.error() != RecvError::Disconnected;
        state.write([&](DiarizationState& s) { fold(s, *item); });
        ++events;
    }
}

}  // namespace

void AggregatorHandle::emit_diarization(DiarizationEvent event) const {
    // A default-constructed handle has no state; the event is then discarded without being counted
    // as a drop.
    if (state) emit_both(diarization, tap_diarization, std::move(event), *state);
}

void AggregatorHandle::emit_merge(MergeEvent event) const {
    if (state) emit_both(merge, tap_merge, std::move(event), *state);
}

void AggregatorHandle::emit_correction(CorrectionEvent event) const {
    if (state) emit_both(correction, tap_correction, std::move(event), *state);
}

BuiltAggregator build_inner(bool with_tap) {
    // The handle and the receivers share this one object, so drops counted by emitters and folds
    // made by the thread show up in the same snapshot.
    auto state = std::make_shared<SharedState>();
    auto [dtx, drx] = make_channel<DiarizationEvent>(kDiarizationStreamCapacity);
    auto [mtx, mrx] = make_channel<MergeEvent>(kMergeStreamCapacity);
    auto [ctx, crx] = make_channel<CorrectionEvent>(kCorrectionStreamCapacity);
    BuiltAggregator built{
        .handle = {.diarization = std::move(dtx), .merge = std::move(mtx), .correction = std::move(ctx), .state = state},
        .receivers = {.diarization = std::move(drx), .merge = std::move(mrx), .correction = std::move(crx),
                      .state = state},
    };
    if (with_tap) {
        auto [tdtx, tdrx] = make_channel<DiarizationEvent>(kDiarizationStreamCapacity);
        auto [tmtx, tmrx] = make_channel<MergeEvent>(kMergeStreamCapacity);
        auto [tctx, tcrx] = make_channel<CorrectionEvent>(kCorrectionStreamCapacity);
        built.handle.tap_diarization = std::move(tdtx);
        built.handle.tap_merge = std::move(tmtx);
        built.handle.tap_correction = std::move(tctx);
        built.tap = EventTap{.diarization = std::move(tdrx), .merge = std::move(tmrx), .correction = std::move(tcrx)};
    }
    return built;
}

std::string status_line(const DiarizationState& s) {
    return fmt::format("[state] sess={} age={:.0f}s clusters={} pending={} merges={} attr_lookups={} drops={} drained={}",
                       debug_optional(s.session_name), s.age_seconds, s.live_clusters, s.pending_count, s.merges,
                       s.attribution_lookups, s.drops, s.drained);
}

std::uint64_t run_aggregator(AggregatorReceivers rx, const Clock& clock, std::chrono::milliseconds poll,
                             std::stop_token stop) {
    SharedState& state = *rx.state;
    std::uint64_t last_status = unix_seconds(clock);
    std::uint64_t events = 0;
    std::mutex sleep_mutex;
    std::condition_variable_any sleeper;
    for (;;) {
        {
            std::unique_lock lock(sleep_mutex);
            // The predicate stays false, so the wait lasts the full poll interval unless a stop
            // request wakes it. A plain sleep would delay shutdown by up to one interval.
            sleeper.wait_for(lock, stop, poll, [] { return false; });
        }
        if (stop.stop_requested()) break;
        // Any closed stream ends the loop, even if the other two still have senders. Streams later
        // in this order are then skipped in this pass, and the drain after the loop picks up
        // merges and diarization events.
        if (!drain(rx.correction, state, events, fold_correction)) break;
        if (!drain(rx.merge, state, events, fold_merge)) break;
        if (!drain(rx.diarization, state, events, fold_diarization)) break;

        const std::uint64_t now = unix_seconds(clock);
        state.write([&](DiarizationState& s) {
            s.drained = events;
            s.last_fold_at = now;
            // Saturates: a wall clock stepped back must not wrap the age.
            if (s.started_at != 0) s.age_seconds = now > s.started_at ? static_cast<double>(now - s.started_at) : 0.0;
        });
        // The first test guards the unsigned subtraction: with last_status 100 and a clock set
        // back to 95, 95 - 100 would wrap and print a line at once. Until the clock passes 100
        // again, no line is printed.
        if (now > last_status && now - last_status >= kStatusEverySeconds) {
            last_status = now;
            // Formats and logs from a copy, so the state lock is not held during output.
            log_line(status_line(state.snapshot()));
        }
    }
    // Final drain; corrections still queued stay unfolded.
    drain(rx.merge, state, events, fold_merge);
    drain(rx.diarization, state, events, fold_diarization);
    return events;
}

// The lambda owns the receivers and is mutable so that it can move them on into the loop; the
// clock is captured by reference.
std::jthread spawn_aggregator(AggregatorReceivers receivers, const Clock& clock, std::chrono::milliseconds poll) {
    return spawn_named("wave11-aggregator",
                       [rx = std::move(receivers), &clock, poll](std::stop_token stop) mutable {
                           run_aggregator(std::move(rx), clock, poll, stop);
                       });
}

}  // namespace qv::diarization::wave11

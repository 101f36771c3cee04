// Who spoke in a time range, from the identity aggregator's attribution history: the entry
// overlapping the range most owns it (a tie goes to the later observation), and merges recorded
// in the history are followed to the surviving cluster. Ranges that find no owner yet wait in
// the PendingAttributionResolver, retried as the history grows, for at most 45 s.
//
// Used only from the identity aggregator's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_set>
#include <variant>
#include <vector>

#include "diarization/identity/state/events.h"

namespace qv::diarization::wave11 {

struct AttributionQuery {
    double start = 0.0;
    double end = 0.0;
};

inline constexpr double kMinAttributionOverlap = 0.1;   // seconds; less is a touch, not speech
inline constexpr double kAttributionTie = 0.001;         // seconds
inline constexpr double kCloseMargin = 0.5;              // seconds; closer calls are logged
inline constexpr int kMaxRedirects = 16;

// Prints a "[wave11-attr] CLOSE ..." line when the runner-up of another cluster came within
// 0.5 s of the owner.
AttributionResult attribute(const AttributionQuery& query, std::span<const AttributionEntry> history);

struct PendingAttribution {
    std::uint64_t id = 0;   // never 0
    double start = 0.0;
    double end = 0.0;
    double enqueued_at = 0.0;
};

struct Resolved {
    std::int32_t cluster_id = 0;
    float confidence = 0.0f;
    double waited = 0.0;
    double start = 0.0;
    double end = 0.0;
    std::uint64_t id = 0;
};
struct StillPending {
    double waited = 0.0;
    std::uint64_t id = 0;
};
struct Dropped {
    enum class Reason : std::uint8_t { TimedOut = 0, AlreadySeen = 1 };
    Reason reason = Reason::TimedOut;
    std::uint64_t id = 0;
};
using ResolverOutcome = std::variant<Resolved, StillPending, Dropped>;

enum class EnqueueOutcome : std::uint8_t { Accepted, Duplicate, Full };

class PendingAttributionResolver {
public:
    static constexpr std::size_t kCapacity = 256;
    static constexpr double kMaxWaitSeconds = 45.0;

    // An id seen before (even long resolved) is queued as a duplicate, reported once by the
    // next tick; a new one is refused when 256 are pending.
    EnqueueOutcome enqueue(PendingAttribution item);

    // Duplicates first, then every pending item in queue order: resolved, timed out after
    // 45 s, or kept (in its place) for the next tick.
    std::vector<ResolverOutcome> tick(std::span<const AttributionEntry> history, double now);

    std::size_t pending_count() const { return pending_.size(); }
    std::size_t seen_count() const { return seen_.size(); }

private:
    std::deque<PendingAttribution> pending_;
    std::deque<std::uint64_t> duplicates_;
    std::unordered_set<std::uint64_t> seen_;
};

}  // namespace qv::diarization::wave11

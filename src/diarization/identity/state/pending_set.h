// Utterances the identity aggregator could not attribute to a cluster wait here, at most 32, in
// admission order, until a group of them that sound alike and lie close in time (the most
// cohesive slice) can found a new cluster (promotion.h).
//
// Owned by the identity aggregator; used only from its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "diarization/identity/state/events.h"
#include "diarization/identity/state/identity_space.h"

namespace qv::diarization::wave11 {

struct PendingEntry {
    std::vector<std::uint64_t> turn_signals;   // sequence numbers around the utterance; never empty
    std::optional<std::int32_t> candidate;     // carried for the aggregator, only copied here
    std::uint64_t id = 0;                      // unique per utterance
    double timestamp = 0.0;                    // the utterance's start
    Embedding embedding{};                     // unit length
    float confidence = 0.0f;                   // in [0, 1]
    OverlapClass overlap = OverlapClass::Solo;
};

struct AdmitOutcome {
    enum class Kind : std::uint8_t { Invalid, NotSolo, OutOfOrder, Duplicate, Admitted };
    Kind kind = Kind::Admitted;
    std::string field;        // Invalid: "timestamp" or "turn_signals"
    double last = 0.0;        // OutOfOrder
    double got = 0.0;         // OutOfOrder
    std::uint64_t id = 0;     // Duplicate
};

class PendingSet {
public:
    static constexpr std::size_t kCapacity = 32;

    // Admits the entry (evicting the oldest at capacity) or says why not; a refused entry is
    // dropped. Timestamps must not go back, even past evicted entries.
    AdmitOutcome admit(PendingEntry entry);

    // The largest group (at least min_size) that a seed gathers, in index order, of entries
    // within max_span seconds of each other whose embeddings all reach min_cos pairwise with
    // the members already taken; ties keep the earlier seed. Copies, seed first.
    std::optional<std::vector<PendingEntry>> most_cohesive_slice(std::size_t min_size, float min_cos,
                                                                 double max_span) const;

    // Removes the entries whose ids are listed and returns them in pending order (a promotion's
    // members, once committed). The last timestamp stays: later admissions still may not go back.
    std::vector<PendingEntry> take(std::span<const std::uint64_t> ids);

    const std::vector<PendingEntry>& entries() const { return entries_; }
    std::optional<double> last_timestamp() const { return last_timestamp_; }

private:
    std::optional<double> last_timestamp_;
    std::vector<PendingEntry> entries_;
};

}  // namespace qv::diarization::wave11

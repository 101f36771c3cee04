/*
 * Keeps waiting utterances in a vector whose order is both admission and time order, because
 * admit() refuses a timestamp that goes back. most_cohesive_slice() only reads and returns copies,
 * so a group leaves the set when its ids are passed to take().
 */
#include "diarization/identity/state/pending_set.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace qv::diarization::wave11 {

AdmitOutcome PendingSet::admit(PendingEntry entry) {
    using K = AdmitOutcome::Kind;
    if (!std::isfinite(entry.timestamp)) return {.kind = K::Invalid, .field = "timestamp"};
    if (entry.turn_signals.empty()) return {.kind = K::Invalid, .field = "turn_signals"};
    if (entry.overlap != OverlapClass::Solo) return {.kind = K::NotSolo};
    // Equal timestamps pass; only a strictly earlier one is refused.
    if (last_timestamp_ && entry.timestamp < *last_timestamp_)
        return {.kind = K::OutOfOrder, .last = *last_timestamp_, .got = entry.timestamp};
    if (std::any_of(entries_.begin(), entries_.end(), [&](const PendingEntry& e) { return e.id == entry.id; }))
        return {.kind = K::Duplicate, .id = entry.id};
    // Eviction follows all the checks, so a refused entry neither displaces a waiting one nor
    // moves the last timestamp.
    if (entries_.size() >= kCapacity) entries_.erase(entries_.begin());
    last_timestamp_ = entry.timestamp;
    entries_.push_back(std::move(entry));
    return {.kind = K::Admitted};
}

std::vector<PendingEntry> PendingSet::take(std::span<const std::uint64_t> ids) {
    std::vector<PendingEntry> taken, kept;
    // Each entry moves to one of the two vectors in its existing order, so the kept ones stay
    // sorted by time. Unknown ids are ignored.
    for (auto& e : entries_)
        (std::find(ids.begin(), ids.end(), e.id) != ids.end() ? taken : kept).push_back(std::move(e));
    entries_ = std::move(kept);
    return taken;
}

std::optional<std::vector<PendingEntry>> PendingSet::most_cohesive_slice(std::size_t min_size, float min_cos,
                                                                         double max_span) const {
    const std::size_t n = entries_.size();
    // The test for zero matters when min_size is 0.
    if (n == 0 || n < min_size) return std::nullopt;
    // Every pair's cosine once per call; the seeds then only look them up.
    std::vector<float> cos(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = i + 1; k < n; ++k)
            cos[i * n + k] = cos[k * n + i] = similarity(entries_[i].embedding, entries_[k].embedding);

    std::vector<std::size_t> best, slice;
    slice.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        slice.assign(1, i);
        double lo = entries_[i].timestamp, hi = lo;
        // The scan starts at 0, not after the seed, so a seed can also gather earlier entries.
        // With max_span 10 and similar entries at 0, 6 and 12, seed 0 takes 6 and refuses 12,
        // since the range would become 12 seconds.
        for (std::size_t k = 0; k < n; ++k) {
            if (k == i) continue;
            const double t = entries_[k].timestamp;
            const double new_lo = std::min(lo, t), new_hi = std::max(hi, t);
            if (new_hi - new_lo > max_span) continue;
            const float* row = &cos[k * n];
            // The candidate must match every member so far, not just the seed. The negated
            // comparison rejects a NaN cosine as well.
            if (std::any_of(slice.begin(), slice.end(), [&](std::size_t m) { return !(row[m] >= min_cos); })) continue;
            slice.push_back(k);
            lo = new_lo;
            hi = new_hi;
        }
        // Strictly larger, so an equal slice from a later seed does not replace the earlier one.
        if (slice.size() >= min_size && slice.size() > best.size()) best = slice;
    }
    if (best.empty()) return std::nullopt;
    std::vector<PendingEntry> out;
    out.reserve(best.size());
    for (std::size_t index : best) out.push_back(entries_.at(index));
    return out;
}

}  // namespace qv::diarization::wave11

// The pyannote speaker that most of a stretch's tokens carry, for any per-token record with
// `t_start`, `t_end` and an optional `pyannote_dom_speaker` (token feature rows, span signals).
// Thread rule: pure.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

namespace qv::diarization {

// The label of most records whose midpoint lies in [start, end]; none on a tie, when no record
// counts, or for a range that is not finite or runs backwards.
template <class Record>
std::optional<std::int32_t> midpoint_pyannote_majority(std::span<const Record> records, double start, double end) {
    if (!std::isfinite(start) || !std::isfinite(end) || end < start) return std::nullopt;
    std::map<std::int32_t, std::size_t> counts;
    for (const Record& r : records) {
        const double mid = (r.t_start + r.t_end) / 2.0;
        if (r.pyannote_dom_speaker && mid >= start && mid <= end) ++counts[*r.pyannote_dom_speaker];
    }
    std::optional<std::int32_t> best;
    std::size_t best_count = 0;
    bool tie = false;
    for (const auto& [label, count] : counts) {
        if (count > best_count) {
            best = label, best_count = count, tie = false;
        } else if (count == best_count) {
            tie = true;
        }
    }
    return tie ? std::nullopt : best;
}

}  // namespace qv::diarization

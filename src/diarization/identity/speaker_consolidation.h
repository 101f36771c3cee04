// Speaker evidence for a transcript rebuilt from one decode of the whole session at stop. The
// identity aggregator leaves an attribution history (which cluster was heard when) and the
// cosine between cluster centroids; these three steps turn them into one speaker per decoded
// segment:
//
//   pairs   --build_centroid_merge_map-->  near-duplicate clusters fold into the smaller id
//   history --(clusters re-pointed)--> consolidate_wave11_history: clusters heard < 5 s in
//           all take the cluster of the nearest kept entry after them (else before them)
//   segment --pick_speaker_for_segment-->  the history entry it overlaps most, else the stored
//           row it overlaps most, else speaker 1
//
// Plain values in and out; no state, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/records.h"

namespace qv::diarization::speaker_consolidation {

// Centroids at least this similar are one voice.
inline constexpr float kCentroidMergeCosine = 0.85f;
// A cluster heard for less than this in all is folded into a neighbour.
inline constexpr double kConsolidateMinSeconds = 5.0;

struct CentroidPair {
    std::int32_t a = 0;
    std::int32_t b = 0;
    float cosine = 0.0f;
};

struct HistoryEntry {
    double start = 0.0;
    double end = 0.0;
    std::int32_t cluster = 0;
    bool operator==(const HistoryEntry&) const = default;
};

using MergeMap = std::unordered_map<std::int32_t, std::int32_t>;

// `pairs` sorted by cosine, highest first; the walk stops at the first pair below the bar (a
// NaN cosine does not stop it). Every key maps straight to its surviving cluster.
MergeMap build_centroid_merge_map(std::span<const CentroidPair> pairs);
// The surviving cluster of `cluster`; shortens the chain it walks.
std::int32_t merge_map_find(MergeMap& map, std::int32_t cluster);
// Entries whose cluster the map changes.
std::size_t count_centroid_merges(const MergeMap& map);

// In start order (stable) when some cluster is kept; unchanged, in input order, when none is.
// Times are never changed and no entry is merged or dropped.
std::vector<HistoryEntry> consolidate_wave11_history(std::vector<HistoryEntry> entries);
std::size_t distinct_clusters(std::span<const HistoryEntry> entries);

struct SpeakerPick {
    std::int32_t speaker_index = 1;
    std::string label = "Speaker 1";
    bool operator==(const SpeakerPick&) const = default;
};

// Counts a pick taken from the history in `history_hits`. Never answers index 0 or -1.
SpeakerPick pick_speaker_for_segment(std::span<const HistoryEntry> history,
                                     std::span<const db::TranscriptSegment> existing, std::size_t& history_hits,
                                     double start, double end);

}  // namespace qv::diarization::speaker_consolidation

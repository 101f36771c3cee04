/*
 * Reduces many cluster ids to few and then names the speaker of a time span. The merge map is a
 * union-find forest whose links run from a larger id to a smaller one. History consolidation works
 * on total heard time per cluster and on start order, not on similarity. The pick compares time
 * overlap, first with the history and then with stored rows.
 */
#include "diarization/identity/speaker_consolidation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace qv::diarization::speaker_consolidation {
namespace {

double consolidation_overlap(double a_start, double a_end, double b_start, double b_end) {
    // Disjoint or merely touching spans give 0 instead of a negative length: 0-4 against 3-9 gives
    // 1, 0-4 against 6-9 gives 0.
    return std::max(std::min(a_end, b_end) - std::max(a_start, b_start), 0.0);
}

}  // namespace

// A cluster without an entry is its own root, and looking it up adds nothing to the map. The
// recursion ends because the links made by build_centroid_merge_map lead to ever smaller ids; a
// map with a cycle would recurse without end.
std::int32_t merge_map_find(MergeMap& map, std::int32_t cluster) {
    auto it = map.find(cluster);
    if (it == map.end() || it->second == cluster) return cluster;
    const std::int32_t root = merge_map_find(map, it->second);
    map[cluster] = root;
    return root;
}

MergeMap build_centroid_merge_map(std::span<const CentroidPair> pairs) {
    MergeMap map;
    for (const auto& pair : pairs) {
        if (pair.cosine < kCentroidMergeCosine) break;
        const std::int32_t ra = merge_map_find(map, pair.a);
        const std::int32_t rb = merge_map_find(map, pair.b);
        // Roots are linked, not the pair's own ids, so earlier merges carry over. Pairs (5,3) then
        // (3,1) give 5->3 and 3->1, which the final pass flattens to 5->1 and 3->1.
        if (ra != rb) map[std::max(ra, rb)] = std::min(ra, rb);
    }
    std::vector<std::int32_t> keys;
    keys.reserve(map.size());
    for (const auto& [key, _] : map) keys.push_back(key);
    // Looking up each key rewrites its entry to the root, so callers can read the map directly
    // without following chains. The keys are copied first because the lookup writes to the map.
    for (std::int32_t key : keys) merge_map_find(map, key);
    return map;
}

std::size_t count_centroid_merges(const MergeMap& map) {
    return static_cast<std::size_t>(
        std::count_if(map.begin(), map.end(), [](const auto& e) { return e.first != e.second; }));
}

std::vector<HistoryEntry> consolidate_wave11_history(std::vector<HistoryEntry> entries) {
    if (entries.empty()) return entries;
    std::map<std::int32_t, double> heard;
    // An entry that ends before it starts adds 0 rather than reducing its cluster's total.
    for (const auto& e : entries) heard[e.cluster] += std::max(e.end - e.start, 0.0);
    std::set<std::int32_t> kept;
    for (const auto& [cluster, seconds] : heard)
        if (seconds >= kConsolidateMinSeconds) kept.insert(cluster);
    if (kept.empty()) return entries;

    std::stable_sort(entries.begin(), entries.end(),
                     [](const HistoryEntry& a, const HistoryEntry& b) { return a.start < b.start; });
    // Judged on the clusters before relabelling: the nearest kept entry after, else before.
    std::vector<std::optional<std::int32_t>> next_kept(entries.size());
    std::optional<std::int32_t> seen;
    for (std::size_t i = entries.size(); i-- > 0;) {
        // Stored before `seen` is updated, so the slot names a kept entry strictly later in start
        // order.
        next_kept[i] = seen;
        if (kept.count(entries[i].cluster)) seen = entries[i].cluster;
    }
    std::vector<HistoryEntry> out = entries;
    std::optional<std::int32_t> previous_kept;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Reads from `entries` and writes to `out`, so a relabelled entry cannot pass for a kept
        // neighbour. With clusters 1, 7, 2, 7 and only 1 and 2 kept, the result is 1, 2, 2, 2: the
        // first 7 takes the entry after it, the last has none and takes the one before.
        const std::int32_t own = entries[i].cluster;
        if (!kept.count(own)) {
            if (next_kept[i]) out[i].cluster = *next_kept[i];
            else if (previous_kept) out[i].cluster = *previous_kept;
        } else {
            previous_kept = own;
        }
    }
    return out;
}

std::size_t distinct_clusters(std::span<const HistoryEntry> entries) {
    std::set<std::int32_t> clusters;
    for (const auto& e : entries) clusters.insert(e.cluster);
    return clusters.size();
}

SpeakerPick pick_speaker_for_segment(std::span<const HistoryEntry> history,
                                     std::span<const db::TranscriptSegment> existing, std::size_t& history_hits,
                                     double start, double end) {
    const HistoryEntry* best = nullptr;
    double best_overlap = 0.0;
    for (const auto& e : history) {
        const double o = consolidation_overlap(e.start, e.end, start, end);
        // The strict comparison leaves `best` null when nothing overlaps, and gives a tie to the
        // earlier entry in the span.
        if (o > best_overlap) {
            best_overlap = o;
            best = &e;
        }
    }
    if (best) {
        ++history_hits;
        const std::int32_t c = best->cluster;
        // The history knows only a cluster id, so the name comes from the first stored row with
        // that index whose name is neither empty nor starts with a parenthesis; otherwise a
        // numbered name is built.
        for (const auto& row : existing)
            if (row.speaker_index == c && !row.speaker.empty() && !row.speaker.starts_with("("))
                return {c, row.speaker};
        return {c, fmt::format("Speaker {}", c)};
    }

    // Without history: the stored system row it overlaps most. The microphone lane (0) and
    // pending rows (-1) name no system speaker.
    const db::TranscriptSegment* row_best = nullptr;
    double row_overlap = 0.0;
    for (const auto& row : existing) {
        if (row.speaker_index == -1 || row.speaker_index == 0) continue;
        const double o = consolidation_overlap(row.start_time_seconds, row.end_time_seconds, start, end);
        if (o > row_overlap) {
            row_overlap = o;
            row_best = &row;
        }
    }
    // Here the stored name is returned as it is, without the filter used for history picks, and
    // `history_hits` stays unchanged.
    if (row_best) return {row_best->speaker_index, row_best->speaker};
    return {};
}

}  // namespace qv::diarization::speaker_consolidation

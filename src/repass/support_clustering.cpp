/*
 * Picks a core subset of the joined rows and turns it into speaker labels, one label per core row.
 * choose_support_core builds the core, cluster_support_core labels it either in one run or window
 * by window through support_windows, cluster_window and merge_windows, and
 * merge_adjacent_support_clusters then edits those labels in place. Three index spaces meet here:
 * row indexes, positions in the joined list (SupportCore::positions) and positions in the core
 * (WindowSlice::positions and the final labels). Mixing them up still compiles, since all are
 * std::size_t. The window path assumes core rows in time order.
 */
#include "repass/support_clustering.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <optional>

#include "core/log.h"
#include "core/text.h"
#include "diarization/tokens/identity_authority.h"
#include "repass/dense_pooling.h"
#include "speaker/hac_cluster.h"

namespace qv::repass {

namespace {

using speaker::LinkageMethod;

// Window clusters are joined across windows only when both have a few members, so a two-row stray
// centroid cannot bridge two speakers; a lower cosine merges more people across the meeting.
constexpr double kMergeCosine = 0.75;
constexpr std::size_t kMinMergeMembers = 3;
// Two support rows this close with a strong cosine are taken as one turn cut by clustering; 0.82 is
// the pass's usual bar for the same voice.
constexpr double kAdjacentGapSecs = 1.5;
constexpr float kAdjacentCosine = 0.82f;
// A last window of under two minutes has too few rows for its own clustering, so it joins the one before.
constexpr double kShortLastWindowSecs = 120.0;

// A row without a span status is not clean, whatever its length. The half second is inclusive, so
// a "Clean" row of exactly 0.5 s counts.
bool support_is_clean(const diarization::SegmentRow& row) {
    return row.span_status && iequals_ascii(*row.span_status, "clean") && row.duration() >= 0.5;
}

// The view borrows the row's own string, so it may be used only while that row stays alive and
// unchanged.
std::optional<std::string_view> support_opt(const std::optional<std::string>& s) {
    return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

struct MergeStats {
    double mean = 0.0;
    double sd = 0.0;
};

// Population deviation: the squares are divided by n, not n - 1, so a single distance gives sd 0
// rather than a division by zero. Distances 0.1, 0.2 and 0.3 give mean 0.2 and sd about 0.082, so
// the cut rule mean + 1.5 sd lands near 0.32.
MergeStats merge_stats(std::span<const float> d) {
    MergeStats s;
    if (d.empty()) return s;
    for (float x : d) s.mean += x;
    s.mean /= static_cast<double>(d.size());
    for (float x : d) s.sd += (x - s.mean) * (x - s.mean);
    s.sd = std::sqrt(s.sd / static_cast<double>(d.size()));
    return s;
}

// Path halving and union by rank; on equal ranks b goes under a.
class UnionFind {
public:
    explicit UnionFind(std::size_t n) : parent_(n), rank_(n, 0) { std::iota(parent_.begin(), parent_.end(), 0); }

    // Points each visited node at its grandparent on the way up, so lookups write to parent_ and
    // get shorter with use; the root that comes back is the same.
    std::size_t find(std::size_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    // False means the two were already in one set, which lets merge_windows count real merges by
    // adding up the results.
    bool unite(std::size_t a, std::size_t b) {
        std::size_t ra = find(a), rb = find(b);
        if (ra == rb) return false;
        if (rank_[ra] < rank_[rb]) {
            parent_[ra] = rb;
        } else if (rank_[rb] < rank_[ra]) {
            parent_[rb] = ra;
        } else {
            parent_[rb] = ra;
            // Only a union of equal ranks can make the tree deeper, so the rank grows in this
            // branch alone.
            ++rank_[ra];
        }
        return true;
    }

private:
    std::vector<std::size_t> parent_;
    std::vector<std::size_t> rank_;
};

// Clusters one window by itself. Labels are local to the window and parallel to w.positions;
// merge_windows later shifts them into one shared numbering. The window must hold at least one
// row, which support_windows ensures by opening a window only for a row it then adds.
WindowClusterResult cluster_window(const SupportCore& core, const WindowSlice& w) {
    WindowClusterResult out;
    out.positions = w.positions;
    std::vector<std::vector<float>> vectors;
    vectors.reserve(w.positions.size());
    for (std::size_t p : w.positions) vectors.push_back(core.vectors[p]);
    // One row has no merge distance to derive a threshold from. Its count of 1 is also under
    // kMinMergeMembers, so this cluster is not compared with those of other windows.
    if (vectors.size() == 1) {
        out.labels = {0};
        out.centroids = {vectors.front()};
        out.counts = {1};
        out.k = 1;
        return out;
    }
    // This run is used only for its merge distances. The labels come from the second call below,
    // once the threshold is known.
    const auto hac = speaker::hac_with_linkage(vectors, 1, vectors.size(), LinkageMethod::Average);
    const auto stats = merge_stats(hac.merge_distances);
    const float threshold = hac.merge_distances.empty() ? 0.0f : static_cast<float>(stats.mean + 1.5 * stats.sd);
    out.labels = speaker::cut_at_threshold_with_linkage(vectors, LinkageMethod::Average, threshold);
    // Labels are taken as numbered from 0, so the highest one plus one sizes the per-cluster
    // arrays.
    out.k = out.labels.empty() ? 0 : *std::max_element(out.labels.begin(), out.labels.end()) + 1;
    std::vector<std::vector<double>> sums(out.k);
    out.counts.assign(out.k, 0);
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        auto& s = sums[out.labels[i]];
        // The first non-empty vector of a cluster sets the length of its sum. A core row without a
        // joined vector carries an empty one: it adds nothing to the sum but still counts as a
        // member.
        if (s.empty()) s.assign(vectors[i].size(), 0.0);
        for (std::size_t d = 0; d < std::min(s.size(), vectors[i].size()); ++d) s[d] += vectors[i][d];
        ++out.counts[out.labels[i]];
    }
    for (std::size_t c = 0; c < out.k; ++c) {
        std::vector<float> v(sums[c].size());
        for (std::size_t d = 0; d < v.size(); ++d) v[d] = static_cast<float>(sums[c][d] / out.counts[c]);
        // merge_windows compares centroids by plain dot product, which is a cosine only at unit
        // length. The mean of unit vectors is shorter than that, so it is scaled back here.
        normalize_in_place(v);
        out.centroids.push_back(std::move(v));
    }
    qv::log("[final-repass-window] HAC: n={} merges={} threshold={:.4f} → k={} clusters", vectors.size(),
            hac.merge_distances.size(), threshold, out.k);
    return out;
}

// The same cut rule as in cluster_window, but with one threshold for the whole core, which is also
// reported in the result. The caller sends at least two rows.
SupportLabels cluster_whole_core(const SupportCore& core) {
    SupportLabels out;
    const auto hac = speaker::hac_with_linkage(core.vectors, 1, core.vectors.size(), LinkageMethod::Average);
    const auto stats = merge_stats(hac.merge_distances);
    std::vector<float> sorted = hac.merge_distances;
    std::sort(sorted.begin(), sorted.end());
    // Nearest-rank quantile for the log line only; it has no part in the threshold. With 5
    // distances, q = 0.25 gives round(4 * 0.25) = 1, the second smallest.
    auto at = [&](double q) -> double {
        if (sorted.empty()) return 0.0;
        const auto i = static_cast<std::size_t>(std::round(static_cast<double>(sorted.size() - 1) * q));
        return sorted[std::min(sorted.size() - 1, i)];
    };
    qv::log("[final-repass] HAC: {} merges, μ={:.4f} σ={:.4f} (p25={:.4f} p50={:.4f} p75={:.4f} max={:.4f})",
            hac.merge_distances.size(), stats.mean, stats.sd, at(0.25), at(0.5), at(0.75), at(1.0));
    out.threshold = static_cast<float>(stats.mean + 1.5 * stats.sd);
    qv::log("[final-repass] rule={} linkage={} → threshold = {:.4f}", fmt::format("mu+{:.1f}std", 1.5),
            speaker::to_string(LinkageMethod::Average), out.threshold);
    out.labels = speaker::cut_at_threshold_with_linkage(core.vectors, LinkageMethod::Average, out.threshold);
    out.k = out.labels.empty() ? 0 : *std::max_element(out.labels.begin(), out.labels.end()) + 1;
    return out;
}

// Clusters each window separately and then joins the results. out.threshold stays 0, because every
// window has its own and no single value would describe them all.
SupportLabels cluster_in_windows(std::span<const diarization::SegmentRow> rows, const SupportCore& core,
                                 double window_secs) {
    const auto windows = support_windows(rows, core, window_secs);
    qv::log("[final-repass] window-HAC: window_secs={:.1f}s → {} windows over {} certain segments", window_secs,
            windows.size(), core.rows.size());
    using Clock = std::chrono::steady_clock;
    const auto loop_start = Clock::now();
    auto checkpoint = loop_start;
    auto elapsed_ms = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - loop_start).count();
    };
    // Kept in window order: merge_windows numbers the final clusters in the order it meets them
    // here.
    std::vector<WindowClusterResult> results;
    std::size_t total_k = 0;
    for (std::size_t w = 0; w < windows.size(); ++w) {
        const auto& win = windows[w];
        qv::log("[final-repass-window] win#{} t=[{:.1f}-{:.1f}]s ({:.1f}s) n_segments={}", w, win.start, win.end,
                win.end - win.start, win.positions.size());
        results.push_back(cluster_window(core, win));
        total_k += results.back().k;
        // The time is checked only between windows, so a long window delays the checkpoint line
        // until it has finished.
        if (w == 0 || Clock::now() - checkpoint >= std::chrono::seconds(60)) {
            qv::log("[final-repass] checkpoint window={}/{} clusters={} elapsed_ms={}", w + 1, windows.size(),
                    results.back().k, elapsed_ms());
            checkpoint = Clock::now();
        }
    }
    qv::log("[final-repass] checkpoint window={}/{} clusters_total={} elapsed_ms={} entering_merge_windows=true",
            windows.size(), windows.size(), total_k, elapsed_ms());
    auto out = merge_windows(results, core.rows.size());
    qv::log("[final-repass] window-HAC: {} certain segments → k={} final clusters", core.rows.size(), out.k);
    return out;
}

}  // namespace

std::string_view support_core_mode(std::size_t joined, std::size_t committed, std::size_t clean) {
    // The test for zero joined rows comes first and shields the division. With 100 joined rows, 20
    // committed ones pass the minimum of 12 but are a share of 0.2, below 0.3, so the core counts
    // as too small.
    const bool too_small = joined == 0 || committed < 12 ||
                           static_cast<double>(committed) / static_cast<double>(joined) < 0.3;
    // A small committed core is given up only if at least two clean rows can replace it; otherwise
    // the mode stays "committed-support" and choose_support_core decides whether the core is
    // usable at all.
    return too_small && clean >= 2 ? "clean-acoustic-bootstrap" : "committed-support";
}

// Each entry of joined_rows must be a valid index into rows. A row may qualify as both committed
// and clean; the mode then decides which list is used, and the two are not mixed.
SupportCore choose_support_core(std::span<const diarization::SegmentRow> rows, std::span<const std::size_t> joined_rows,
                                std::span<const std::vector<float>> joined_vectors) {
    std::vector<std::size_t> committed, clean;
    // p is the position in the joined list, not the row index; the same p finds the row's vector
    // in joined_vectors below.
    for (std::size_t p = 0; p < joined_rows.size(); ++p) {
        const auto& row = rows[joined_rows[p]];
        if (diarization::final_span_can_train_centroid(support_opt(row.span_status),
                                                       support_opt(row.speaker_identity_status), row.duration()))
            committed.push_back(p);
        if (support_is_clean(row)) clean.push_back(p);
    }
    SupportCore core;
    core.mode = support_core_mode(joined_rows.size(), committed.size(), clean.size());
    core.positions = core.mode == "clean-acoustic-bootstrap" ? clean : committed;
    // Saved before the fallback replaces the positions, so the log shows how many rows qualified
    // rather how many are used in the end.
    const std::size_t chosen = core.positions.size();
    // One row or none cannot show a difference between speakers, so every joined row is taken
    // instead, whatever its status.
    if (chosen < 2) {
        core.positions.resize(joined_rows.size());
        std::iota(core.positions.begin(), core.positions.end(), std::size_t{0});
        core.mode = "fallback-all";
    }
    qv::log("[final-repass.identity-core] support_core={}/{} committed={} clean_acoustic={} mode={}", chosen,
            joined_rows.size(), committed.size(), clean.size(), core.mode);
    for (std::size_t p : core.positions) {
        core.rows.push_back(joined_rows[p]);
        // An empty vector stands in for a missing one, so that rows, vectors and positions keep
        // the same length and order.
        core.vectors.push_back(p < joined_vectors.size() ? joined_vectors[p] : std::vector<float>());
    }
    return core;
}

// Windows are anchored to rows, not to a fixed time grid: each starts at its first row, so silence
// between rows can leave gaps between windows.
std::vector<WindowSlice> support_windows(std::span<const diarization::SegmentRow> rows, const SupportCore& core,
                                         double window_secs) {
    std::vector<WindowSlice> out;
    for (std::size_t i = 0; i < core.rows.size(); ++i) {
        const auto& row = rows[core.rows[i]];
        // A row belongs to the window in which it starts, even if it runs past the end. With 300 s
        // and a first row at 10 s, a row at 309 s still joins the first window and one at 310 s
        // opens the next.
        if (out.empty() || row.start - out.back().start >= window_secs) out.push_back({{}, row.start, row.end});
        out.back().positions.push_back(i);
        out.back().end = row.end;
    }
    // The length runs from the window's first start to its last row's end: a last window from 610
    // s to 700 s is 90 s long and is folded into its neighbour. A sole window stays, however
    // short.
    if (out.size() >= 2 && out.back().end - out.back().start < kShortLastWindowSecs) {
        // Moved out first, because pop_back destroys the element whose positions are still needed.
        auto last = std::move(out.back());
        out.pop_back();
        out.back().positions.insert(out.back().positions.end(), last.positions.begin(), last.positions.end());
        out.back().end = last.end;
    }
    return out;
}

SupportLabels merge_windows(std::span<const WindowClusterResult> windows, std::size_t n_support) {
    SupportLabels out;
    // With no rows in any window the result is empty, with k 0, whatever n_support says.
    const bool any = std::any_of(windows.begin(), windows.end(), [](const auto& w) { return !w.positions.empty(); });
    if (!any) return out;
    out.labels.assign(n_support, 0);
    // Nothing to join across, so the local labels are already the final ones and keep their
    // numbers.
    if (windows.size() == 1) {
        const auto& w = windows.front();
        for (std::size_t i = 0; i < w.positions.size(); ++i) out.labels[w.positions[i]] = w.labels[i];
        out.k = w.k;
        qv::log("[final-repass-window] single-window passthrough: 1 window → {} final clusters (no cross-window merge)",
                out.k);
        return out;
    }
    // Maps a local label to a shared cluster number: windows with k of 3 and 2 get offsets 0 and
    // 3, so label 1 of the second window is cluster 4.
    std::vector<std::size_t> offsets;
    std::size_t n = 0;
    for (const auto& w : windows) {
        offsets.push_back(n);
        n += w.k;
    }
    struct Candidate {
        std::size_t a;
        float cosine;
        std::size_t b;
    };
    std::vector<Candidate> candidates;
    // Only clusters of different windows are compared, each pair once. Two clusters of one window
    // can still end up together when both match the same cluster elsewhere.
    for (std::size_t w = 0; w < windows.size(); ++w)
        for (std::size_t c = 0; c < windows[w].k; ++c) {
            if (windows[w].counts[c] < kMinMergeMembers) continue;
            for (std::size_t w2 = w + 1; w2 < windows.size(); ++w2)
                for (std::size_t c2 = 0; c2 < windows[w2].k; ++c2) {
                    if (windows[w2].counts[c2] < kMinMergeMembers) continue;
                    const float cos = clamped_dot(windows[w].centroids[c], windows[w2].centroids[c2]);
                    if (cos >= kMergeCosine) candidates.push_back({offsets[w] + c, cos, offsets[w2] + c2});
                }
        }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& x, const Candidate& y) { return x.cosine > y.cosine; });
    UnionFind uf(n);
    std::size_t merges = 0;
    // Each candidate is applied without another look at the groups it joins, so membership is
    // transitive: two ends of a chain may have a cosine below kMergeCosine.
    for (const auto& c : candidates) merges += uf.unite(c.a, c.b);
    // Final ids follow the first cluster of each group in window order, not the union-find root.
    // With five clusters and 4 joined to 1, the ids are 0, 1, 2, 3, 1 and k is 4.
    std::vector<std::optional<std::size_t>> final_id(n);
    std::size_t next = 0;
    for (std::size_t g = 0; g < n; ++g) {
        auto& id = final_id[uf.find(g)];
        if (!id) id = next++;
    }
    for (std::size_t w = 0; w < windows.size(); ++w)
        for (std::size_t i = 0; i < windows[w].positions.size(); ++i)
            out.labels[windows[w].positions[i]] = *final_id[uf.find(offsets[w] + windows[w].labels[i])];
    out.k = next;
    qv::log("[final-repass-window] cross-window merge (all-pairs union-find): {} windows → {} final clusters ({} "
            "cross-window merges, {} input clusters)",
            windows.size(), out.k, merges, n);
    return out;
}

SupportLabels cluster_support_core(std::span<const diarization::SegmentRow> rows, const SupportCore& core,
                                   double window_secs) {
    SupportLabels out;
    // Too few rows to cluster: an empty core gives k 0, a single row gives label 0 and k 1.
    if (core.rows.size() < 2) {
        out.labels.assign(core.rows.size(), 0);
        out.k = core.rows.size();
    } else if (window_secs <= 0.0) {
        out = cluster_whole_core(core);
    } else {
        out = cluster_in_windows(rows, core, window_secs);
    }
    qv::log("[final-repass] inferred k={} clusters across {} certain segments (threshold={:.4f})", out.k,
            core.rows.size(), out.threshold);
    return out;
}

// Compares neighbouring rows, but joins their whole clusters. Labels are read as they came in
// throughout the first loop and rewritten only at the end, so the merges live in `parent` until
// then.
void merge_adjacent_support_clusters(std::span<const diarization::SegmentRow> rows, const SupportCore& core,
                                     SupportLabels& labels) {
    const std::size_t n = std::min(core.rows.size(), labels.labels.size());
    if (n == 0) return;
    const std::size_t max_label = *std::max_element(labels.labels.begin(), labels.labels.begin() + n);
    std::vector<std::size_t> parent(max_label + 1), size(max_label + 1, 0);
    std::iota(parent.begin(), parent.end(), 0);
    for (std::size_t i = 0; i < n; ++i) ++size[labels.labels[i]];
    auto root = [&](std::size_t x) {
        while (parent[x] != x) x = parent[x];
        return x;
    };
    std::size_t merges = 0;
    for (std::size_t i = 1; i < n; ++i) {
        // la and lb are the labels as received, ra and rb the clusters they belong to after the
        // merges so far; a pair already joined through earlier rows is skipped.
        const std::size_t la = labels.labels[i - 1], lb = labels.labels[i];
        const std::size_t ra = root(la), rb = root(lb);
        if (la == lb || ra == rb) continue;
        const auto& prev = rows[core.rows[i - 1]];
        const auto& cur = rows[core.rows[i]];
        const double gap = cur.start - prev.end;
        // Overlapping rows have a negative gap and pass. Written as a negation so that a NaN gap
        // is skipped too.
        if (!(gap <= kAdjacentGapSecs)) continue;
        // The two rows' own vectors decide, not the cluster centroids. The dot product equals the
        // cosine only for vectors of unit length.
        const float cos = clamped_dot(core.vectors[i - 1], core.vectors[i]);
        const bool merge = cos >= kAdjacentCosine;
        qv::log("[final-repass-cosine-probe] segs {}/{} cid {}/{} gap={:.3f}s cosine={:.4f} threshold={:.2f} gate={}",
                prev.sequence_number, cur.sequence_number, la, lb, gap, cos, kAdjacentCosine, merge ? "MERGE" : "SKIP");
        if (!merge) continue;
        // The larger cluster keeps its root, and on equal sizes the earlier row's does. Sizes are
        // kept up to date at the roots only.
        const bool b_absorbs = size[rb] > size[ra];
        const std::size_t keep = b_absorbs ? rb : ra, gone = b_absorbs ? ra : rb;
        parent[gone] = keep;
        size[keep] += size[gone];
        ++merges;
        qv::log("[final-repass-cosine-merge] merged cluster {} + {} (cosine={:.4f} gap={:.2f}s) segs {}/{}", la, lb,
                cos, gap, prev.sequence_number, cur.sequence_number);
    }
    // Without a merge the labels and k stay exactly as received.
    if (merges == 0) {
        qv::log("[final-repass-cosine-merge] no merges (n_pairs={} checked)", n - 1);
        return;
    }
    // Closes the gaps left by merged labels, numbering by first appearance: labels 0, 1, 2, 1 with
    // 1 merged into 0 become 0, 0, 1, 0 and k becomes 2.
    std::vector<std::optional<std::size_t>> compact(max_label + 1);
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        auto& id = compact[root(labels.labels[i])];
        if (!id) id = next++;
        labels.labels[i] = *id;
    }
    qv::log("[final-repass-cosine-merge] {} merges → k {} → {} (compact)", merges, max_label + 1, next);
    labels.k = next;
}

}  // namespace qv::repass

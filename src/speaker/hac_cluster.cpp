#include "speaker/hac_cluster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qv::speaker {
namespace {

constexpr std::size_t kHacNone = std::numeric_limits<std::size_t>::max();
constexpr float kHacInf = std::numeric_limits<float>::infinity();

float hac_distance(const std::vector<float>& a, const std::vector<float>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    double dot = 0.0;
    for (std::size_t k = 0; k < n; ++k) dot += static_cast<double>(a[k]) * b[k];
    return static_cast<float>(std::clamp(1.0 - dot, 0.0, 2.0));
}

struct Merge {
    std::size_t p = 0;   // surviving slot
    std::size_t q = 0;   // absorbed slot
};

struct Dendrogram {
    std::vector<Merge> merges;
    std::vector<float> distances;
};

// Clusters live in fixed slots (a cluster keeps the slot of its lowest item); an absorbed slot
// goes inactive, so the active slots in ascending order are the clusters in their current order.
//
// The closest pair is the first strict minimum scanning p upwards and, for each p, q upwards.
// Each active row p caches its own first minimum over q > p; after a merge only the rows whose
// cached partner was one of the merged pair are rescanned, the others compare the one entry that
// changed. The pick is the same as a full scan of the matrix, at a fraction of the cost.
class HacMatrix {
public:
    HacMatrix(std::span<const std::vector<float>> vectors, LinkageMethod linkage)
        : n_(vectors.size()), linkage_(linkage), d_(n_ * n_, 0.0f), active_(n_, 1), size_(n_, 1.0f),
          best_d_(n_, kHacInf), best_q_(n_, kHacNone) {
        for (std::size_t i = 0; i < n_; ++i) {
            for (std::size_t j = i + 1; j < n_; ++j) d_[i * n_ + j] = d_[j * n_ + i] = hac_distance(vectors[i], vectors[j]);
        }
        for (std::size_t p = 0; p < n_; ++p) rescan(p);
    }

    Dendrogram run() {
        Dendrogram out;
        out.merges.reserve(n_ > 0 ? n_ - 1 : 0);
        out.distances.reserve(n_ > 0 ? n_ - 1 : 0);
        for (std::size_t left = n_; left > 1; --left) {
            const auto [p, q] = closest();
            out.merges.push_back({p, q});
            out.distances.push_back(at(p, q));
            merge(p, q);
        }
        return out;
    }

private:
    float at(std::size_t i, std::size_t j) const { return d_[i * n_ + j]; }
    void set(std::size_t i, std::size_t j, float v) { d_[i * n_ + j] = d_[j * n_ + i] = v; }

    void rescan(std::size_t p) {
        best_d_[p] = kHacInf;
        best_q_[p] = kHacNone;
        for (std::size_t q = p + 1; q < n_; ++q) {
            if (active_[q] && at(p, q) < best_d_[p]) best_d_[p] = at(p, q), best_q_[p] = q;
        }
    }

    // With no finite distance left, the first two clusters.
    std::pair<std::size_t, std::size_t> closest() const {
        std::size_t first = kHacNone, second = kHacNone;
        float best = kHacInf;
        std::pair<std::size_t, std::size_t> pick{kHacNone, kHacNone};
        for (std::size_t p = 0; p < n_; ++p) {
            if (!active_[p]) continue;
            if (first == kHacNone) {
                first = p;
            } else if (second == kHacNone) {
                second = p;
            }
            if (best_d_[p] < best) best = best_d_[p], pick = {p, best_q_[p]};
        }
        return pick.first == kHacNone ? std::pair{first, second} : pick;
    }

    float linked(float dp, float dq, float sp, float sq) const {
        switch (linkage_) {
            case LinkageMethod::Complete: return std::fmax(dp, dq);
            case LinkageMethod::Single: return std::fmin(dp, dq);
            case LinkageMethod::Average: break;
        }
        return (dp * sp + dq * sq) / (sp + sq);
    }

    void merge(std::size_t p, std::size_t q) {
        for (std::size_t h = 0; h < n_; ++h) {
            if (!active_[h] || h == p || h == q) continue;
            set(p, h, linked(at(p, h), at(q, h), size_[p], size_[q]));
        }
        size_[p] += size_[q];
        active_[q] = 0;
        best_d_[q] = kHacInf;
        best_q_[q] = kHacNone;

        for (std::size_t h = 0; h < q; ++h) {
            if (!active_[h]) continue;
            if (h == p || best_q_[h] == q || (h < p && best_q_[h] == p)) {
                rescan(h);
            } else if (h < p) {
                const float d = at(h, p);
                if (d < best_d_[h] || (d == best_d_[h] && p < best_q_[h])) best_d_[h] = d, best_q_[h] = p;
            }
        }
    }

    std::size_t n_;
    LinkageMethod linkage_;
    std::vector<float> d_;
    std::vector<char> active_;
    std::vector<float> size_;   // members; exact in float far beyond any window
    std::vector<float> best_d_;
    std::vector<std::size_t> best_q_;
};

// Each item's label after the first `count` merges: the position of its cluster among the
// clusters left, in slot order.
std::vector<std::size_t> hac_labels_after(std::size_t n, std::span<const Merge> merges, std::size_t count) {
    std::vector<std::size_t> slot(n);
    std::vector<std::vector<std::size_t>> members(n);
    for (std::size_t i = 0; i < n; ++i) slot[i] = i, members[i] = {i};
    std::vector<char> active(n, 1);
    for (std::size_t m = 0; m < count && m < merges.size(); ++m) {
        const auto [p, q] = merges[m];
        for (std::size_t item : members[q]) slot[item] = p;
        members[p].insert(members[p].end(), members[q].begin(), members[q].end());
        members[q].clear();
        active[q] = 0;
    }
    std::vector<std::size_t> rank(n, 0);
    std::size_t next = 0;
    for (std::size_t s = 0; s < n; ++s) {
        if (active[s]) rank[s] = next++;
    }
    std::vector<std::size_t> labels(n);
    for (std::size_t i = 0; i < n; ++i) labels[i] = rank[slot[i]];
    return labels;
}

// The cluster count: g = min(n, max(min, 1)), J = min(max(max, g), n); between n - J and
// min(n - 2, n - g) merges the largest jump to the next merge distance decides.
std::size_t hac_choose_count(std::size_t n, std::span<const float> distances, std::size_t min_clusters,
                             std::size_t max_clusters) {
    const std::size_t g = std::min(n, std::max<std::size_t>(min_clusters, 1));
    const std::size_t j = std::min(std::max(max_clusters, g), n);
    const std::size_t lo = n - j;
    const std::size_t m = std::min(n - 2, n - g);
    if (lo >= m) return g;
    std::size_t chosen = lo;
    float best = 0.0f;
    bool found = false;
    for (std::size_t l = lo; l < m; ++l) {
        const float jump = distances[l + 1] - distances[l];
        if (!(jump > -1.0f)) continue;
        if (!found || jump > best) chosen = l, best = jump, found = true;
    }
    return std::min(j, std::max(n - chosen - 1, g));
}

}  // namespace

std::string_view to_string(LinkageMethod linkage) {
    switch (linkage) {
        case LinkageMethod::Average: return "Average";
        case LinkageMethod::Complete: return "Complete";
        case LinkageMethod::Single: return "Single";
    }
    return "?";
}

HacResult hac_with_linkage(std::span<const std::vector<float>> vectors, std::size_t min_clusters,
                           std::size_t max_clusters, LinkageMethod linkage) {
    const std::size_t n = vectors.size();
    if (n == 0) return {};
    if (n == 1) return {.labels = {0}, .merge_distances = {}, .n_clusters = 1};
    Dendrogram tree = HacMatrix(vectors, linkage).run();
    const std::size_t k = hac_choose_count(n, tree.distances, min_clusters, max_clusters);
    return {.labels = hac_labels_after(n, tree.merges, n - k),
            .merge_distances = std::move(tree.distances),
            .n_clusters = k};
}

std::vector<std::size_t> cut_at_threshold_with_linkage(std::span<const std::vector<float>> vectors,
                                                       LinkageMethod linkage, float threshold) {
    const std::size_t n = vectors.size();
    if (n == 0) return {};
    if (n == 1) return {0};
    // A run for exactly k clusters repeats the same merges and stops after n - k of them, so the
    // one dendrogram gives both the count and the labels.
    const Dendrogram tree = HacMatrix(vectors, linkage).run();
    std::size_t count = 0;
    while (count < tree.distances.size() && tree.distances[count] <= threshold) ++count;
    const std::size_t k = std::max<std::size_t>(n - count, 1);
    return hac_labels_after(n, tree.merges, n - k);
}

}  // namespace qv::speaker

// Agglomerative clustering on synthetic unit vectors: the cluster count at the largest jump, the
// order of equal merges, labels as cluster positions, threshold cuts, linkages, vectors of other
// lengths and broken values; and the cached closest-pair search against a plain full scan of the
// matrix on inputs full of equal distances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include "speaker/hac_cluster.h"

namespace qv::speaker {
namespace {

using Vec = std::vector<float>;
using Labels = std::vector<std::size_t>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr LinkageMethod kLinkages[] = {LinkageMethod::Average, LinkageMethod::Complete, LinkageMethod::Single};

Vec axis(std::size_t i, std::size_t dim = 4) {
    Vec v(dim, 0.0f);
    v[i] = 1.0f;
    return v;
}

// Unit vector near axis `i`: a small tilt towards the next axis.
Vec near_axis(std::size_t i, float tilt, std::size_t dim = 6) {
    Vec v(dim, 0.0f);
    v[i] = std::sqrt(1.0f - tilt * tilt);
    v[(i + 1) % dim] = tilt;
    return v;
}

TEST(Hac, NoVectorsAndOneVector) {
    for (const auto linkage : kLinkages) {
        SCOPED_TRACE(to_string(linkage));
        const auto none = hac_with_linkage({}, 1, 5, linkage);
        EXPECT_TRUE(none.labels.empty());
        EXPECT_TRUE(none.merge_distances.empty());
        EXPECT_EQ(none.n_clusters, 0u);
        EXPECT_TRUE(cut_at_threshold_with_linkage({}, linkage, 0.5f).empty());

        const std::vector<Vec> one = {axis(0)};
        const auto single = hac_with_linkage(one, 1, 5, linkage);
        EXPECT_EQ(single.labels, Labels{0});
        EXPECT_TRUE(single.merge_distances.empty());
        EXPECT_EQ(single.n_clusters, 1u);
        EXPECT_EQ(cut_at_threshold_with_linkage(one, linkage, 0.5f), Labels{0});
    }
}

TEST(Hac, TwoVectorsOverTheFullRangeFormOneCluster) {
    const std::vector<Vec> two = {axis(0), axis(1)};
    const auto r = hac_with_linkage(two, 1, 2, LinkageMethod::Average);
    EXPECT_EQ(r.n_clusters, 1u);
    EXPECT_EQ(r.labels, (Labels{0, 0}));
    ASSERT_EQ(r.merge_distances.size(), 1u);
    EXPECT_FLOAT_EQ(r.merge_distances[0], 1.0f);
}

// Three speakers of two rows each: the merges inside the speakers are short, the two between
// them long, and the largest jump sits after the third merge.
TEST(Hac, TheLargestJumpBetweenMergesChoosesTheCount) {
    const std::vector<Vec> v = {near_axis(0, 0.05f), near_axis(2, 0.1f), near_axis(0, 0.15f),
                                near_axis(4, 0.05f), near_axis(2, 0.0f), near_axis(4, 0.12f)};
    for (const auto linkage : kLinkages) {
        SCOPED_TRACE(to_string(linkage));
        const auto r = hac_with_linkage(v, 1, v.size(), linkage);
        EXPECT_EQ(r.n_clusters, 3u);
        EXPECT_EQ(r.labels, (Labels{0, 1, 0, 2, 1, 2}));
        EXPECT_EQ(r.merge_distances.size(), 5u);
    }
}

// Over the full range the count always lies in 2 ... n-1, and the labels are 0 ... k-1, each used.
TEST(Hac, OverTheFullRangeTheCountStaysInside) {
    std::mt19937 rng(7);
    std::normal_distribution<float> g(0.0f, 1.0f);
    for (std::size_t n : {3u, 4u, 7u, 20u}) {
        for (int seed = 0; seed < 5; ++seed) {
            std::vector<Vec> v(n, Vec(8));
            for (auto& x : v) {
                float norm = 0.0f;
                for (auto& e : x) e = g(rng), norm += e * e;
                for (auto& e : x) e /= std::sqrt(norm);
            }
            for (const auto linkage : kLinkages) {
                SCOPED_TRACE(::testing::Message() << "n=" << n << " seed=" << seed << " " << to_string(linkage));
                const auto r = hac_with_linkage(v, 1, n, linkage);
                EXPECT_GE(r.n_clusters, 2u);
                EXPECT_LE(r.n_clusters, n - 1);
                EXPECT_EQ(std::set<std::size_t>(r.labels.begin(), r.labels.end()).size(), r.n_clusters);
                EXPECT_EQ(*std::max_element(r.labels.begin(), r.labels.end()), r.n_clusters - 1);
            }
        }
    }
}

TEST(Hac, TheRangeBoundsTheCount) {
    const std::vector<Vec> v = {axis(0), axis(0), axis(1), axis(1), axis(2)};
    EXPECT_EQ(hac_with_linkage(v, 4, 4, LinkageMethod::Average).n_clusters, 4u);
    EXPECT_EQ(hac_with_linkage(v, 9, 9, LinkageMethod::Average).n_clusters, 5u);
    EXPECT_EQ(hac_with_linkage(v, 0, 0, LinkageMethod::Average).labels, (Labels{0, 0, 0, 0, 0}));
}

// Equal distances merge the smaller first index, then the smaller second index; labels are the
// positions of the clusters left, so after 0 and 2 merge, old cluster 3 is labelled 2.
TEST(Hac, EqualDistancesMergeInIndexOrderAndLabelsArePositions) {
    const std::vector<Vec> crossed = {axis(0), axis(1), axis(0), axis(1)};
    const auto r = hac_with_linkage(crossed, 3, 3, LinkageMethod::Average);
    EXPECT_EQ(r.labels, (Labels{0, 1, 0, 2}));

    const std::vector<Vec> same = {axis(0), axis(0), axis(0)};
    EXPECT_EQ(hac_with_linkage(same, 2, 2, LinkageMethod::Average).labels, (Labels{0, 0, 1}));
}

TEST(Hac, ThresholdCuts) {
    const std::vector<Vec> v = {near_axis(0, 0.05f), near_axis(2, 0.1f), near_axis(0, 0.15f),
                                near_axis(4, 0.05f), near_axis(2, 0.0f), near_axis(4, 0.12f)};
    struct Case {
        const char* name;
        float threshold;
        Labels want;
    };
    const std::vector<Case> cases = {
        {"below_every_merge", -0.5f, {0, 1, 2, 3, 4, 5}},
        {"between_speakers", 0.5f, {0, 1, 0, 2, 1, 2}},
        {"above_every_merge", 2.5f, {0, 0, 0, 0, 0, 0}},
        {"not_a_number", kNaN, {0, 1, 2, 3, 4, 5}},
    };
    for (const auto linkage : kLinkages) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << " " << to_string(linkage));
            EXPECT_EQ(cut_at_threshold_with_linkage(v, linkage, c.threshold), c.want);
        }
    }
}

// After A and B (both at 0.2 from h, 0 apart) and then C (at 0.5 from h) merge, the cluster's
// distance to h is the size-weighted mean (0.2 x 2 + 0.5 x 1) / 3 = 0.3, the larger 0.5 or the
// smaller 0.2.
TEST(Hac, LinkagesFormTheMergedDistance) {
    const Vec h = {1.0f, 0.0f, 0.0f};
    const Vec a = {0.8f, 0.6f, 0.0f};
    const Vec c = {0.5f, std::sqrt(0.75f), 0.0f};
    const std::vector<Vec> v = {a, a, c, h};
    struct Case {
        LinkageMethod linkage;
        float last;
    };
    for (const Case k : {Case{LinkageMethod::Average, 0.3f}, Case{LinkageMethod::Complete, 0.5f},
                         Case{LinkageMethod::Single, 0.2f}}) {
        SCOPED_TRACE(to_string(k.linkage));
        const auto r = hac_with_linkage(v, 1, 4, k.linkage);
        ASSERT_EQ(r.merge_distances.size(), 3u);
        EXPECT_NEAR(r.merge_distances[0], 0.0f, 1e-6f);
        EXPECT_NEAR(r.merge_distances[2], k.last, 1e-6f);
    }
}

TEST(Hac, OtherLengthsCompareOverTheShorterAndEmptyIsAtOne) {
    const std::vector<Vec> shorter = {{1.0f, 0.0f, 0.0f}, {1.0f}};
    EXPECT_FLOAT_EQ(hac_with_linkage(shorter, 1, 2, LinkageMethod::Average).merge_distances[0], 0.0f);
    const std::vector<Vec> empty = {{}, axis(0)};
    EXPECT_FLOAT_EQ(hac_with_linkage(empty, 1, 2, LinkageMethod::Average).merge_distances[0], 1.0f);
}

// Vectors of NaN or infinities: every item still gets a label inside the count, and a finite
// pair always merges before a broken one.
TEST(Hac, BrokenValuesNeverFail) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<Vec> v = {Vec(4, kNaN), axis(0), Vec{inf, -inf, 0.0f, 0.0f}, axis(0), Vec(4, kNaN)};
    for (const auto linkage : kLinkages) {
        SCOPED_TRACE(to_string(linkage));
        const auto r = hac_with_linkage(v, 1, v.size(), linkage);
        ASSERT_EQ(r.labels.size(), v.size());
        ASSERT_EQ(r.merge_distances.size(), v.size() - 1);
        EXPECT_FLOAT_EQ(r.merge_distances[0], 0.0f);
        for (std::size_t l : r.labels) EXPECT_LT(l, r.n_clusters);
        EXPECT_EQ(cut_at_threshold_with_linkage(v, linkage, 0.5f).size(), v.size());
    }
    const std::vector<Vec> all_nan(3, Vec(4, kNaN));
    EXPECT_EQ(hac_with_linkage(all_nan, 1, 3, LinkageMethod::Average).labels.size(), 3u);
    EXPECT_EQ(cut_at_threshold_with_linkage(all_nan, LinkageMethod::Average, 1.0f), (Labels{0, 1, 2}));
}

TEST(Hac, LinkageNames) {
    EXPECT_EQ(to_string(LinkageMethod::Average), "Average");
    EXPECT_EQ(to_string(LinkageMethod::Complete), "Complete");
    EXPECT_EQ(to_string(LinkageMethod::Single), "Single");
}

// The closest pair found by scanning the whole matrix, merge by merge, with the clusters held as
// member lists: the definition the cached search must match. Gives the merge distances and the
// labels after each number of merges.
struct FullScan {
    std::vector<float> distances;
    std::vector<Labels> labels_after;   // [m]: after m merges
};

FullScan full_scan(const std::vector<Vec>& v, LinkageMethod linkage) {
    const std::size_t n = v.size();
    std::vector<std::vector<float>> d(n, std::vector<float>(n, 0.0f));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            double dot = 0.0;
            for (std::size_t k = 0; k < std::min(v[i].size(), v[j].size()); ++k) dot += static_cast<double>(v[i][k]) * v[j][k];
            d[i][j] = static_cast<float>(std::clamp(1.0 - dot, 0.0, 2.0));
        }
    }
    std::vector<std::vector<std::size_t>> members(n);
    for (std::size_t i = 0; i < n; ++i) members[i] = {i};
    FullScan out;
    const auto record = [&] {
        Labels l(n);
        for (std::size_t c = 0; c < members.size(); ++c) {
            for (std::size_t i : members[c]) l[i] = c;
        }
        out.labels_after.push_back(l);
    };
    record();
    while (d.size() > 1) {
        std::size_t bp = 0, bq = 1;
        float best = std::numeric_limits<float>::infinity();
        for (std::size_t p = 0; p < d.size(); ++p) {
            for (std::size_t q = p + 1; q < d.size(); ++q) {
                if (d[p][q] < best) best = d[p][q], bp = p, bq = q;
            }
        }
        out.distances.push_back(d[bp][bq]);
        const auto sp = static_cast<float>(members[bp].size()), sq = static_cast<float>(members[bq].size());
        for (std::size_t h = 0; h < d.size(); ++h) {
            if (h == bp || h == bq) continue;
            float x = 0.0f;
            switch (linkage) {
                case LinkageMethod::Average: x = (d[bp][h] * sp + d[bq][h] * sq) / (sp + sq); break;
                case LinkageMethod::Complete: x = std::fmax(d[bp][h], d[bq][h]); break;
                case LinkageMethod::Single: x = std::fmin(d[bp][h], d[bq][h]); break;
            }
            d[bp][h] = d[h][bp] = x;
        }
        members[bp].insert(members[bp].end(), members[bq].begin(), members[bq].end());
        members.erase(members.begin() + static_cast<std::ptrdiff_t>(bq));
        d.erase(d.begin() + static_cast<std::ptrdiff_t>(bq));
        for (auto& row : d) row.erase(row.begin() + static_cast<std::ptrdiff_t>(bq));
        record();
    }
    return out;
}

// Vectors drawn from a handful of directions give many equal distances, so the order of ties is
// exercised at every merge.
TEST(Hac, TheCachedSearchMergesLikeAFullScan) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> pick(0, 5);
    for (int round = 0; round < 20; ++round) {
        std::vector<Vec> v(30);
        for (auto& x : v) x = near_axis(static_cast<std::size_t>(pick(rng)), 0.1f * static_cast<float>(pick(rng) % 3));
        for (const auto linkage : kLinkages) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " " << to_string(linkage));
            const FullScan want = full_scan(v, linkage);
            EXPECT_EQ(hac_with_linkage(v, 1, v.size(), linkage).merge_distances, want.distances);
            for (std::size_t k = 1; k <= v.size(); ++k) {
                EXPECT_EQ(hac_with_linkage(v, k, k, linkage).labels, want.labels_after[v.size() - k]) << "k=" << k;
            }
        }
    }
}

}  // namespace
}  // namespace qv::speaker

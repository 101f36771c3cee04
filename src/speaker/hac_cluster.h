// Agglomerative clustering of speaker embeddings, as the final re-pass groups the row embeddings
// of one clustering window into speakers:
//
//   auto r = hac_with_linkage(window, 1, window.size(), LinkageMethod::Average);   // count at the largest jump
//   auto labels = cut_at_threshold_with_linkage(window, LinkageMethod::Average, 0.35f);
//
// Distance: 1 - the dot product over the shorter of the two vectors, clamped to [0, 2] (the
// inputs are expected to be unit length; nothing is normalised here, and an empty vector is at 1
// from everything). The closest pair of clusters merges first; among equal distances the pair
// with the smaller first index, then the smaller second; a distance that is not a number is
// never the closest while a finite one is left. Labels are positions of clusters in item order,
// so they run 0 ... k-1 without gaps.
//
// Time is cubic in the number of vectors at worst (quadratic when the closest partner of most
// clusters survives a merge) and memory quadratic (the distance matrix). Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv::speaker {

// How the distance of a merged cluster to the others is formed.
enum class LinkageMethod : std::uint8_t {
    Average = 0,    // mean of the member distances, weighted by cluster size
    Complete = 1,   // the larger of the two
    Single = 2,     // the smaller of the two
};

std::string_view to_string(LinkageMethod linkage);   // "Average", "Complete", "Single"

struct HacResult {
    std::vector<std::size_t> labels;    // one per input vector, in input order
    std::vector<float> merge_distances; // one per merge, in merge order (n - 1 of them)
    std::size_t n_clusters = 0;
};

// Clusters into k clusters with min_clusters <= k <= max_clusters (within 1 ... n): k is chosen
// where the merge distances jump most between consecutive merges.
HacResult hac_with_linkage(std::span<const std::vector<float>> vectors, std::size_t min_clusters,
                           std::size_t max_clusters, LinkageMethod linkage);

// The labels after every merge from the first up to the first one farther than `threshold`.
std::vector<std::size_t> cut_at_threshold_with_linkage(std::span<const std::vector<float>> vectors,
                                                       LinkageMethod linkage, float threshold);

}  // namespace qv::speaker

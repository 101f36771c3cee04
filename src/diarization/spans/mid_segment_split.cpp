#include "diarization/spans/mid_segment_split.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>

#include "diarization/spans/span_boundary_tokens.h"

namespace qv::diarization::mid_segment_split {
namespace {

using Tokens = std::span<const TokenTiming>;

// A co-occurrence boundary below this score needs a sentence end or a pause to cut a row.
constexpr float kMidSplitAnchorScore = 80.0f;
// Families that must shift together, one of them a speaker-embedding drop.
constexpr std::size_t kMidSplitMinFamilies = 4;

// Sorted and de-duplicated, then every kept index at least `min_gap` after the previous one (the
// first after 0) and at least `min_gap` before n.
std::vector<std::size_t> mid_split_spaced(std::vector<std::size_t> indices, std::size_t n, std::size_t min_gap) {
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    std::vector<std::size_t> kept;
    std::size_t last = 0;
    for (std::size_t x : indices) {
        if (x - last < min_gap) continue;
        kept.push_back(x);
        last = x;
    }
    while (!kept.empty() && (kept.back() >= n ? 0 : n - kept.back()) < min_gap) kept.pop_back();
    return kept;
}

template <class T>
std::span<const T> mid_split_range(std::span<const T> list, std::size_t s, std::size_t e) {
    if (s >= list.size()) return {};
    return list.subspan(s, std::min(e, list.size()) - s);
}

}  // namespace

std::vector<std::size_t> boundaries_to_split_indices(Tokens tokens, std::span<const double> boundary_times,
                                                     std::size_t min_tokens_per_child) {
    const std::size_t n = tokens.size();
    if (n < 2 || boundary_times.empty()) return {};
    std::vector<std::size_t> found;
    for (double t : boundary_times) {
        auto at = std::find_if(tokens.begin(), tokens.end(), [t](const TokenTiming& tok) { return tok.start >= t; });
        if (at == tokens.end()) continue;
        auto index = static_cast<std::size_t>(at - tokens.begin());
        if (auto cut = span_boundary_tokens::normalize_split_index(tokens, index)) found.push_back(*cut);
    }
    return mid_split_spaced(std::move(found), n, std::max<std::size_t>(min_tokens_per_child, 1));
}

std::vector<std::size_t> significant_gap_split_indices(Tokens tokens, std::size_t min_tokens_per_side, double gap_s) {
    const std::size_t n = tokens.size();
    if (min_tokens_per_side > n / 2) return {};   // n < 2 * min, without overflow
    std::vector<std::size_t> found;
    for (std::size_t i = 1; i < n; ++i) {
        const auto& prev = tokens[i - 1];
        if (!(prev.end > prev.start) || !(tokens[i].start - prev.end >= gap_s)) continue;
        if (auto cut = span_boundary_tokens::normalize_split_index(tokens, i)) found.push_back(*cut);
    }
    return mid_split_spaced(std::move(found), n, min_tokens_per_side);
}

bool cooccurrence_candidate_can_anchor_without_structural(std::span<const CooccurrenceSignalHit> signals,
                                                          float score) {
    if (!(score >= kMidSplitAnchorScore)) return false;
    std::uint32_t families = 0;
    for (const auto& hit : signals)
        for (const auto& [name, family] : kCooccurrenceSignals)
            if (hit.name == name) families |= 1u << static_cast<unsigned>(family);
    bool speaker_id = (families >> static_cast<unsigned>(CooccurrenceFamily::SpeakerId)) & 1u;
    return speaker_id && static_cast<std::size_t>(std::popcount(families)) >= kMidSplitMinFamilies;
}

std::vector<ChildArrays> split_child_arrays(Tokens tokens, std::span<const std::vector<float>> vectors_a,
                                            std::span<const std::vector<float>> vectors_b,
                                            std::span<const double> end_times, std::span<const std::size_t> splits) {
    const std::size_t n = tokens.size();
    // Sorted and unique: out-of-order indices would otherwise cut overlapping children.
    std::vector<std::size_t> bounds{0};
    for (std::size_t s : splits)
        if (s > 0 && s < n) bounds.push_back(s);
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    bounds.push_back(n);

    std::vector<ChildArrays> children;
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
        std::size_t s = bounds[k], e = bounds[k + 1];
        if (e <= s) continue;
        ChildArrays child{.tokens = tokens.subspan(s, e - s),
                          .vectors_a = mid_split_range(vectors_a, s, e),
                          .vectors_b = mid_split_range(vectors_b, s, e),
                          .end_times = mid_split_range(end_times, s, e),
                          .start = tokens[s].start};
        const auto& last = tokens[e - 1];
        double end = std::fmax(last.end, last.start);   // fmax ignores a NaN operand
        if (e - 1 < end_times.size()) end = std::fmax(end, end_times[e - 1]);
        if (e < n && tokens[e].start > child.start && !(end <= tokens[e].start)) end = tokens[e].start;
        child.end = end;
        children.push_back(child);
    }
    return children;
}

}  // namespace qv::diarization::mid_segment_split

/*
 * Cleans lists of boundary times, finds the rows next to a boundary and computes the small
 * statistics the signals are compared by. The functions share no state. An index from
 * boundary_neighbours goes straight into row_embedding, which answers a null pointer for a side
 * without an embedding, so the pointers need a test before cosine_distance gets the vectors.
 */
#include "core/vector_math.h"
#include "speaker/boundary_lists.h"

#include <algorithm>
#include <cmath>

namespace qv::speaker {

// The gap runs from the last time kept, not the last one seen: with 0.05, the times 1.00, 1.04 and
// 1.08 give 1.00 and 1.08.
std::vector<double> sort_dedup_times(std::vector<double> times, double min_gap) {
    std::stable_sort(times.begin(), times.end(), [](double a, double b) { return a < b; });
    std::vector<double> out;
    out.reserve(times.size());
    for (double t : times)
        if (out.empty() || !(t - out.back() < min_gap)) out.push_back(t);
    return out;
}

BoundaryNeighbours boundary_neighbours(std::span<const diarization::SegmentRow> rows, double t) {
    // Float rounding only: a row starting or ending exactly at t still counts on its side.
    constexpr double kEps = 1e-9;
    BoundaryNeighbours n;
    double best_after = 0.0;
    double best_before = 0.0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].start >= t - kEps) {
            const double d = std::fabs(rows[i].start - t);
            if (!n.after || d < best_after) n.after = i, best_after = d;
        }
        if (rows[i].end <= t + kEps) {
            const double d = std::fabs(t - rows[i].end);
            if (!n.before || d < best_before) n.before = i, best_before = d;
        }
    }
    // Overlapping rows can leave none that ends by t. With rows 0 to 5 s and 4 to 8 s and t = 4,
    // the second is after and the first stands in as before.
    if (!n.before && n.after && *n.after > 0) n.before = *n.after - 1;
    return n;
}

const std::vector<float>* row_embedding(const diarization::RowEmbeddings& embeddings,
                                        std::optional<std::size_t> row) {
    if (!row || *row >= embeddings.size() || !embeddings[*row]) return nullptr;
    // Points into the caller's list, so it is valid only while that list lives unchanged.
    return &*embeddings[*row];
}

float median_f32(std::span<const float> values) {
    if (values.empty()) return 0.0f;
    std::vector<float> v(values.begin(), values.end());
    std::sort(v.begin(), v.end(), [](float a, float b) { return a < b; });
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2.0f;
}

ZScores z_normalize(std::span<const float> values) {
    ZScores out;
    if (values.empty()) return out;
    double sum = 0.0;
    for (float v : values) sum += v;
    const double mean = sum / static_cast<double>(values.size());
    double var = 0.0;
    for (float v : values) var += (v - mean) * (v - mean);
    const double std = std::sqrt(var / static_cast<double>(values.size()));
    out.mean = static_cast<float>(mean);
    out.std = static_cast<float>(std);
    out.z.reserve(values.size());
    // Equal values have no spread to divide by. Otherwise 1, 2, 3 become about -1.22, 0, 1.22.
    for (float v : values) out.z.push_back(std > 1e-9 ? static_cast<float>((v - mean) / std) : 0.0f);
    return out;
}

std::optional<float> cosine_distance(std::span<const float> a, std::span<const float> b) {
    const auto cos = cosine_similarity(a, b);
    if (!cos) return std::nullopt;
    return std::max(1.0f - static_cast<float>(*cos), 0.0f);
}

}  // namespace qv::speaker

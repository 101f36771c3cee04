/*
 * Measures a slice of pending entries in one stateless pass: the time it spans, the cosine of each
 * pair of embeddings, and a verdict drawn mainly from the low end of those cosines, so that a few
 * poor pairs weigh more than a good average.
 */
#include "diarization/identity/turn_evidence/cohesion_judge.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_set>
#include <vector>

namespace qv::diarization::wave11 {

CohesionScore CohesionJudge::score(std::span<const PendingEntry> slice) {
    CohesionScore out;
    const std::size_t n = slice.size();
    if (n > 0) {
        const auto [lo, hi] = std::minmax_element(slice.begin(), slice.end(), [](const auto& a, const auto& b) {
            return a.timestamp < b.timestamp;
        });
        out.span_seconds = hi->timestamp - lo->timestamp;
    }
    out.rate = out.span_seconds > 0.0 ? static_cast<float>(static_cast<double>(n) / out.span_seconds) : 0.0f;
    std::unordered_set<std::uint64_t> ids;
    for (const auto& e : slice) ids.insert(e.id);
    const std::size_t distinct = ids.size();
    // Without a pair the mean would divide by zero, so the default Insufficient verdict stands.
    if (n <= 1) return out;

    std::vector<float> cos;
    cos.reserve(n * (n - 1) / 2);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = i + 1; k < n; ++k) {
            cos.push_back(similarity(slice[i].embedding, slice[k].embedding));
            sum += cos.back();
        }
    out.mean_cosine = static_cast<float>(sum / static_cast<double>(cos.size()));
    // The index rounds down: 3 entries give 3 pairs and index 0, the lowest cosine; 6 entries give
    // 15 pairs and index 1, the second lowest.
    const auto p10 = cos.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(cos.size() - 1) * 0.1);
    // NaN (a broken embedding) orders first: left unordered it would break the selection.
    std::nth_element(cos.begin(), p10, cos.end(), [](float a, float b) {
        return std::isnan(a) ? !std::isnan(b) : a < b;
    });
    out.p10_cosine = *p10;

    // Repeated ids count once towards the three needed. A NaN p10 fails both comparisons below and
    // ends as Insufficient.
    if (n < 3 || distinct < 3) out.verdict = CohesionVerdict::Insufficient;
    else if (out.p10_cosine < kMixedBelow) out.verdict = CohesionVerdict::Mixed;
    else if (out.p10_cosine >= kCoherentFrom && out.span_seconds >= kMinSpanSeconds &&
             out.span_seconds <= kMaxSpanSeconds)
        out.verdict = CohesionVerdict::Coherent;
    else out.verdict = CohesionVerdict::Insufficient;
    return out;
}

}  // namespace qv::diarization::wave11

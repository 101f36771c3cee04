/*
 * Turns the embeddings of overlapping audio windows into one unit vector per transcript row. The
 * quality mask scores each window from its samples, the pooling functions find a row's windows by
 * time and average them by overlap, with or without that score, and the remaining functions scale,
 * join and compare vectors. Embeddings, centres and qualities are matched by index alone, so the
 * lists must be in the same order. Rows without a usable window are left out of the result, which
 * is why it carries row indices and has a lookup.
 */
#include "repass/dense_pooling.h"

#include <algorithm>
#include <cmath>

#include "audio/sample_math.h"
#include "core/log.h"

namespace qv::repass {

namespace {

// The re-pass works on the session's 16 kHz mono snapshot. Norms, weights and levels below
// kPoolTiny count as zero, so a silent or empty window adds nothing instead of dividing by zero.
constexpr double kPoolSampleRate = 16000.0;
constexpr double kPoolTiny = 1e-9;

double dense_norm(std::span<const float> v) {
    double s = 0.0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s);
}

// The windows of [start, end): a contiguous range when the centres ascend, else every index.
class WindowFinder {
public:
    // The order is checked once here, so each row can then use the binary search. Only a view of
    // the centres is kept: the caller's list must outlive the finder.
    WindowFinder(std::span<const double> centres, double half) : centres_(centres), half_(half) {
        sorted_ = std::is_sorted(centres.begin(), centres.end());
    }

    // Calls `f` with the index and the overlap in seconds, for positive overlaps only. With
    // centres 0.5, 1.0, 1.5, 2.0, half 0.5 and the row 1.2 to 1.6, the search lands on 1.0 and
    // steps back to 0.5, which does not overlap; the other three give 0.3, 0.4 and 0.1.
    template <class F>
    void each_overlapping(double start, double end, F&& f) const {
        std::size_t i = 0;
        std::size_t stop = centres_.size();
        if (sorted_) {
            // A window overlaps only when centre + half > start and centre - half < end.
            i = static_cast<std::size_t>(
                std::upper_bound(centres_.begin(), centres_.end(), start - half_) - centres_.begin());
            if (i > 0) --i;   // rounding at the edge: the overlap test below decides
        }
        for (; i < stop; ++i) {
            const double c = centres_[i];
            // Ending early is right only for ascending centres; in an unordered list a later
            // window could still overlap.
            if (sorted_ && c - half_ > end) break;
            const double overlap = std::max(std::min(c + half_, end) - std::max(c - half_, start), 0.0);
            if (overlap > 0.0) f(i, overlap);
        }
    }

private:
    std::span<const double> centres_;
    double half_;
    bool sorted_ = true;
};

// Sum of unit window vectors times `weight(i, overlap)`, divided by the weight total; the vector
// is empty when no window overlaps.
template <class Weight>
std::vector<float> pool_row(const diarization::SegmentRow& row, std::span<const std::vector<float>> embeddings,
                            std::span<const double> centres, const WindowFinder& finder, double warmup_secs,
                            Weight&& weight, double& total) {
    std::vector<double> sum;
    total = 0.0;
    bool any = false;
    finder.each_overlapping(row.start, row.end, [&](std::size_t i, double overlap) {
        // There may be fewer embeddings than centres. The warm-up is compared with the window's
        // centre, not its start.
        if (i >= embeddings.size() || centres[i] < warmup_secs) return;
        const auto& e = embeddings[i];
        if (!any) {
            // The first usable window sets the dimension: a longer vector after it is cut, and a
            // shorter one adds nothing past its end.
            sum.assign(e.size(), 0.0);
            any = true;
        }
        const double n = dense_norm(e);
        // Each vector is brought to unit length first, so its share depends on the weight and not
        // on its own norm. One with almost no norm is added unscaled, and its weight still counts
        // in `total`.
        const double scale = (n > kPoolTiny ? 1.0 / n : 1.0) * weight(i, overlap);
        for (std::size_t d = 0; d < std::min(sum.size(), e.size()); ++d) sum[d] += e[d] * scale;
        total += weight(i, overlap);
    });
    if (!any) return {};
    std::vector<float> out(sum.size());
    // When every weight is zero the sum is zero too; dividing by 1 keeps it so, and the caller
    // tells this case by `total`.
    const double div = total > 0.0 ? total : 1.0;
    for (std::size_t d = 0; d < sum.size(); ++d) out[d] = static_cast<float>(sum[d] / div);
    normalize_in_place(out);
    return out;
}

// Tells a row with no usable window from one whose windows all have zero weight, which `total`
// alone cannot. Its index and warm-up tests must stay the same as those in pool_row.
bool row_has_window(const diarization::SegmentRow& row, std::span<const double> centres, const WindowFinder& finder,
                    double warmup_secs, std::size_t n_embeddings) {
    bool any = false;
    finder.each_overlapping(row.start, row.end, [&](std::size_t i, double) {
        if (i < n_embeddings && centres[i] >= warmup_secs) any = true;
    });
    return any;
}

float score_energy(double r) {
    if (r < 1.5) return 0.0f;
    if (r > 5.0) return 1.0f;
    return static_cast<float>((r - 1.5) / 3.5);
}

float score_zero_crossing(std::span<const float> w) {
    if (w.size() <= 1) return 0.2f;
    std::size_t flips = 0;
    for (std::size_t i = 1; i < w.size(); ++i) flips += (w[i] >= 0.0f) != (w[i - 1] >= 0.0f);
    const double z = static_cast<double>(flips) / static_cast<double>(w.size());
    if (z < 0.005) return 0.2f;
    if (z < 0.02) return static_cast<float>(0.2 + 0.8 * (z - 0.005) / 0.015);
    if (z <= 0.2) return 1.0f;
    if (z < 0.4) return static_cast<float>(1.0 - 0.5 * (z - 0.2) / 0.2);
    return 0.5f;
}

// Scores the same ratio in decibels: 0 below 6 dB, 1 above 20 dB, and 0.5 at 13 dB. As 6 dB is a
// ratio of about 2, a window needs roughly twice the floor to score at all. The negated test also
// turns away a NaN level.
float score_level(double rms, double r) {
    if (!(rms > kPoolTiny)) return 0.0f;
    const double d = 20.0 * std::log10(r);
    if (d < 6.0) return 0.0f;
    if (d > 20.0) return 1.0f;
    return static_cast<float>((d - 6.0) / 14.0);
}

}  // namespace

// The binary search relies on `rows` ascending, which both pooling functions ensure by adding rows
// in index order. The pointer is into `vectors` and lasts only while that list is unchanged.
const std::vector<float>* PoolResult::find(std::size_t r) const {
    const auto it = std::lower_bound(rows.begin(), rows.end(), r);
    if (it == rows.end() || *it != r) return nullptr;
    return &vectors[static_cast<std::size_t>(it - rows.begin())];
}

// Rounding can carry the product of two unit vectors just past 1, hence the clamp. If either
// vector is empty the result is 0.
float clamped_dot(std::span<const float> a, std::span<const float> b) {
    double s = 0.0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) s += static_cast<double>(a[i]) * b[i];
    return static_cast<float>(std::clamp(s, -1.0, 1.0));
}

// The negated comparison leaves a vector with a NaN norm untouched as well.
void normalize_in_place(std::vector<float>& v) {
    const double n = dense_norm(v);
    if (!(n > kPoolTiny)) return;
    for (float& x : v) x = static_cast<float>(x / n);
}

// Works in two passes: the first settles one noise floor for the recording, the second scores
// every window against that final value, so early windows are judged by a floor learned from later
// ones too.
std::vector<float> compute_voice_quality_mask(std::span<const float> samples, std::span<const double> window_centres,
                                              double window_secs) {
    const double half = window_secs / 2.0;
    std::vector<std::span<const float>> windows;
    windows.reserve(window_centres.size());
    for (double c : window_centres) {
        const double from = std::max(c - half, 0.0) * kPoolSampleRate;
        const double to = (c + half) * kPoolSampleRate;
        // The sign is tested before the cast because converting a negative double to an unsigned
        // type is undefined. A window wholly past the samples becomes empty and keeps quality 0.
        const std::size_t a = from > 0.0 ? std::min(static_cast<std::size_t>(from), samples.size()) : 0;
        const std::size_t b = to > 0.0 ? std::min(static_cast<std::size_t>(to), samples.size()) : 0;
        windows.push_back(b > a ? samples.subspan(a, b - a) : std::span<const float>());
    }
    std::vector<double> rms(windows.size());
    double floor = 0.001;
    bool first = true;
    for (std::size_t i = 0; i < windows.size(); ++i) {
        rms[i] = audio::rms(windows[i]);
        // Only quiet windows teach the floor: pure digital silence and anything from 0.005 up are
        // passed over. If none qualifies, the floor stays at 0.001.
        if (rms[i] == 0.0 || rms[i] >= 0.005) continue;
        // The floor falls at once to a quieter window but rises by only a tenth of the difference:
        // after 0.002, a window at 0.004 gives 0.0022, and one at 0.001 then gives 0.001. The
        // result therefore depends on window order.
        floor = first ? rms[i] : 0.1 * rms[i] + 0.9 * std::min(floor, rms[i]);
        first = false;
        floor = std::max(floor, 0.00001);
    }
    floor = std::max(floor, 0.00001);
    std::vector<float> out(windows.size(), 0.0f);
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (windows[i].empty()) continue;
        const double r = rms[i] / floor;
        const float level = std::clamp(score_level(rms[i], r), 0.0f, 1.0f);
        const float zc = std::clamp(score_zero_crossing(windows[i]), 0.0f, 1.0f);
        const float energy = std::clamp(score_energy(r), 0.0f, 1.0f);
        // A zero level or energy score makes the quality zero. With all three scores at 1 the
        // result is the fourth root of 0.5, about 0.84, so gate thresholds must be chosen on a
        // scale that ends there and not at 1.
        out[i] = static_cast<float>(std::pow(static_cast<double>(level) * zc * energy * 0.5, 0.25));
    }
    return out;
}

PoolResult pool_per_segment_with_warmup(std::span<const diarization::SegmentRow> rows,
                                        std::span<const std::vector<float>> embeddings,
                                        std::span<const double> window_centres, double window_secs,
                                        double warmup_secs) {
    PoolResult out;
    const WindowFinder finder(window_centres, window_secs / 2.0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        double total = 0.0;
        auto v = pool_row(rows[r], embeddings, window_centres, finder, warmup_secs,
                          [](std::size_t, double overlap) { return overlap; }, total);
        // A row of zero length overlaps nothing and gets no pool, like a row whose windows all
        // fall in the warm-up.
        if (total <= 0.0) continue;
        out.rows.push_back(r);
        out.vectors.push_back(std::move(v));
    }
    return out;
}

// The quality acts as a soft weight and no window is cut off: `gate_threshold` only feeds the
// logged count, while `pool_k` sets how strongly poor windows fade. With k 2, a window of quality
// 0.5 and overlap 0.4 weighs 0.25 * 0.4 = 0.1.
PoolResult pool_per_segment_with_warmup_quality(std::span<const diarization::SegmentRow> rows,
                                                std::span<const std::vector<float>> embeddings,
                                                std::span<const double> window_centres,
                                                std::span<const float> qualities, double window_secs,
                                                double warmup_secs, float gate_threshold, float pool_k) {
    // Turning away empty lists here also keeps the logged fraction below from dividing by zero.
    if (window_centres.empty() || qualities.size() != window_centres.size())
        return pool_per_segment_with_warmup(rows, embeddings, window_centres, window_secs, warmup_secs);
    const float k = std::max(pool_k, 0.0f);
    const auto below = static_cast<std::size_t>(
        std::count_if(qualities.begin(), qualities.end(), [&](float q) { return q < gate_threshold; }));
    qv::log("[final-repass] F2 mask (soft-weight, K={:.2f}): pool_windows_below_threshold={}/{} (threshold {:.2f}, "
            "frac {:.2f})",
            k, below, qualities.size(), gate_threshold,
            static_cast<double>(below) / static_cast<double>(qualities.size()));
    // A k of 0 leaves all factors at 1, which is plain overlap weighting.
    std::vector<double> factor(qualities.size(), 1.0);
    if (k != 0.0f)
        for (std::size_t i = 0; i < qualities.size(); ++i)
            factor[i] = std::pow(static_cast<double>(std::clamp(qualities[i], 0.0f, 1.0f)), static_cast<double>(k));

    PoolResult out;
    std::size_t weighted = 0, fallback = 0;
    const WindowFinder finder(window_centres, window_secs / 2.0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Without this test a row with no windows would reach the fallback, be counted there and
        // be stored with an empty vector.
        if (!row_has_window(rows[r], window_centres, finder, warmup_secs, embeddings.size())) continue;
        double total = 0.0;
        auto v = pool_row(rows[r], embeddings, window_centres, finder, warmup_secs,
                          [&](std::size_t i, double overlap) { return overlap * factor[i]; }, total);
        if (total > kPoolTiny) {
            ++weighted;
        } else {
            ++fallback;
            // All the row's windows have next to no quality, so it is pooled again by overlap
            // alone: a poor voice vector is kept rather than none.
            v = pool_row(rows[r], embeddings, window_centres, finder, warmup_secs,
                         [](std::size_t, double overlap) { return overlap; }, total);
        }
        out.rows.push_back(r);
        out.vectors.push_back(std::move(v));
    }
    qv::log("[final-repass] F2 pool (soft-weight): {} segments soft-weighted, {} segments used unweighted-fallback",
            weighted, fallback);
    return out;
}

// Shifts each dimension to mean 0 and scales it to deviation 1 over the whole list, dividing by n:
// the values 1 and 3 become -1 and 1. The first vector sets the dimension of all results. A single
// vector comes out as all zeros, being its own mean.
std::vector<std::vector<float>> z_normalize_per_dim(std::span<const std::vector<float>> vectors) {
    if (vectors.empty()) return {};
    const std::size_t dim = vectors.front().size();
    const double n = static_cast<double>(vectors.size());
    std::vector<double> mean(dim, 0.0), var(dim, 0.0);
    // A shorter vector adds nothing past its end, as if zero there.
    for (const auto& v : vectors)
        for (std::size_t d = 0; d < std::min(dim, v.size()); ++d) mean[d] += v[d];
    for (double& m : mean) m /= n;
    for (const auto& v : vectors)
        for (std::size_t d = 0; d < dim; ++d) {
            const double x = d < v.size() ? v[d] : 0.0;
            var[d] += (x - mean[d]) * (x - mean[d]);
        }
    std::vector<std::vector<float>> out;
    out.reserve(vectors.size());
    for (const auto& v : vectors) {
        std::vector<float> z(dim);
        for (std::size_t d = 0; d < dim; ++d) {
            // The lower bound keeps a dimension that hardly varies from dividing by zero.
            const double sd = std::max(std::sqrt(var[d] / n), 0.000001);
            const double x = d < v.size() ? v[d] : 0.0;
            z[d] = static_cast<float>((x - mean[d]) / sd);
        }
        out.push_back(std::move(z));
    }
    return out;
}

// Pairs by position, so entry i of both lists must belong to the same row. Only the joined vector
// is normalized: [3] and [4] give [0.6, 0.8], and the longer part weighs more in later dot
// products.
std::vector<std::vector<float>> concat_and_normalize(std::span<const std::vector<float>> a,
                                                     std::span<const std::vector<float>> b) {
    const std::size_t n = std::min(a.size(), b.size());
    std::vector<std::vector<float>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> v;
        v.reserve(a[i].size() + b[i].size());
        v.insert(v.end(), a[i].begin(), a[i].end());
        v.insert(v.end(), b[i].begin(), b[i].end());
        normalize_in_place(v);
        out.push_back(std::move(v));
    }
    return out;
}

}  // namespace qv::repass

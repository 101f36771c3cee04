#include "speaker/multimodal_fp_filter.h"

#include <cmath>

#include "core/log.h"
#include "core/vector_math.h"
#include "db/database.h"
#include "db/token_features.h"
#include "speaker/boundary_lists.h"

namespace qv::speaker {
namespace {

using Row = db::MultimodalTokenRow;

// spectral_kurtosis, the 26th column, is too heavy-tailed to pool.
constexpr std::array<std::optional<double> Row::*, kPooledFeatures> kPooled{
    &Row::jitter_pct,       &Row::shimmer_pct,         &Row::hnr_db,          &Row::cpp_db,
    &Row::h1_h2_db,         &Row::formant_f1,          &Row::formant_f2,      &Row::formant_f3,
    &Row::formant_f1_bw,    &Row::formant_f2_bw,       &Row::formant_f3_bw,   &Row::f2_minus_f1,
    &Row::f3_minus_f2,      &Row::f0_mean,             &Row::f0_std,          &Row::rms_mean,
    &Row::rms_std,          &Row::pitch_slope_hz_per_s, &Row::energy_slope,   &Row::voiced_fraction,
    &Row::speaking_rate_local, &Row::spectral_centroid, &Row::spectral_rolloff, &Row::spectral_flatness,
    &Row::spectral_skewness,
};

void normalize_in_place(std::vector<float>& v) {
    const double n = l2_norm(v);
    if (n > 1e-9)
        for (float& x : v) x = static_cast<float>(x / n);
}

SegmentMultimodalPool pool_of(std::span<const Row> rows, std::optional<std::size_t> segment,
                              std::span<const diarization::SegmentRow> segments) {
    if (!segment) return {};
    return pool_segment_multimodal(rows, segments[*segment].start, segments[*segment].end);
}

}  // namespace

SegmentMultimodalPool pool_segment_multimodal(std::span<const Row> rows, double start, double end) {
    SegmentMultimodalPool pool;
    std::vector<double> emb_sum;
    std::size_t emb_count = 0;
    std::array<double, kPooledFeatures> sums{};
    std::array<std::size_t, kPooledFeatures> counts{};
    for (const Row& row : rows) {
        const double mid = (row.t_start + row.t_end) / 2.0;
        if (!(start <= mid && mid <= end)) continue;
        if (row.plda_whitened_emb && !row.plda_whitened_emb->empty()) {
            std::vector<float> unit = *row.plda_whitened_emb;
            normalize_in_place(unit);
            if (emb_count == 0 || unit.size() != emb_sum.size()) {
                emb_sum.assign(unit.begin(), unit.end());
                emb_count = 1;
            } else {
                for (std::size_t i = 0; i < unit.size(); ++i) emb_sum[i] += unit[i];
                ++emb_count;
            }
        }
        for (std::size_t f = 0; f < kPooledFeatures; ++f) {
            const auto& v = row.*kPooled[f];
            if (v && std::isfinite(*v)) sums[f] += *v, ++counts[f];
        }
    }
    if (emb_count > 0) {
        std::vector<float> mean(emb_sum.size());
        for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = static_cast<float>(emb_sum[i] / double(emb_count));
        normalize_in_place(mean);
        pool.embedding = std::move(mean);
    }
    for (std::size_t f = 0; f < kPooledFeatures; ++f)
        if (counts[f] > 0) pool.features[f] = sums[f] / double(counts[f]);
    return pool;
}

std::optional<float> boundary_score_raw(const SegmentMultimodalPool& pre, const SegmentMultimodalPool& post,
                                        const FeatureStats& stats) {
    const bool both_embeddings = pre.embedding && post.embedding;
    float e = 0.0f;
    if (both_embeddings) e = cosine_distance(*pre.embedding, *post.embedding).value_or(0.0f);
    double terms = 0.0;
    std::size_t n_terms = 0;
    bool shared = false;
    for (std::size_t f = 0; f < kPooledFeatures; ++f) {
        if (!pre.features[f] || !post.features[f]) continue;
        shared = true;
        const double d = std::fabs(*pre.features[f] - *post.features[f]);
        if (stats[f].std > 1e-9) {
            terms += std::fabs((d - stats[f].mean) / stats[f].std);
        } else {
            if (!std::isfinite(d)) continue;
            terms += d;
        }
        ++n_terms;
    }
    if (!shared && !both_embeddings) return std::nullopt;
    const float f = n_terms ? static_cast<float>(terms / double(n_terms)) : 0.0f;
    return e + f;
}

FilterResult filter_boundaries(std::span<const double> boundaries, std::span<const diarization::SegmentRow> segments,
                               db::Database& db, std::string_view session_id) {
    FilterResult out;
    FilterDiagnostics& d = out.diagnostics;
    const std::size_t n = boundaries.size();
    auto rows = db.get_multimodal_token_features(session_id);
    if (!rows) {
        log("[mm-filter] token_features fetch failed ({}); keeping all {} boundaries", rows.error().message(), n);
        out.kept.assign(boundaries.begin(), boundaries.end());
        d.raw.assign(n, std::nullopt);
        d.z.assign(n, 0.0f);
        d.keep.assign(n, true);
        return out;
    }
    log("[mm-filter] token_features rows fetched: {} for {} boundaries", rows->size(), n);

    std::vector<std::pair<SegmentMultimodalPool, SegmentMultimodalPool>> pools;
    pools.reserve(n);
    for (double t : boundaries) {
        const auto around = boundary_neighbours(segments, t);
        pools.emplace_back(pool_of(*rows, around.before, segments), pool_of(*rows, around.after, segments));
    }

    FeatureStats stats{};
    for (std::size_t f = 0; f < kPooledFeatures; ++f) {
        std::vector<double> diffs;
        for (const auto& [pre, post] : pools) {
            if (!pre.features[f] || !post.features[f]) continue;
            const double diff = std::fabs(*pre.features[f] - *post.features[f]);
            if (std::isfinite(diff)) diffs.push_back(diff);
        }
        if (diffs.size() < 2) continue;
        double sum = 0.0;
        for (double x : diffs) sum += x;
        const double mean = sum / double(diffs.size());
        double var = 0.0;
        for (double x : diffs) var += (x - mean) * (x - mean);
        stats[f] = {mean, std::sqrt(var / double(diffs.size()))};
    }

    std::vector<float> present;
    for (const auto& [pre, post] : pools) {
        d.raw.push_back(boundary_score_raw(pre, post, stats));
        if (d.raw.back()) present.push_back(*d.raw.back());
    }
    const ZScores spread = present.size() >= 2 ? z_normalize(present) : ZScores{};
    std::vector<float> scoreable_z;
    for (const auto& raw : d.raw) {
        const float z = raw && spread.std > 1e-9 ? (*raw - spread.mean) / spread.std : 0.0f;
        d.z.push_back(z);
        if (raw) scoreable_z.push_back(z);
    }
    d.z_median = median_f32(scoreable_z);
    std::vector<float> deviations;
    for (float z : scoreable_z) deviations.push_back(std::fabs(z - d.z_median));
    d.z_mad = median_f32(deviations);
    d.threshold = d.z_median - d.z_mad;

    std::vector<double> kept;
    for (std::size_t i = 0; i < n; ++i) {
        d.keep.push_back(!d.raw[i] || d.z[i] >= d.threshold);
        if (d.keep.back()) kept.push_back(boundaries[i]);
        else ++d.rejected;
    }
    out.kept = sort_dedup_times(std::move(kept));
    log("[mm-filter] scored {} boundaries: z_median={:.3f} z_mad={:.3f} threshold={:.3f} → kept {} rejected {}", n,
        d.z_median, d.z_mad, d.threshold, n - d.rejected, d.rejected);
    return out;
}

}  // namespace qv::speaker

// Time-range cuts and summaries of a FrameSeries. A series may carry fewer entries than frames
// (the session-wide voice-identity series leave the extended series empty): a missing entry is
// treated as no value. Sums and means are in 32-bit float in frame order.
#include "audio/acoustic_frame_series.h"
#include "core/vector_math.h"

#include <cmath>
#include <limits>


namespace qv::audio {

namespace {

constexpr float kSeriesNaN = std::numeric_limits<float>::quiet_NaN();

OptF32 series_opt(const std::vector<OptF32>& v, std::size_t p) {
    return p < v.size() ? v[p] : std::nullopt;
}

// Collects the present values of an optional series over some frames.
std::vector<float> series_present(const std::vector<OptF32>& v, const std::vector<std::size_t>& frames) {
    std::vector<float> out;
    for (std::size_t p : frames) {
        if (auto x = series_opt(v, p)) out.push_back(*x);
    }
    return out;
}

float series_mean_of(const std::vector<OptF32>& v, const std::vector<std::size_t>& frames) {
    return float_mean_or(series_present(v, frames), kSeriesNaN);
}

// Least-squares slope of y over t; NaN for fewer than two points or no spread in t.
float series_slope(const std::vector<float>& t, const std::vector<float>& y, std::size_t n) {
    if (n < 2) return kSeriesNaN;
    float st = 0, sy = 0;
    for (std::size_t i = 0; i < n; ++i) {
        st += t[i];
        sy += y[i];
    }
    const float tm = st / static_cast<float>(n), ym = sy / static_cast<float>(n);
    float num = 0, den = 0;
    for (std::size_t i = 0; i < n; ++i) {
        num += (t[i] - tm) * (y[i] - ym);
        den += (t[i] - tm) * (t[i] - tm);
    }
    if (den == 0) return kSeriesNaN;
    return num / den;
}

// Mean absolute step between neighbours relative to the mean, in percent (jitter, shimmer).
float series_perturbation_pct(const std::vector<float>& v) {
    if (v.size() < 2) return kSeriesNaN;
    const float mean = float_mean_or(v, 0);
    if (mean <= 0) return kSeriesNaN;
    float steps = 0;
    for (std::size_t i = 1; i < v.size(); ++i) steps += std::fabs(v[i] - v[i - 1]);
    return steps / static_cast<float>(v.size() - 1) / mean * 100.0f;
}

}  // namespace

FrameSeriesSlice FrameSeries::slice_window(double t0, double t1) const {
    FrameSeriesSlice out;
    for (std::uint64_t p = 0; p < n_frames; ++p) {
        const double t = frame_midpoint_secs(p);
        if (!(t0 <= t && t <= t1)) continue;
        out.frame_midpoints_secs.push_back(t);
        for_each_series([&](auto member) {
            const auto& src = this->*member;
            auto& dst = out.*member;
            if (p < src.size()) dst.push_back(src[p]);
            else dst.emplace_back();
        });
    }
    out.n_frames = out.frame_midpoints_secs.size();
    return out;
}

FrameAggregate FrameSeries::aggregate_over(double t0, double t1) const {
    FrameAggregate a;
    if (n_frames == 0) {
        a.f0_mean = kSeriesNaN;
        a.f0_std = kSeriesNaN;
        return a;
    }

    std::vector<std::size_t> inside;
    for (std::uint64_t p = 0; p < n_frames; ++p) {
        const double t = frame_midpoint_secs(p);
        if (t0 <= t && t <= t1) inside.push_back(p);
    }
    // A token shorter than a hop can fall between two midpoints: its base values then come
    // from the nearest frame, but the finer measures stay missing.
    std::vector<std::size_t> base = inside;
    if (base.empty()) {
        const double centre = (t0 + t1) / 2;
        std::size_t nearest = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::uint64_t p = 0; p < n_frames; ++p) {
            const double d = std::fabs(frame_midpoint_secs(p) - centre);
            if (d < best) {
                best = d;
                nearest = p;
            }
        }
        base.push_back(nearest);
    }

    // 1–3: base scan.
    std::vector<float> rms, zcr;
    for (std::size_t p : base) {
        if (p < this->rms.size()) rms.push_back(this->rms[p]);
        if (p < this->zcr.size()) zcr.push_back(this->zcr[p]);
    }
    const auto f0_values = series_present(f0, base);
    a.n_frames_aggregated = base.size();
    a.voiced_frames = f0_values.size();
    a.voiced_fraction = static_cast<float>(a.voiced_frames) / static_cast<float>(a.n_frames_aggregated);
    a.rms_mean = float_mean_or(rms, 0);
    a.rms_std = population_std_dev(rms, a.rms_mean);
    if (f0_values.empty()) {
        a.f0_mean = kSeriesNaN;
        a.f0_std = kSeriesNaN;
    } else {
        a.f0_mean = float_mean_or(f0_values, 0);
        a.f0_std = population_std_dev(f0_values, a.f0_mean);
    }
    a.spectral_centroid = float_mean_or(series_present(spectral_centroid, base), 0);
    a.spectral_rolloff = float_mean_or(series_present(spectral_rolloff, base), 0);
    a.spectral_flatness = float_mean_or(series_present(spectral_flatness, base), 0);
    a.zcr_mean = float_mean_or(zcr, 0);

    // 4: formants and spectral moments.
    a.formant_f1 = series_mean_of(formant_f1, inside);
    a.formant_f2 = series_mean_of(formant_f2, inside);
    a.formant_f3 = series_mean_of(formant_f3, inside);
    a.hnr_db = series_mean_of(hnr_db, inside);
    a.formant_f1_bw = series_mean_of(formant_f1_bw, inside);
    a.formant_f2_bw = series_mean_of(formant_f2_bw, inside);
    a.formant_f3_bw = series_mean_of(formant_f3_bw, inside);
    a.spectral_skewness = series_mean_of(spectral_skewness, inside);
    a.spectral_kurtosis = series_mean_of(spectral_kurtosis, inside);
    const bool f12 = std::isfinite(a.formant_f1) && std::isfinite(a.formant_f2);
    const bool f23 = std::isfinite(a.formant_f2) && std::isfinite(a.formant_f3);
    a.f2_minus_f1 = f12 ? a.formant_f2 - a.formant_f1 : kSeriesNaN;
    a.f3_minus_f2 = f23 ? a.formant_f3 - a.formant_f2 : kSeriesNaN;

    // 5: voice quality.
    a.cpp_db = series_mean_of(cpp_db, inside);
    a.h1_h2_db = series_mean_of(h1_h2_db, inside);
    a.h1_a3_db = series_mean_of(h1_a3_db, inside);
    for (std::size_t p : inside) {
        const auto f = series_opt(f0, p);
        const auto flat = series_opt(lpc_residual_flatness, p);
        if ((f && *f < 80.0f) || (flat && !(*flat <= 0.5f))) ++a.creaky_frame_count;
    }

    // 6: contour.
    a.spectral_crest = series_mean_of(spectral_crest, inside);
    std::vector<float> voiced_t, voiced_f;
    std::int32_t unvoiced_run = 0;
    bool seen_voiced = false;
    for (std::size_t p : inside) {
        const auto f = series_opt(f0, p);
        if (!f) {
            if (seen_voiced) ++unvoiced_run;
            continue;
        }
        // Unvoiced frames count as breaks only once a later voiced frame closes the gap.
        a.voice_break_count += unvoiced_run;
        unvoiced_run = 0;
        seen_voiced = true;
        voiced_t.push_back(static_cast<float>(frame_midpoint_secs(p)));
        voiced_f.push_back(*f);
    }
    a.f0_contour_skewness = kSeriesNaN;
    if (voiced_f.size() >= 3) {
        const float mu = float_mean_or(voiced_f, 0);
        const float sigma = population_std_dev(voiced_f, mu);
        if (sigma > 0) {
            float cubes = 0;
            for (float f : voiced_f) {
                const float z = (f - mu) / sigma;
                cubes += z * z * z;
            }
            a.f0_contour_skewness = cubes / static_cast<float>(voiced_f.size());
        }
    }
    a.f0_derivative_mean = kSeriesNaN;
    {
        float rate_sum = 0;
        std::size_t pairs = 0;
        for (std::size_t i = 1; i < voiced_f.size(); ++i) {
            const float dt = voiced_t[i] - voiced_t[i - 1];
            if (dt <= 1e-6f) continue;
            rate_sum += std::fabs(voiced_f[i] - voiced_f[i - 1]) / dt;
            ++pairs;
        }
        if (pairs > 0) a.f0_derivative_mean = rate_sum / static_cast<float>(pairs);
    }

    // 7: slopes and perturbation.
    if (a.voiced_frames <= 1) {
        a.pitch_slope_hz_per_s = kSeriesNaN;
        a.jitter_pct = kSeriesNaN;
    } else {
        a.pitch_slope_hz_per_s = series_slope(voiced_t, voiced_f, voiced_f.size());
        a.jitter_pct = series_perturbation_pct(voiced_f);
    }
    if (rms.size() <= 1) {
        a.energy_slope = kSeriesNaN;
        a.shimmer_pct = kSeriesNaN;
    } else {
        std::vector<float> times;
        for (std::size_t p : inside) times.push_back(static_cast<float>(frame_midpoint_secs(p)));
        a.energy_slope = series_slope(times, rms, std::min(times.size(), rms.size()));
        a.shimmer_pct = series_perturbation_pct(rms);
    }

    // 8: source and intensity measures.
    a.naq = series_mean_of(naq, inside);
    a.formant_f1_intensity = series_mean_of(formant_f1_intensity, inside);
    a.formant_f2_intensity = series_mean_of(formant_f2_intensity, inside);
    a.formant_f3_intensity = series_mean_of(formant_f3_intensity, inside);
    std::vector<float> contrast_means;
    for (std::size_t p : inside) {
        if (p >= spectral_contrast.size() || spectral_contrast[p].empty()) continue;
        contrast_means.push_back(float_mean_or(spectral_contrast[p], 0));
    }
    a.spectral_contrast_mean = float_mean_or(contrast_means, kSeriesNaN);

    a.reserved = kSeriesNaN;
    return a;
}

}  // namespace qv::audio

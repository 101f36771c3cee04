#include "audio/acoustic_token_features.h"

#include <algorithm>

namespace qv::audio {

std::optional<std::string> FrameSeriesSlice::blob_from_f32_vec(std::span<const float> values) {
    return db::blob_from_array(values);
}

std::optional<std::string> FrameSeriesSlice::blob_from_f64_vec(std::span<const double> values) {
    return db::blob_from_array(values);
}

std::optional<std::string> FrameSeriesSlice::blob_from_opt_f32_vec(std::span<const OptF32> values) {
    return db::blob_from_opt_f32_vec(values);
}

std::optional<std::string> FrameSeriesSlice::blob_from_f32_matrix(std::span<const FloatRow> rows, std::size_t width) {
    return db::blob_from_f32_matrix(rows, width);
}

db::TokenFrameSeries token_frame_series(FrameSeriesSlice&& s) {
    return db::TokenFrameSeries{
        .frame_midpoints_secs = std::move(s.frame_midpoints_secs),
        .rms = std::move(s.rms),
        .zcr = std::move(s.zcr),
        .f0 = std::move(s.f0),
        .spectral_centroid = std::move(s.spectral_centroid),
        .spectral_rolloff = std::move(s.spectral_rolloff),
        .spectral_flatness = std::move(s.spectral_flatness),
        .formant_f1 = std::move(s.formant_f1),
        .formant_f2 = std::move(s.formant_f2),
        .formant_f3 = std::move(s.formant_f3),
        .hnr_db = std::move(s.hnr_db),
        .mfcc = std::move(s.mfcc),
        .lpc_coefs = std::move(s.lpc_coefs),
        .lpc_residual_rms = std::move(s.lpc_residual_rms),
        .lpc_residual_flatness = std::move(s.lpc_residual_flatness),
        .band_energies = std::move(s.band_energies),
        .log_mel = std::move(s.log_mel),
        .spectral_skewness = std::move(s.spectral_skewness),
        .spectral_kurtosis = std::move(s.spectral_kurtosis),
        .formant_f1_bw = std::move(s.formant_f1_bw),
        .formant_f2_bw = std::move(s.formant_f2_bw),
        .formant_f3_bw = std::move(s.formant_f3_bw),
        .cpp_db = std::move(s.cpp_db),
        .h1_h2_db = std::move(s.h1_h2_db),
        .h1_a3_db = std::move(s.h1_a3_db),
        .chroma = std::move(s.chroma),
        .spectral_crest = std::move(s.spectral_crest),
        .naq = std::move(s.naq),
        .spectral_contrast = std::move(s.spectral_contrast),
        .formant_f1_intensity = std::move(s.formant_f1_intensity),
        .formant_f2_intensity = std::move(s.formant_f2_intensity),
        .formant_f3_intensity = std::move(s.formant_f3_intensity),
    };
}

void fill_token_acoustics(db::TokenFeatureRecord& record, const FrameSeries& series, double t0, double t1) {
    // The summary part of the aggregate; a missing value stays NaN, which the writer stores as NULL.
    record.summary = series.aggregate_over(t0, t1);
    record.series = token_frame_series(series.slice_window(t0, t1));
}

}  // namespace qv::audio

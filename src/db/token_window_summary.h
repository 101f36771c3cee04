// The scalar summary of a token's window, one record for the frame analysis that computes it
// (audio's FrameAggregate extends it) and the token feature writer that stores it.
#pragma once

#include <cstdint>

namespace qv::db {

// The scalar summary of the token window, as the frame analysis computes it: a missing value is
// NaN. f0_mean/f0_std and the values from pitch_slope_hz_per_s on are stored only when finite;
// voiced_fraction to zcr_mean are stored as they are (an infinity stays, NaN becomes NULL).
struct TokenWindowSummary {
    std::uint64_t n_frames_aggregated = 0;
    float voiced_fraction = 0;
    float rms_mean = 0;
    float rms_std = 0;
    float f0_mean = 0;
    float f0_std = 0;
    float spectral_centroid = 0;
    float spectral_rolloff = 0;
    float spectral_flatness = 0;
    float zcr_mean = 0;
    float pitch_slope_hz_per_s = 0;
    float energy_slope = 0;
    float jitter_pct = 0;
    float shimmer_pct = 0;
    float formant_f1 = 0;
    float formant_f2 = 0;
    float formant_f3 = 0;
    float hnr_db = 0;
    float f2_minus_f1 = 0;
    float f3_minus_f2 = 0;
    float formant_f1_bw = 0;
    float formant_f2_bw = 0;
    float formant_f3_bw = 0;
    float spectral_skewness = 0;
    float spectral_kurtosis = 0;
    float cpp_db = 0;
    float h1_h2_db = 0;
    float h1_a3_db = 0;
    std::uint64_t creaky_frame_count = 0;
    float naq = 0;
    float spectral_contrast_mean = 0;
    float spectral_crest = 0;
    float formant_f1_intensity = 0;
    float formant_f2_intensity = 0;
    float formant_f3_intensity = 0;
    float f0_contour_skewness = 0;
    float f0_derivative_mean = 0;
    std::uint64_t voice_break_count = 0;
};

}  // namespace qv::db

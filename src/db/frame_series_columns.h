// The per-frame series of an analysed window, one column list for the frame analysis that
// computes them (audio's FrameSeries and FrameSeriesSlice extend it) and the token feature
// writer that stores a token's slice of them (TokenFrameSeries, token_features.h).
#pragma once

#include <optional>
#include <vector>

namespace qv::db {

using OptF32 = std::optional<float>;
using FloatRow = std::vector<float>;

// The 31 per-frame series, entry p belonging to frame p. Rows have fixed lengths when present
// (mfcc 13, lpc_coefs 17, band_energies 6, log_mel 26, chroma 12, spectral_contrast 7) and are
// empty when the frame had no value.
struct FrameSeriesColumns {
    std::vector<float> rms;
    std::vector<float> zcr;   // crossings per second
    std::vector<OptF32> f0;   // Hz
    std::vector<OptF32> spectral_centroid;
    std::vector<OptF32> spectral_rolloff;
    std::vector<OptF32> spectral_flatness;
    std::vector<OptF32> formant_f1;
    std::vector<OptF32> formant_f2;
    std::vector<OptF32> formant_f3;
    std::vector<OptF32> hnr_db;
    std::vector<FloatRow> mfcc;
    std::vector<FloatRow> lpc_coefs;
    std::vector<OptF32> lpc_residual_rms;
    std::vector<OptF32> lpc_residual_flatness;
    std::vector<FloatRow> band_energies;
    std::vector<FloatRow> log_mel;
    std::vector<OptF32> spectral_skewness;
    std::vector<OptF32> spectral_kurtosis;
    std::vector<OptF32> formant_f1_bw;
    std::vector<OptF32> formant_f2_bw;
    std::vector<OptF32> formant_f3_bw;
    std::vector<OptF32> cpp_db;
    std::vector<OptF32> h1_h2_db;
    std::vector<OptF32> h1_a3_db;
    std::vector<FloatRow> chroma;
    std::vector<OptF32> spectral_crest;
    std::vector<FloatRow> spectral_contrast;
    std::vector<OptF32> naq;
    std::vector<OptF32> formant_f1_intensity;
    std::vector<OptF32> formant_f2_intensity;
    std::vector<OptF32> formant_f3_intensity;

    // Calls fn(member pointer) for each of the 31 series, in field order.
    template <class F>
    static void for_each_series(F&& fn);
};

template <class F>
void FrameSeriesColumns::for_each_series(F&& fn) {
    using C = FrameSeriesColumns;
    fn(&C::rms);
    fn(&C::zcr);
    fn(&C::f0);
    fn(&C::spectral_centroid);
    fn(&C::spectral_rolloff);
    fn(&C::spectral_flatness);
    fn(&C::formant_f1);
    fn(&C::formant_f2);
    fn(&C::formant_f3);
    fn(&C::hnr_db);
    fn(&C::mfcc);
    fn(&C::lpc_coefs);
    fn(&C::lpc_residual_rms);
    fn(&C::lpc_residual_flatness);
    fn(&C::band_energies);
    fn(&C::log_mel);
    fn(&C::spectral_skewness);
    fn(&C::spectral_kurtosis);
    fn(&C::formant_f1_bw);
    fn(&C::formant_f2_bw);
    fn(&C::formant_f3_bw);
    fn(&C::cpp_db);
    fn(&C::h1_h2_db);
    fn(&C::h1_a3_db);
    fn(&C::chroma);
    fn(&C::spectral_crest);
    fn(&C::spectral_contrast);
    fn(&C::naq);
    fn(&C::formant_f1_intensity);
    fn(&C::formant_f2_intensity);
    fn(&C::formant_f3_intensity);
}

}  // namespace qv::db

// Per-frame series of one analysed window (FrameSeries), the copy of a time range of it that a
// word token stores (FrameSeriesSlice) and the scalar summary of a range (FrameAggregate).
//
// Frame p of a series has its midpoint at (160·p + 200) / 16000 s from the window's start; a
// frame is inside [t0, t1] when t0 ≤ midpoint ≤ t1. Optional values are nullopt when the frame
// has none; in FrameAggregate a missing value is NaN (callers turn non-finite into missing).
//
// Values: a series is built by one call and moved to its owner; any number of threads may
// slice and aggregate a shared series at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/token_window_summary.h"

namespace qv::audio {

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

struct FrameSeriesSlice;
struct FrameAggregate;

struct FrameSeries : FrameSeriesColumns {
    std::uint64_t n_frames = 0;

    // The frames inside [t0, t1], copied.
    FrameSeriesSlice slice_window(double t0, double t1) const;
    // The summary of the frames inside [t0, t1]; with none inside, the base values come from
    // the frame nearest the range's centre.
    FrameAggregate aggregate_over(double t0, double t1) const;
};

struct FrameSeriesSlice : FrameSeriesColumns {
    std::vector<double> frame_midpoints_secs;
    std::uint64_t n_frames = 0;

    // The BLOB layouts of a token's stored series (db/token_features.h); nullopt, stored as
    // NULL, for an empty input. Defined in acoustic_token_features.cpp.
    static std::optional<std::string> blob_from_f32_vec(std::span<const float> values);
    static std::optional<std::string> blob_from_f64_vec(std::span<const double> values);
    static std::optional<std::string> blob_from_opt_f32_vec(std::span<const OptF32> values);
    static std::optional<std::string> blob_from_f32_matrix(std::span<const FloatRow> rows, std::size_t width);
};

// The token-window summary, with the voiced frame count and a slot a later stage fills.
struct FrameAggregate : db::TokenWindowSummary {
    std::uint64_t voiced_frames = 0;
    // Filled by a later stage of the token pipeline; always missing here.
    float reserved = 0;
};

// Midpoint of frame p in seconds from the start of its window.
inline double frame_midpoint_secs(std::uint64_t p) {
    return static_cast<double>(160 * p + 200) / 16000.0;
}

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

}  // namespace qv::audio

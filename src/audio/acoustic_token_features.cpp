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
    db::TokenFrameSeries out;
    static_cast<FrameSeriesColumns&>(out) = std::move(static_cast<FrameSeriesColumns&>(s));
    out.frame_midpoints_secs = std::move(s.frame_midpoints_secs);
    return out;
}

void fill_token_acoustics(db::TokenFeatureRecord& record, const FrameSeries& series, double t0, double t1) {
    // The summary part of the aggregate; a missing value stays NaN, which the writer stores as NULL.
    record.summary = series.aggregate_over(t0, t1);
    record.series = token_frame_series(series.slice_window(t0, t1));
}

}  // namespace qv::audio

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

#include "db/frame_series_columns.h"
#include "db/token_window_summary.h"

namespace qv::audio {

using db::FloatRow;
using db::OptF32;

using db::FrameSeriesColumns;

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

}  // namespace qv::audio

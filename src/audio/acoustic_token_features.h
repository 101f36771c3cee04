// The acoustic part of a word token's row in the token feature matrix: the summary and the
// per-frame series of the token's window, handed to the database's record. The BLOB layouts
// themselves belong to the database (db/token_features.h) so that its readers decode what
// this side stores.
//
//   auto [summary, series] = AcousticFeatures::extract_with_frames(segment_pcm);
//   db::TokenFeatureRecord rec{...identity and decoder values...};
//   fill_token_acoustics(rec, series, token_start_s - segment_start_s, token_end_s - segment_start_s);
//   database.add_token_features(rec);
//
// Plain functions of values: any thread, any number at once.
#pragma once

#include "audio/acoustic_frame_series.h"
#include "db/token_features.h"

namespace qv::audio {

// The slice's 32 series, moved.
db::TokenFrameSeries token_frame_series(FrameSeriesSlice&& slice);

// Slices and aggregates [t0, t1] (seconds from the start of `series`) into `record`.
void fill_token_acoustics(db::TokenFeatureRecord& record, const FrameSeries& series, double t0, double t1);

}  // namespace qv::audio

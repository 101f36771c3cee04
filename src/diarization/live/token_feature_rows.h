// One `token_features` row per committed system token of a row that token identity classified:
// the token's timing and probabilities, its acoustic summary and frame series (cut from one
// analysis of the row's audio), its speaker embeddings, the segmentation model's view of it, and
// conversational measures from the rolling windows of MatrixWriterState. After each token's row
// the boundary detectors see the token (live_boundary_detectors.h); after the row the identity
// maintenance runs on its schedule. The pass is LiveSpeakerIdentity::write_token_features.
//
// QUORVANE_TOKEN_MATRIX ("0" or "false" off) switches off the rows and the per-token detectors;
// the maintenance still runs.
//
// Thread rule: the audio loop's thread. Every lock is taken for one read or push; none is held
// across a database call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/token_features.h"
#include "diarization/streaming/diarize_messages.h"
#include "transcription/segment.h"

namespace qv::diarization {

// How far from a token a diarizer embedding or a speaker change still speaks for it.
inline constexpr double kTokenEmbeddingReachS = 2.0;
inline constexpr double kTokenChangeReachS = 0.5;
// Half the window over which the local speaking rate counts token starts.
inline constexpr double kRateHalfWindowS = 1.5;

// The segmentation frames within [start, end] and their class sequence; none without frames.
struct TokenSegmentation {
    db::SegmentationWindowStats stats;
    std::vector<std::uint8_t> classes;
};
std::optional<TokenSegmentation> token_segmentation(std::span<const TimedPyannoteFrame> frames, double start,
                                                    double end);

// Committed tokens whose start lies within 1.5 s of `midpoint`.
std::size_t tokens_near(std::span<const transcription::TokenTiming> tokens, double midpoint);

float valence_proxy(float f0_std, float f0_mean, float spectral_centroid, float spectral_rolloff);
// `near` as tokens_near gives it, 0 included.
float arousal_proxy(float rms_std, float rms_mean, std::size_t near);
std::optional<float> question_intonation(float pitch_slope_hz_per_s);

}  // namespace qv::diarization

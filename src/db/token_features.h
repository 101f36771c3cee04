// The token feature matrix (`token_features`): the record the audio loop writes for every
// committed word token, the byte layout of its array columns, and the records its readers
// return. The writer and readers are operations of Database (database.h).
//
// Array columns are headerless little-endian arrays (core/le_array.h); the byte length alone
// gives the element count:
//   float array          4 bytes per binary32
//   float array w/ gaps  4 bytes per binary32, a missing value as the quiet NaN 0x7FC00000
//                        (bytes 00 00 C0 7F)
//   double array         8 bytes per binary64
//   int32 / byte array   4 bytes per signed 32-bit value / 1 byte per value
//   matrix of width W    row-major binary32, exactly W cells per frame: a longer row is cut to
//                        its first W values, a shorter or empty one padded with NaN cells
// An empty array is NULL, never a zero-length BLOB; a matrix is NULL also when W is 0 or every
// row is empty.
//
// Writing: encode_token_features() does all the encoding, without the database lock;
// Database::add_token_features then holds the lock for the one INSERT only.
//
// All records are plain values owned by their holder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/le_array.h"
#include "db/frame_series_columns.h"
#include "db/statement.h"
#include "db/token_window_summary.h"

namespace qv::db {

inline constexpr std::size_t kMfccWidth = 13;
inline constexpr std::size_t kLpcCoefsWidth = 17;
inline constexpr std::size_t kBandEnergiesWidth = 6;
inline constexpr std::size_t kLogMelWidth = 26;
inline constexpr std::size_t kChromaWidth = 12;
inline constexpr std::size_t kSpectralContrastWidth = 7;

// --- encoders (nullopt means NULL) ---

template <class T>
std::optional<std::string> blob_from_array(std::span<const T> values) {
    if (values.empty()) return std::nullopt;
    return encode_le(values);
}
std::optional<std::string> blob_from_opt_f32_vec(std::span<const OptF32> values);
std::optional<std::string> blob_from_f32_matrix(std::span<const FloatRow> rows, std::size_t width);

// --- the writer's input ---

// The per-frame series of the token window, all of one length (the frames of the window), in
// the order of frame_midpoints_secs. Matrix rows are per frame (widths above).
struct TokenFrameSeries : FrameSeriesColumns {
    std::vector<double> frame_midpoints_secs;
};

// The segmentation model's statistics over the token window.
struct SegmentationWindowStats {
    std::optional<std::int64_t> dom_speaker;
    std::int64_t frames_in_window = 0;
    float spk_a = 0;
    float spk_b = 0;
    float spk_c = 0;
    float silence = 0;
    float overlap_local_ratio = 0;
};

// One committed word token. Optional 32-bit values are stored only when finite; optional
// 64-bit values whenever present and not NaN.
struct TokenFeatureRecord {
    std::string session_id;
    std::int32_t segment_seq = 0;
    std::int32_t token_index = 0;
    double t_start = 0;   // seconds on the session timeline; the feature window starts here
    double t_end = 0;
    std::string token_text;
    double token_prob = 0;
    std::vector<float> wav2vec2_emb;
    TokenWindowSummary summary;
    TokenFrameSeries series;
    std::vector<std::uint8_t> pyannote_class_series;
    std::optional<SegmentationWindowStats> segmentation;
    std::optional<std::vector<float>> wespeaker_emb;
    std::optional<double> wespeaker_time_offset;
    std::optional<std::vector<float>> plda_whitened_emb;
    OptF32 vad_posterior;
    OptF32 change_point_drop;
    std::optional<double> change_point_time_offset;
    OptF32 speaking_rate_local;
    OptF32 speaker_entropy_last5;
    std::optional<double> turn_latency_secs;
    OptF32 pause_window_mean;
    OptF32 pause_window_std;
    OptF32 emphasis_score;
    std::vector<float> cluster_cosines;
    std::vector<std::int32_t> cluster_ids;   // parallel to cluster_cosines
    OptF32 valence_proxy;
    OptF32 arousal_proxy;
    OptF32 question_intonation;
    OptF32 overlap_onset_score;
    bool is_listener_feedback = false;
    OptF32 speaking_rate_variance;
    std::optional<double> token_t_end;
    OptF32 token_logprob;
    OptF32 token_ts_prob;
    OptF32 token_ts_prob_sum;
    bool is_non_speech_token = false;
};

inline constexpr std::size_t kTokenFeatureColumnCount = 115;
inline constexpr std::size_t kTokenFeatureCreatedAtIndex = 19;

// The row's column values in table order, ready to bind; created_at is filled in at the insert.
struct EncodedTokenFeatures {
    using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;
    std::array<Value, kTokenFeatureColumnCount> values;
};

EncodedTokenFeatures encode_token_features(const TokenFeatureRecord& record);

// --- readers ---

// Each reader's voice values are one list, in the order the reader selects them: the record's
// fields and the reader's column table (token_features.cpp) both follow from it, and every name
// is checked against the table's columns when this library is built. Adding a value to a read
// is one line in its list.

// The identity passes' values, each an optional 64-bit value (TokenFeatureRow).
#define QV_TOKEN_ROW_REALS(X)                                                                              \
    X(pyannote_overlap_local_ratio) X(f0_mean) X(rms_mean) X(voiced_fraction) X(spectral_centroid) X(cpp_db) \
    X(h1_h2_db) X(h1_a3_db) X(naq) X(hnr_db) X(jitter_pct) X(shimmer_pct) X(formant_f1) X(formant_f2)      \
    X(formant_f3) X(question_intonation)

// The whole-session boundary read's scalars, each a 32-bit value (TokenFeatures).
#define QV_TOKEN_BOUNDARY_SCALARS(X)                                                                       \
    X(f0_mean) X(rms_mean) X(spectral_centroid) X(spectral_rolloff) X(spectral_flatness) X(zcr_mean)         \
    X(pitch_slope_hz_per_s) X(energy_slope) X(jitter_pct) X(shimmer_pct) X(vad_posterior) X(formant_f1)     \
    X(formant_f2) X(formant_f3) X(hnr_db) X(naq) X(spectral_skewness) X(spectral_kurtosis) X(formant_f1_bw)  \
    X(formant_f2_bw) X(formant_f3_bw) X(cpp_db) X(h1_h2_db) X(h1_a3_db) X(spectral_crest)                  \
    X(f0_contour_skewness) X(f0_derivative_mean) X(f2_minus_f1) X(f3_minus_f2) X(formant_f1_intensity)     \
    X(formant_f2_intensity) X(formant_f3_intensity) X(pyannote_overlap_local_ratio) X(pyannote_silence)     \
    X(voiced_fraction)

// The boundary read's matrix means: field, matrix column, row width.
#define QV_TOKEN_BOUNDARY_MATRICES(X)                                                                      \
    X(mfcc_mean, mfcc_series, kMfccWidth) X(chroma_mean, chroma_series, kChromaWidth)                       \
    X(log_mel_mean, log_mel_series, kLogMelWidth)                                                          \
    X(spectral_contrast_mean, spectral_contrast_series, kSpectralContrastWidth)

// The voice-quality read's values, each an optional 64-bit value (MultimodalTokenRow).
#define QV_TOKEN_MULTIMODAL_REALS(X)                                                                       \
    X(jitter_pct) X(shimmer_pct) X(hnr_db) X(cpp_db) X(h1_h2_db) X(formant_f1) X(formant_f2) X(formant_f3)   \
    X(formant_f1_bw) X(formant_f2_bw) X(formant_f3_bw) X(f2_minus_f1) X(f3_minus_f2) X(f0_mean) X(f0_std)    \
    X(rms_mean) X(rms_std) X(pitch_slope_hz_per_s) X(energy_slope) X(voiced_fraction)                      \
    X(speaking_rate_local) X(spectral_centroid) X(spectral_rolloff) X(spectral_flatness)                    \
    X(spectral_skewness) X(spectral_kurtosis)

// The values a transcript row's means are taken of, each a 32-bit value (SegmentSignalMeans).
#define QV_TOKEN_SIGNAL_MEANS(X)                                                                           \
    X(f0_mean) X(formant_f1) X(formant_f2) X(formant_f3) X(jitter_pct) X(shimmer_pct) X(hnr_db)              \
    X(speaking_rate_local) X(rms_mean) X(spectral_centroid) X(spectral_rolloff) X(voiced_fraction)          \
    X(vad_posterior)

#define QV_TOKEN_OPT_DOUBLE_FIELD(name) std::optional<double> name;
#define QV_TOKEN_OPT_F32_FIELD(name) OptF32 name;
#define QV_TOKEN_MATRIX_FIELD(name, column, width) std::optional<FloatRow> name;
#define QV_TOKEN_SELECT_NAME(name) ", " #name

// One stored token as the identity passes read it (the 24-column read list below).
struct TokenFeatureRow {
    std::int32_t token_index = 0;
    double t_start = 0;
    double t_end = 0;
    std::string token_text;
    std::optional<std::vector<float>> plda_whitened_emb;
    std::optional<std::int32_t> pyannote_dom_speaker;
    QV_TOKEN_ROW_REALS(QV_TOKEN_OPT_DOUBLE_FIELD)
    bool is_listener_feedback = false;
};

// The select list decode_token_feature_row expects, in this order.
inline constexpr std::string_view kTokenFeatureRowColumns =
    "token_index, t_start, t_end, token_text, plda_whitened_emb, plda_whitened_dim, pyannote_dom_speaker"
    QV_TOKEN_ROW_REALS(QV_TOKEN_SELECT_NAME) ", is_listener_feedback";

// Converts one result row of a select of kTokenFeatureRowColumns. The embedding is kept when
// plda_whitened_dim is NULL or matches the float count (trailing partial floats ignored).
Result<TokenFeatureRow> decode_token_feature_row(const Statement& row);
// The statement of Database::get_token_features_for_time_range (?1 session, ?2 t0, ?3 t1), so a
// test can check its query plan.
const std::string& token_features_time_range_sql();

// One token of the whole-session boundary read. Scalars are present only when stored and
// finite; matrix means and embeddings follow the rules of get_boundary_signal_tokens.
struct TokenFeatures {
    double t_start = 0;
    double t_end = 0;
    QV_TOKEN_BOUNDARY_SCALARS(QV_TOKEN_OPT_F32_FIELD)
    // Per-cell means of the matrices (spectral_contrast_mean here is not the scalar column).
    QV_TOKEN_BOUNDARY_MATRICES(QV_TOKEN_MATRIX_FIELD)
    std::optional<FloatRow> wespeaker_emb;
    std::optional<FloatRow> plda_whitened_emb;
};

// One token of the voice-quality read; a value is absent only when its column is NULL.
struct MultimodalTokenRow {
    std::int32_t segment_seq = 0;
    double t_start = 0;
    double t_end = 0;
    std::optional<FloatRow> plda_whitened_emb;
    QV_TOKEN_MULTIMODAL_REALS(QV_TOKEN_OPT_DOUBLE_FIELD)
};

// The means of one transcript row's token values, each over the tokens that have one.
struct SegmentSignalMeans {
    QV_TOKEN_SIGNAL_MEANS(QV_TOKEN_OPT_F32_FIELD)
};

#undef QV_TOKEN_OPT_DOUBLE_FIELD
#undef QV_TOKEN_OPT_F32_FIELD
#undef QV_TOKEN_MATRIX_FIELD
#undef QV_TOKEN_SELECT_NAME

}  // namespace qv::db

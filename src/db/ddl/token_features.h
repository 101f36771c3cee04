// The token feature matrix: one row per committed word token. A new file gets the first 110
// columns from CREATE; the columns from `pitch_slope_hz_per_s` on are then added one by one
// (a no-op where they exist), so a file made by a narrower, older table gains them at the end
// in the same order. The last five exist only through those ALTER statements.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qv::db::ddl {

struct ColumnDef {
    std::string_view name;
    std::string_view type;
};

inline constexpr std::array<ColumnDef, 115> kTokenFeatureColumns{{
    {"session_id", "TEXT NOT NULL"},   // 1
    {"segment_seq", "INTEGER NOT NULL"},
    {"token_index", "INTEGER NOT NULL"},
    {"t_start", "REAL NOT NULL"},
    {"t_end", "REAL NOT NULL"},
    {"token_text", "TEXT NOT NULL"},
    {"token_prob", "REAL NOT NULL"},
    {"wav2vec2_emb", "BLOB"},
    {"wav2vec2_dim", "INTEGER NOT NULL"},
    {"f0_mean", "REAL"},
    {"f0_std", "REAL"},
    {"rms_mean", "REAL"},
    {"rms_std", "REAL"},
    {"spectral_centroid", "REAL"},
    {"spectral_rolloff", "REAL"},
    {"spectral_flatness", "REAL"},
    {"zcr_mean", "REAL"},
    {"voiced_fraction", "REAL"},
    {"n_frames_aggregated", "INTEGER NOT NULL"},
    {"created_at", "INTEGER NOT NULL"},
    {"pitch_slope_hz_per_s", "REAL"},   // 21
    {"energy_slope", "REAL"},
    {"jitter_pct", "REAL"},
    {"shimmer_pct", "REAL"},
    {"vad_posterior", "REAL"},
    {"wespeaker_emb", "BLOB"},
    {"wespeaker_dim", "INTEGER"},
    {"wespeaker_time_offset", "REAL"},
    {"pyannote_spk_a", "REAL"},
    {"pyannote_spk_b", "REAL"},
    {"pyannote_spk_c", "REAL"},
    {"pyannote_silence", "REAL"},
    {"pyannote_overlap_local_ratio", "REAL"},
    {"pyannote_dom_speaker", "INTEGER"},
    {"pyannote_frames_in_window", "INTEGER"},
    {"frame_midpoints_secs", "BLOB"},
    {"f0_series", "BLOB"},
    {"rms_series", "BLOB"},
    {"zcr_series", "BLOB"},
    {"spectral_centroid_series", "BLOB"},
    {"spectral_rolloff_series", "BLOB"},
    {"spectral_flatness_series", "BLOB"},
    {"pyannote_class_series", "BLOB"},
    {"change_point_drop", "REAL"},
    {"change_point_time_offset", "REAL"},
    {"formant_f1", "REAL"},
    {"formant_f2", "REAL"},
    {"formant_f3", "REAL"},
    {"hnr_db", "REAL"},
    {"formant_f1_series", "BLOB"},
    {"formant_f2_series", "BLOB"},
    {"formant_f3_series", "BLOB"},
    {"hnr_db_series", "BLOB"},
    {"mfcc_series", "BLOB"},
    {"lpc_coefs_series", "BLOB"},
    {"lpc_residual_rms_series", "BLOB"},
    {"lpc_residual_flatness_series", "BLOB"},
    {"band_energies_series", "BLOB"},
    {"speaking_rate_local", "REAL"},
    {"plda_whitened_emb", "BLOB"},
    {"plda_whitened_dim", "INTEGER"},
    {"log_mel_series", "BLOB"},
    {"spectral_skewness", "REAL"},
    {"spectral_kurtosis", "REAL"},
    {"spectral_skewness_series", "BLOB"},
    {"spectral_kurtosis_series", "BLOB"},
    {"formant_f1_bw", "REAL"},
    {"formant_f2_bw", "REAL"},
    {"formant_f3_bw", "REAL"},
    {"formant_f1_bw_series", "BLOB"},
    {"formant_f2_bw_series", "BLOB"},
    {"formant_f3_bw_series", "BLOB"},
    {"f2_minus_f1", "REAL"},
    {"f3_minus_f2", "REAL"},
    {"cpp_db", "REAL"},
    {"h1_h2_db", "REAL"},
    {"h1_a3_db", "REAL"},
    {"creaky_frame_count", "INTEGER"},
    {"cpp_db_series", "BLOB"},
    {"h1_h2_db_series", "BLOB"},
    {"h1_a3_db_series", "BLOB"},
    {"chroma_series", "BLOB"},
    {"speaker_entropy_last5", "REAL"},
    {"turn_latency_secs", "REAL"},
    {"pause_window_mean", "REAL"},
    {"pause_window_std", "REAL"},
    {"emphasis_score", "REAL"},
    {"cluster_cosines", "BLOB"},
    {"cluster_ids", "BLOB"},
    {"valence_proxy", "REAL"},
    {"arousal_proxy", "REAL"},
    {"question_intonation", "REAL"},
    {"overlap_onset_score", "REAL"},
    {"is_listener_feedback", "INTEGER"},
    {"spectral_crest", "REAL"},
    {"spectral_crest_series", "BLOB"},
    {"f0_contour_skewness", "REAL"},
    {"f0_derivative_mean", "REAL"},
    {"voice_break_count", "INTEGER"},
    {"speaking_rate_variance", "REAL"},
    {"naq", "REAL"},
    {"naq_series", "BLOB"},
    {"spectral_contrast_mean", "REAL"},
    {"spectral_contrast_series", "BLOB"},
    {"formant_f1_intensity", "REAL"},
    {"formant_f2_intensity", "REAL"},
    {"formant_f3_intensity", "REAL"},
    {"formant_f1_intensity_series", "BLOB"},
    {"formant_f2_intensity_series", "BLOB"},
    {"formant_f3_intensity_series", "BLOB"},
    {"token_t_end", "REAL"},   // 111
    {"token_logprob", "REAL"},
    {"token_ts_prob", "REAL"},
    {"token_ts_prob_sum", "REAL"},
    {"is_non_speech_token", "INTEGER"},
}};
inline constexpr std::size_t kTokenFeatureCreateColumns = 110;
inline constexpr std::size_t kTokenFeatureFirstAdded = 20;   // index of pitch_slope_hz_per_s

inline constexpr std::string_view kTokenFeatureKeys =
    "PRIMARY KEY (session_id, segment_seq, token_index),\n"
    "    FOREIGN KEY (session_id) REFERENCES sessions(id)";

// The time-range read selects by token midpoint, which no bound on t_start alone can express
// (a token's window may be long, or end before it starts): idx_token_features_mid keys on the
// read's very expression, so the live commit's read seeks a short range instead of walking the
// whole session.
inline constexpr std::string_view kTokenFeatureIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_token_features_session ON token_features(session_id, segment_seq, token_index);
CREATE INDEX IF NOT EXISTS idx_token_features_time ON token_features(session_id, t_start);
CREATE INDEX IF NOT EXISTS idx_token_features_mid ON token_features(session_id, ((t_start + t_end) / 2.0));
)sql";

}  // namespace qv::db::ddl

#include "db/token_features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/time.h"
#include "db/ddl/token_features.h"
#include "db/segment_text_features.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string hex(const std::optional<std::string>& bytes) {
    if (!bytes) return "NULL";
    std::string out;
    for (unsigned char c : *bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
    return out;
}

std::string floats_blob(const std::vector<float>& v) { return encode_le(std::span<const float>(v)); }

// --- encoders ---

TEST(TokenFeatureEncoding, BytesOfEachLayout) {
    const std::vector<OptF32> gaps{1.0f, std::nullopt, 2.5f};
    const std::vector<double> midpoints{0.0125, 0.0225};
    const std::vector<std::int32_t> ids{-1, 2};
    const std::vector<std::uint8_t> classes{1, 255};
    const std::vector<FloatRow> ragged{{1, 2, 3}, {4}};
    const std::vector<FloatRow> empty_rows{{}, {}};
    struct Case {
        const char* name;
        std::optional<std::string> got;
        std::string want;
    };
    const Case cases[] = {
        {"gaps", blob_from_opt_f32_vec(gaps), "00 00 80 3F 00 00 C0 7F 00 00 20 40"},
        {"empty_gaps", blob_from_opt_f32_vec({}), "NULL"},
        {"doubles", blob_from_array(std::span<const double>(midpoints)),
         "9A 99 99 99 99 99 89 3F 0A D7 A3 70 3D 0A 97 3F"},
        {"empty_floats", blob_from_array(std::span<const float>()), "NULL"},
        {"int32", blob_from_array(std::span<const std::int32_t>(ids)), "FF FF FF FF 02 00 00 00"},
        {"bytes", blob_from_array(std::span<const std::uint8_t>(classes)), "01 FF"},
        {"matrix_cut_and_padded", blob_from_f32_matrix(ragged, 2), "00 00 80 3F 00 00 00 40 00 00 80 40 00 00 C0 7F"},
        {"matrix_all_rows_empty", blob_from_f32_matrix(empty_rows, 13), "NULL"},
        {"matrix_no_rows", blob_from_f32_matrix({}, 13), "NULL"},
        {"matrix_width_zero", blob_from_f32_matrix(ragged, 0), "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex(c.got), c.want);
    }
}

TEST(TokenFeatureEncoding, MatrixRowsBecomeExactlyTheirWidth) {
    FloatRow long_row(15), short_row(10);
    for (int i = 0; i < 15; ++i) long_row[i] = static_cast<float>(i);
    for (int i = 0; i < 10; ++i) short_row[i] = static_cast<float>(100 + i);
    auto blob = blob_from_f32_matrix(std::vector<FloatRow>{long_row, short_row, {}}, kMfccWidth);
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), 3u * 13u * 4u);
    auto cells = *decode_le<float>(*blob);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(cells[i], static_cast<float>(i));   // 13 and 14 cut
    for (int i = 0; i < 10; ++i) EXPECT_EQ(cells[13 + i], static_cast<float>(100 + i));
    // Padding cells, and the whole empty third row, carry the exact missing-value pattern.
    const std::string nan_cell("\x00\x00\xC0\x7F", 4);
    for (std::size_t cell = 23; cell < 39; ++cell) EXPECT_EQ(blob->substr(cell * 4, 4), nan_cell) << cell;
}

// --- writer and readers on a real file ---

struct TokenFeatureTest : ::testing::Test {
    test::TempDir dir{"tokfeat"};
    Database db = test::open_db(dir.path());

    void SetUp() override { ASSERT_TRUE(db.execute("INSERT INTO sessions (id) VALUES ('s1'), ('s2')")); }
    void reopen() { db = test::open_db(dir.path()); }

    static TokenFeatureRecord token(std::int32_t seq, std::int32_t index, double t0, double t1) {
        TokenFeatureRecord r;
        r.session_id = "s1";
        r.segment_seq = seq;
        r.token_index = index;
        r.t_start = t0;
        r.t_end = t1;
        r.token_text = fmt::format("w{}_{}", seq, index);
        r.token_prob = 0.9;
        r.summary.f0_mean = kNaN;   // unvoiced unless a test says otherwise
        r.summary.f0_std = kNaN;
        return r;
    }

    // Every input filled, each scalar with a value of its own.
    static TokenFeatureRecord full_token() {
        TokenFeatureRecord r = token(3, 1, 1.5, 1.75);
        r.wav2vec2_emb = {0.5f, 0.25f};
        TokenWindowSummary& a = r.summary;
        a = TokenWindowSummary{.n_frames_aggregated = 25, .voiced_fraction = 0.5f, .rms_mean = 0.125f,
                               .rms_std = 0.0625f, .f0_mean = 120, .f0_std = 8, .spectral_centroid = 1500,
                               .spectral_rolloff = 3000, .spectral_flatness = 0.25f, .zcr_mean = 900,
                               .pitch_slope_hz_per_s = -4, .energy_slope = 0.5f, .jitter_pct = 1.5f,
                               .shimmer_pct = 3.5f, .formant_f1 = 500, .formant_f2 = 1500, .formant_f3 = 2500,
                               .hnr_db = 12, .f2_minus_f1 = 1000, .f3_minus_f2 = 1000, .formant_f1_bw = 80,
                               .formant_f2_bw = 90, .formant_f3_bw = 100, .spectral_skewness = 1.25f,
                               .spectral_kurtosis = 4.5f, .cpp_db = 14, .h1_h2_db = 2, .h1_a3_db = 6,
                               .creaky_frame_count = 2, .naq = 0.125f, .spectral_contrast_mean = 20,
                               .spectral_crest = 9, .formant_f1_intensity = 30, .formant_f2_intensity = 31,
                               .formant_f3_intensity = 32, .f0_contour_skewness = 0.75f, .f0_derivative_mean = 40,
                               .voice_break_count = 1};
        TokenFrameSeries& s = r.series;
        s.frame_midpoints_secs = {1.5125, 1.5225};
        s.rms = {0.1f, 0.2f};
        s.zcr = {800, 1000};
        for (auto* gaps : {&s.f0, &s.spectral_centroid, &s.spectral_rolloff, &s.spectral_flatness, &s.formant_f1,
                           &s.formant_f2, &s.formant_f3, &s.hnr_db, &s.lpc_residual_rms, &s.lpc_residual_flatness,
                           &s.spectral_skewness, &s.spectral_kurtosis, &s.formant_f1_bw, &s.formant_f2_bw,
                           &s.formant_f3_bw, &s.cpp_db, &s.h1_h2_db, &s.h1_a3_db, &s.spectral_crest, &s.naq,
                           &s.formant_f1_intensity, &s.formant_f2_intensity, &s.formant_f3_intensity}) {
            *gaps = {1.0f, std::nullopt};
        }
        for (auto [rows, width] : {std::pair{&s.mfcc, kMfccWidth}, {&s.lpc_coefs, kLpcCoefsWidth},
                                   {&s.band_energies, kBandEnergiesWidth}, {&s.log_mel, kLogMelWidth},
                                   {&s.chroma, kChromaWidth}, {&s.spectral_contrast, kSpectralContrastWidth}}) {
            *rows = {FloatRow(width, 1.0f), FloatRow(width, 3.0f)};
        }
        r.pyannote_class_series = {0, 2};
        r.segmentation = SegmentationWindowStats{.dom_speaker = 1, .frames_in_window = 4, .spk_a = 0.5f,
                                                 .spk_b = 0.25f, .spk_c = 0.125f, .silence = 0.0625f,
                                                 .overlap_local_ratio = 0.75f};
        r.wespeaker_emb = std::vector<float>(128, 0.5f);
        r.wespeaker_time_offset = -0.25;
        r.plda_whitened_emb = std::vector<float>(128, 0.25f);
        r.vad_posterior = 0.875f;
        r.change_point_drop = 0.3125f;
        r.change_point_time_offset = 0.4;
        r.speaking_rate_local = 3.5f;
        r.speaker_entropy_last5 = 0.5f;
        r.turn_latency_secs = 0.05;
        r.pause_window_mean = 0.2f;
        r.pause_window_std = 0.1f;
        r.emphasis_score = 0.6f;
        r.cluster_cosines = {0.9f, 0.1f};
        r.cluster_ids = {7, 8};
        r.valence_proxy = 1.25f;
        r.arousal_proxy = 2.25f;
        r.question_intonation = 0.375f;
        r.overlap_onset_score = 0.0f;
        r.is_listener_feedback = true;
        r.speaking_rate_variance = 0.5f;
        r.token_t_end = 1.7;
        r.token_logprob = -0.25f;
        r.token_ts_prob = 0.5f;
        r.token_ts_prob_sum = 0.75f;
        r.is_non_speech_token = true;
        return r;
    }

    void add(const TokenFeatureRecord& r) {
        auto done = db.add_token_features(r);
        ASSERT_TRUE(done) << done.error().describe();
    }
    // The column of the one row of (s1, seq, index) as text; NULL as "NULL", a BLOB as hex.
    std::string col(std::string_view column, std::int32_t seq = 3, std::int32_t index = 1) {
        auto v = db.query_one(fmt::format("SELECT {} FROM token_features WHERE session_id = 's1' AND segment_seq = ?1 "
                                          "AND token_index = ?2",
                                          column),
                              {seq, index}, [](const Statement& row) -> std::string {
                                  switch (row.column_type(0)) {
                                      case ColumnType::Null: return "NULL";
                                      case ColumnType::Blob: return hex(row.blob(0));
                                      case ColumnType::Real: return fmt::format("{}", row.real(0));
                                      default: return row.text(0);
                                  }
                              });
        if (!v || !*v) throw std::runtime_error(fmt::format("no row for {}", column));
        return **v;
    }
    std::int64_t row_count() { return test::int_of(db, "SELECT COUNT(*) FROM token_features"); }
    void set(std::string_view sql, Params params = {}) {
        auto r = db.execute(sql, params);
        ASSERT_TRUE(r) << r.error().describe();
    }
};

TEST_F(TokenFeatureTest, FullRecordFillsEveryColumnInTableOrder) {
    const std::int64_t before = epoch_seconds_now();
    add(full_token());
    const std::int64_t after = epoch_seconds_now();
    reopen();
    for (const auto& c : ddl::kTokenFeatureColumns) EXPECT_NE(col(c.name), "NULL") << c.name;

    const std::int64_t created = std::stoll(col("created_at"));
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
    // Distinct values in neighbouring columns, so a shifted parameter shows.
    const std::pair<const char*, const char*> want[] = {
        {"session_id", "s1"}, {"segment_seq", "3"}, {"token_index", "1"}, {"t_start", "1.5"},
        {"t_end", "1.75"}, {"token_text", "w3_1"}, {"token_prob", "0.9"},
        {"wav2vec2_emb", "00 00 00 3F 00 00 80 3E"}, {"wav2vec2_dim", "2"}, {"f0_mean", "120"}, {"f0_std", "8"},
        {"rms_mean", "0.125"}, {"rms_std", "0.0625"}, {"spectral_centroid", "1500"}, {"spectral_rolloff", "3000"},
        {"spectral_flatness", "0.25"}, {"zcr_mean", "900"}, {"voiced_fraction", "0.5"},
        {"n_frames_aggregated", "25"}, {"pitch_slope_hz_per_s", "-4"}, {"energy_slope", "0.5"},
        {"jitter_pct", "1.5"}, {"shimmer_pct", "3.5"}, {"vad_posterior", "0.875"}, {"wespeaker_dim", "128"},
        {"wespeaker_time_offset", "-0.25"}, {"pyannote_spk_a", "0.5"}, {"pyannote_spk_b", "0.25"},
        {"pyannote_spk_c", "0.125"}, {"pyannote_silence", "0.0625"}, {"pyannote_overlap_local_ratio", "0.75"},
        {"pyannote_dom_speaker", "1"}, {"pyannote_frames_in_window", "4"},
        {"f0_series", "00 00 80 3F 00 00 C0 7F"}, {"rms_series", "CD CC CC 3D CD CC 4C 3E"},
        {"pyannote_class_series", "00 02"}, {"change_point_drop", "0.3125"}, {"change_point_time_offset", "0.4"},
        {"formant_f1", "500"}, {"formant_f2", "1500"}, {"formant_f3", "2500"}, {"hnr_db", "12"},
        {"speaking_rate_local", "3.5"}, {"plda_whitened_dim", "128"}, {"spectral_skewness", "1.25"},
        {"spectral_kurtosis", "4.5"}, {"formant_f1_bw", "80"}, {"formant_f2_bw", "90"}, {"formant_f3_bw", "100"},
        {"f2_minus_f1", "1000"}, {"f3_minus_f2", "1000"}, {"cpp_db", "14"}, {"h1_h2_db", "2"}, {"h1_a3_db", "6"},
        {"creaky_frame_count", "2"}, {"speaker_entropy_last5", "0.5"}, {"turn_latency_secs", "0.05"},
        {"pause_window_mean", "0.20000000298023224"}, {"pause_window_std", "0.10000000149011612"},
        {"emphasis_score", "0.6000000238418579"}, {"cluster_ids", "07 00 00 00 08 00 00 00"},
        {"valence_proxy", "1.25"}, {"arousal_proxy", "2.25"}, {"question_intonation", "0.375"},
        {"overlap_onset_score", "0"}, {"is_listener_feedback", "1"}, {"spectral_crest", "9"},
        {"f0_contour_skewness", "0.75"}, {"f0_derivative_mean", "40"}, {"voice_break_count", "1"},
        {"speaking_rate_variance", "0.5"}, {"naq", "0.125"}, {"spectral_contrast_mean", "20"},
        {"formant_f1_intensity", "30"}, {"formant_f2_intensity", "31"}, {"formant_f3_intensity", "32"},
        {"token_t_end", "1.7"}, {"token_logprob", "-0.25"}, {"token_ts_prob", "0.5"},
        {"token_ts_prob_sum", "0.75"}, {"is_non_speech_token", "1"},
    };
    for (const auto& [column, value] : want) EXPECT_EQ(col(column), value) << column;
    const std::pair<const char*, std::size_t> sizes[] = {
        {"frame_midpoints_secs", 16}, {"mfcc_series", 2 * 13 * 4}, {"lpc_coefs_series", 2 * 17 * 4},
        {"band_energies_series", 2 * 6 * 4}, {"log_mel_series", 2 * 26 * 4}, {"chroma_series", 2 * 12 * 4},
        {"spectral_contrast_series", 2 * 7 * 4}, {"wespeaker_emb", 512}, {"plda_whitened_emb", 512},
    };
    for (const auto& [column, n] : sizes) {
        EXPECT_EQ(test::int_of(db, fmt::format("SELECT length({}) FROM token_features", column)),
                  static_cast<std::int64_t>(n))
            << column;
    }
}

TEST_F(TokenFeatureTest, AbsentAndEmptyInputsAreNull) {
    TokenFeatureRecord r = token(3, 1, 1.0, 1.2);   // a window with no frames and nothing optional
    add(r);
    for (std::size_t i = 35; i <= 109; ++i) {   // frame_midpoints_secs … the intensity series
        const auto& c = ddl::kTokenFeatureColumns[i];
        if (c.type == "BLOB") {
            EXPECT_EQ(col(c.name), "NULL") << c.name;
        }
    }
    const std::pair<const char*, const char*> want[] = {
        {"wav2vec2_emb", "NULL"}, {"wav2vec2_dim", "0"}, {"wespeaker_emb", "NULL"}, {"wespeaker_dim", "NULL"},
        {"plda_whitened_emb", "NULL"}, {"plda_whitened_dim", "NULL"}, {"f0_mean", "NULL"}, {"f0_std", "NULL"},
        {"pyannote_spk_a", "NULL"}, {"pyannote_dom_speaker", "NULL"}, {"pyannote_frames_in_window", "NULL"},
        {"cluster_cosines", "NULL"}, {"vad_posterior", "NULL"}, {"token_t_end", "NULL"},
        {"is_listener_feedback", "0"}, {"rms_mean", "0"},
    };
    for (const auto& [column, value] : want) EXPECT_EQ(col(column), value) << column;

    // Embeddings given but empty: no BLOB, dimension 0. Window statistics without a speaker.
    r.wespeaker_emb = std::vector<float>{};
    r.plda_whitened_emb = std::vector<float>{};
    r.segmentation = SegmentationWindowStats{.frames_in_window = 3};
    add(r);
    EXPECT_EQ(col("wespeaker_emb"), "NULL");
    EXPECT_EQ(col("wespeaker_dim"), "0");
    EXPECT_EQ(col("plda_whitened_dim"), "0");
    EXPECT_EQ(col("pyannote_dom_speaker"), "NULL");
    EXPECT_EQ(col("pyannote_frames_in_window"), "3");
    EXPECT_EQ(col("pyannote_spk_a"), "0");
}

TEST_F(TokenFeatureTest, NonFiniteValuesAreStoredByColumnKind) {
    struct Case {
        const char* column;
        std::function<void(TokenFeatureRecord&)> set;
        const char* want;
    };
    const Case cases[] = {
        {"jitter_pct", [](auto& r) { r.summary.jitter_pct = kInf; }, "NULL"},        // finite real
        {"f0_mean", [](auto& r) { r.summary.f0_mean = -kInf; }, "NULL"},
        {"vad_posterior", [](auto& r) { r.vad_posterior = kInf; }, "NULL"},
        {"token_logprob", [](auto& r) { r.token_logprob = kNaN; }, "NULL"},
        {"rms_mean", [](auto& r) { r.summary.rms_mean = kInf; }, "inf"},             // widened real
        {"voiced_fraction", [](auto& r) { r.summary.voiced_fraction = kNaN; }, "NULL"},
        {"turn_latency_secs", [](auto& r) { r.turn_latency_secs = -HUGE_VAL; }, "-inf"},   // optional real
        {"token_t_end", [](auto& r) { r.token_t_end = std::nan(""); }, "NULL"},
        {"pyannote_spk_a", [](auto& r) { r.segmentation->spk_a = kInf; }, "inf"},   // window real
        {"pyannote_silence", [](auto& r) { r.segmentation->silence = kNaN; }, "NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column);
        TokenFeatureRecord r = token(3, 1, 1.0, 1.2);
        r.segmentation = SegmentationWindowStats{};
        c.set(r);
        add(r);
        EXPECT_EQ(col(c.column), c.want);
    }
}

TEST_F(TokenFeatureTest, SameKeyTwiceKeepsOnlyTheSecondRow) {
    add(full_token());
    TokenFeatureRecord second = token(3, 1, 2.0, 2.5);
    second.token_text = "second";
    add(second);
    add(token(3, 2, 2.5, 2.75));   // another token of the row stays apart
    EXPECT_EQ(row_count(), 2);
    EXPECT_EQ(col("token_text"), "second");
    EXPECT_EQ(col("t_start"), "2");
    // No merging: what only the first call had is gone.
    EXPECT_EQ(col("wespeaker_emb"), "NULL");
    EXPECT_EQ(col("vad_posterior"), "NULL");
    EXPECT_EQ(col("mfcc_series"), "NULL");
}

TEST_F(TokenFeatureTest, FailedInsertWritesNothingAndReturnsTheEngineError) {
    struct Case {
        const char* name;
        std::function<void(TokenFeatureRecord&)> set;
        std::string want;
        int code;
    };
    const Case cases[] = {
        {"nan_start", [](auto& r) { r.t_start = std::nan(""); }, "NOT NULL constraint failed: token_features.t_start",
         kSqliteConstraint},
        {"nan_end", [](auto& r) { r.t_end = std::nan(""); }, "NOT NULL constraint failed: token_features.t_end",
         kSqliteConstraint},
        {"nan_prob", [](auto& r) { r.token_prob = std::nan(""); },
         "NOT NULL constraint failed: token_features.token_prob", kSqliteConstraint},
        {"unknown_session", [](auto& r) { r.session_id = "nope"; }, "FOREIGN KEY constraint failed",
         kSqliteConstraint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenFeatureRecord r = full_token();
        c.set(r);
        auto done = db.add_token_features(r);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.want);
        EXPECT_EQ(primary_code(done.error()), c.code);
        EXPECT_EQ(row_count(), 0);
    }
    db.inject_fault({.sql_contains = "INSERT OR REPLACE INTO token_features", .code = kSqliteBusy,
                     .message = "database is locked"});
    auto busy = db.add_token_features(full_token());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "database is locked");
    EXPECT_EQ(busy.error().kind(), ErrorKind::Busy);
    EXPECT_EQ(row_count(), 0);
    add(full_token());   // the handle carries on
    EXPECT_EQ(row_count(), 1);
}

// --- decoder: the embedding against its declared dimension ---

TEST_F(TokenFeatureTest, DecoderKeepsTheEmbeddingUnlessItsDimensionDisagrees) {
    add(full_token());
    const std::string floats128 = floats_blob(std::vector<float>(128, 0.5f));
    struct Case {
        const char* name;
        std::string blob;
        std::optional<int> dim;
        std::optional<std::size_t> want_len;
    };
    const Case cases[] = {
        {"exact", floats128, 128, 128},
        {"dimension_differs", floats128, 127, std::nullopt},
        {"no_dimension", floats128, std::nullopt, 128},
        {"trailing_bytes_no_dimension", floats128 + "ab", std::nullopt, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("UPDATE token_features SET plda_whitened_emb = ?1, plda_whitened_dim = ?2", {as_blob(c.blob), c.dim});
        auto rows = db.get_token_features_for_time_range("s1", 0, 10);
        ASSERT_TRUE(rows) << rows.error().describe();
        ASSERT_EQ(rows->size(), 1u);
        const auto& emb = (*rows)[0].plda_whitened_emb;
        ASSERT_EQ(emb.has_value(), c.want_len.has_value());
        if (emb) {
            EXPECT_EQ(emb->size(), *c.want_len);
            EXPECT_EQ((*emb)[127], 0.5f);
        }
    }
}

TEST_F(TokenFeatureTest, DecoderReadsTheFixedColumnList) {
    add(full_token());
    auto rows = db.get_token_features_for_time_range("s1", 0, 10);
    ASSERT_TRUE(rows) << rows.error().describe();
    ASSERT_EQ(rows->size(), 1u);
    const TokenFeatureRow& t = (*rows)[0];
    EXPECT_EQ(t.token_index, 1);
    EXPECT_EQ(t.t_start, 1.5);
    EXPECT_EQ(t.t_end, 1.75);
    EXPECT_EQ(t.token_text, "w3_1");
    EXPECT_EQ(t.pyannote_dom_speaker, 1);
    EXPECT_EQ(t.pyannote_overlap_local_ratio, 0.75);
    EXPECT_EQ(t.f0_mean, 120.0);
    EXPECT_EQ(t.hnr_db, 12.0);
    EXPECT_EQ(t.formant_f3, 2500.0);
    EXPECT_EQ(t.question_intonation, 0.375);
    EXPECT_TRUE(t.is_listener_feedback);

    set("UPDATE token_features SET f0_mean = NULL, rms_mean = 3, pyannote_dom_speaker = NULL");
    rows = db.get_token_features_for_time_range("s1", 0, 10);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0].f0_mean, std::nullopt);
    EXPECT_EQ((*rows)[0].rms_mean, 3.0);   // an integer is taken as a number
    EXPECT_EQ((*rows)[0].pyannote_dom_speaker, std::nullopt);
}

TEST_F(TokenFeatureTest, UnreadableColumnsFailTheWholeRead) {
    add(full_token());
    add(token(3, 2, 1.8, 1.9));
    struct Case {
        const char* name;
        const char* update;
        std::string want;
    };
    const Case cases[] = {
        {"null_feedback", "UPDATE token_features SET is_listener_feedback = NULL WHERE token_index = 2",
         "column 23 (is_listener_feedback): expected INTEGER, found NULL"},
        {"text_in_real", "UPDATE token_features SET hnr_db = 'loud' WHERE token_index = 2",
         "column 16 (hnr_db): expected REAL, found TEXT"},
        {"text_in_blob", "UPDATE token_features SET plda_whitened_emb = 'x' WHERE token_index = 2",
         "column 4 (plda_whitened_emb): expected BLOB, found TEXT"},
        {"speaker_out_of_range", "UPDATE token_features SET pyannote_dom_speaker = 4294967296 WHERE token_index = 2",
         "column 6 (pyannote_dom_speaker): integer 4294967296 out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        add(token(3, 2, 1.8, 1.9));   // back to a readable row
        set(c.update);
        auto rows = db.get_token_features_for_time_range("s1", 0, 10);
        ASSERT_FALSE(rows);
        EXPECT_EQ(rows.error().message(), c.want);
    }
}

// --- readers ---

TEST_F(TokenFeatureTest, TimeRangeIncludesTokensWhoseMidpointIsInsideBothEnds) {
    add(token(1, 0, 10.0, 10.5));   // midpoint 10.25
    add(token(1, 1, 20.0, 20.5));
    TokenFeatureRecord other = token(1, 0, 10.0, 10.5);
    other.session_id = "s2";
    add(other);
    struct Case {
        double t0, t1;
        std::size_t want;
    };
    for (const Case& c : {Case{10.25, 11.0, 1}, Case{9.0, 10.25, 1}, Case{10.3, 11.0, 0}, Case{11.0, 9.0, 0},
                          Case{0, 100, 2}}) {
        SCOPED_TRACE(fmt::format("[{}, {}]", c.t0, c.t1));
        auto rows = db.get_token_features_for_time_range("s1", c.t0, c.t1);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), c.want);
    }
}

// The live span commit reads the newest stretch of a long session once per row: the read must
// seek a bounded midpoint range, and still find tokens that a bound on t_start would miss.
TEST_F(TokenFeatureTest, TimeRangeReadSeeksABoundedMidpointRange) {
    for (std::int32_t k = 0; k < 200; ++k) add(token(k / 10, k % 10, 0.25 * k, 0.25 * k + 0.2));
    add(token(50, 0, 40.0, 61.0));   // one long window: starts long before the range, midpoint 50.5
    add(token(50, 1, 52.0, 49.5));   // ends before it starts: midpoint 50.75, start past the range
    add(token(50, 2, 50.0, 51.0));   // midpoint exactly on t0
    add(token(50, 3, 51.0, 52.0));   // midpoint exactly on t1
    add(token(50, 4, 51.0, 52.1));   // just past t1
    auto plan = db.query("EXPLAIN QUERY PLAN " + token_features_time_range_sql(), {"s1", 50.5, 51.5},
                         [](const Statement& row) { return row.text(3); });
    ASSERT_TRUE(plan) << plan.error().describe();
    std::string joined;
    for (const auto& step : *plan) joined += step + "\n";
    EXPECT_NE(joined.find("SEARCH token_features USING INDEX idx_token_features_mid (session_id=? AND <expr>>? AND "
                          "<expr><?)"),
              std::string::npos)
        << joined;

    auto rows = db.get_token_features_for_time_range("s1", 50.5, 51.5);
    ASSERT_TRUE(rows) << rows.error().describe();
    std::vector<std::string> got;
    for (const auto& r : *rows) got.push_back(r.token_text);
    EXPECT_EQ(got, (std::vector<std::string>{"w50_0", "w50_2", "w50_3", "w50_1"}));
}

TEST_F(TokenFeatureTest, EqualStartsComeInTokenIndexOrder) {
    add(token(2, 0, 5.0, 5.3));
    add(token(1, 1, 5.0, 5.2));
    add(token(1, 0, 4.0, 4.2));
    auto range = db.get_token_features_for_time_range("s1", 0, 10);
    ASSERT_TRUE(range);
    std::vector<std::string> texts;
    for (const auto& t : *range) texts.push_back(t.token_text);
    EXPECT_EQ(texts, (std::vector<std::string>{"w1_0", "w2_0", "w1_1"}));

    auto boundary = db.get_boundary_signal_tokens("s1");
    ASSERT_TRUE(boundary);
    std::vector<double> ends;
    for (const auto& t : *boundary) ends.push_back(t.t_end);
    EXPECT_EQ(ends, (std::vector<double>{4.2, 5.3, 5.2}));

    auto multimodal = db.get_multimodal_token_features("s1");
    ASSERT_TRUE(multimodal);
    std::vector<std::pair<int, double>> keys;
    for (const auto& t : *multimodal) keys.emplace_back(t.segment_seq, t.t_start);
    EXPECT_EQ(keys, (std::vector<std::pair<int, double>>{{1, 4.0}, {1, 5.0}, {2, 5.0}}));

    auto starts = db.get_session_token_starts_and_text("s1");
    ASSERT_TRUE(starts);
    ASSERT_EQ(starts->size(), 3u);
    EXPECT_EQ((*starts)[0], (std::pair<double, std::string>{4.0, "w1_0"}));
    EXPECT_EQ((*starts)[1].first, 5.0);
    EXPECT_TRUE(db.get_session_token_starts_and_text("s2")->empty());
}

TEST_F(TokenFeatureTest, BoundaryReadTakesFrameMeansOfCompleteRows) {
    add(full_token());
    auto cells = [](std::vector<float> v) { return floats_blob(v); };
    std::vector<float> two_and_half(13 * 2 + 6, 0.0f);
    for (int c = 0; c < 13; ++c) {
        two_and_half[c] = 1.0f;
        two_and_half[13 + c] = 3.0f;
    }
    std::fill(two_and_half.begin() + 26, two_and_half.end(), 100.0f);   // partial third row
    std::vector<float> nan_column(13 * 2, 2.0f);
    nan_column[4] = nan_column[13 + 4] = kNaN;
    nan_column[13 + 5] = kInf;   // not finite either: position 5 averages its one value
    struct Case {
        const char* name;
        std::string blob;
        std::optional<FloatRow> want;
    };
    FloatRow expect_nan_column(13, 2.0f);
    expect_nan_column[4] = 0.0f;
    const Case cases[] = {
        {"trailing_partial_row", cells(two_and_half) + "xy", FloatRow(13, 2.0f)},
        {"less_than_one_row", cells(std::vector<float>(12, 1.0f)), std::nullopt},
        {"position_without_values", cells(nan_column), expect_nan_column},
        {"nan_everywhere", cells(std::vector<float>(26, kNaN)), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("UPDATE token_features SET mfcc_series = ?1", {as_blob(c.blob)});
        auto rows = db.get_boundary_signal_tokens("s1");
        ASSERT_TRUE(rows) << rows.error().describe();
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].mfcc_mean, c.want);
    }
    auto rows = db.get_boundary_signal_tokens("s1");
    const TokenFeatures& t = (*rows)[0];
    EXPECT_EQ(t.chroma_mean, FloatRow(12, 2.0f));   // rows of 1 and 3
    EXPECT_EQ(t.log_mel_mean, FloatRow(26, 2.0f));
    EXPECT_EQ(t.spectral_contrast_mean, FloatRow(7, 2.0f));
}

TEST_F(TokenFeatureTest, BoundaryAndVoiceQualityReadsTreatValuesByTheirOwnRules) {
    add(full_token());
    const std::string floats128 = floats_blob(std::vector<float>(128, 0.5f));
    struct Case {
        const char* name;
        std::optional<int> wespeaker_dim;
        std::string plda_blob;
        std::optional<int> plda_dim;
        bool want_wespeaker, want_plda;
    };
    const Case cases[] = {
        {"exact", 128, floats128, 128, true, true},
        {"null_dimension", std::nullopt, floats128, std::nullopt, false, false},   // unlike the decoder
        {"zero_dimension", 0, floats128, 0, false, false},
        {"length_differs", 127, floats128 + "ab", 128, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set("UPDATE token_features SET wespeaker_dim = ?1, plda_whitened_emb = ?2, plda_whitened_dim = ?3",
            {c.wespeaker_dim, as_blob(c.plda_blob), c.plda_dim});
        auto boundary = db.get_boundary_signal_tokens("s1");
        ASSERT_TRUE(boundary) << boundary.error().describe();
        EXPECT_EQ((*boundary)[0].wespeaker_emb.has_value(), c.want_wespeaker);
        EXPECT_EQ((*boundary)[0].plda_whitened_emb.has_value(), c.want_plda);
        auto multimodal = db.get_multimodal_token_features("s1");
        ASSERT_TRUE(multimodal) << multimodal.error().describe();
        EXPECT_EQ((*multimodal)[0].plda_whitened_emb.has_value(), c.want_plda);
    }

    // An infinity is dropped by the boundary read, kept by the voice-quality read; NULL is
    // absent in both.
    set("UPDATE token_features SET rms_mean = ?1, jitter_pct = NULL", {std::numeric_limits<double>::infinity()});
    auto boundary = db.get_boundary_signal_tokens("s1");
    auto multimodal = db.get_multimodal_token_features("s1");
    ASSERT_TRUE(boundary && multimodal);
    const TokenFeatures& b = (*boundary)[0];
    const MultimodalTokenRow& m = (*multimodal)[0];
    EXPECT_EQ(b.rms_mean, std::nullopt);
    EXPECT_EQ(m.rms_mean, std::numeric_limits<double>::infinity());
    EXPECT_EQ(b.jitter_pct, std::nullopt);
    EXPECT_EQ(m.jitter_pct, std::nullopt);
    EXPECT_EQ(b.f0_mean, 120.0f);
    EXPECT_EQ(b.vad_posterior, 0.875f);
    EXPECT_EQ(b.pyannote_silence, 0.0625f);
    EXPECT_EQ(b.voiced_fraction, 0.5f);
    EXPECT_EQ(m.segment_seq, 3);
    EXPECT_EQ(m.f0_std, 8.0);
    EXPECT_EQ(m.speaking_rate_local, 3.5);
    EXPECT_EQ(m.spectral_kurtosis, 4.5);

    set("UPDATE token_features SET wespeaker_dim = 1.5");
    boundary = db.get_boundary_signal_tokens("s1");
    ASSERT_FALSE(boundary);
    EXPECT_EQ(boundary.error().message(), "column 42 (wespeaker_dim): expected INTEGER, found REAL");
}

TEST_F(TokenFeatureTest, SignalMeansAverageTheTokensThatHaveAValue) {
    TokenFeatureRecord a = token(4, 0, 1.0, 1.2), b = token(4, 1, 1.2, 1.4), other = token(5, 0, 2.0, 2.2);
    a.summary.f0_mean = 100;
    b.summary.f0_mean = 200;
    a.summary.rms_mean = 0.5f;
    b.summary.rms_mean = 0.25f;
    a.vad_posterior = 0.5f;   // b has none
    other.summary.f0_mean = 1000;
    for (const auto* r : {&a, &b, &other}) add(*r);

    auto means = db.get_segment_signal_means("s1", 4);
    ASSERT_TRUE(means) << means.error().describe();
    EXPECT_EQ(means->f0_mean, 150.0f);
    EXPECT_EQ(means->rms_mean, 0.375f);
    EXPECT_EQ(means->vad_posterior, 0.5f);
    EXPECT_EQ(means->speaking_rate_local, std::nullopt);

    auto none = db.get_segment_signal_means("s1", 99);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->f0_mean, std::nullopt);
    EXPECT_EQ(none->vad_posterior, std::nullopt);
}

TEST_F(TokenFeatureTest, TextFeaturesGoToEveryMatchingSegmentRow) {
    set("INSERT INTO segments (session_id, sequence_number, text) VALUES ('s1', 7, 'a'), ('s1', 7, 'b'), "
        "('s1', 8, 'c'), ('s2', 7, 'd')");
    auto row_of = [&](std::string_view text) {
        return test::text_of(db, fmt::format("SELECT coalesce(discourse_start_marker, 'NULL') || '|' || "
                                             "coalesce(punct_density, 'NULL') || '|' || coalesce(is_question, 'NULL') "
                                             "|| '|' || coalesce(mean_token_len, 'NULL') || '|' || "
                                             "coalesce(bpe_split_ratio, 'NULL') FROM segments WHERE text = '{}'",
                                             text));
    };
    auto done = db.update_segment_text_features(
        "s1", 7, {.discourse_start_marker = "so", .punct_density = kNaN, .is_question = true,
                  .mean_token_len = 4.5f, .bpe_split_ratio = kInf});
    ASSERT_TRUE(done) << done.error().describe();
    EXPECT_EQ(row_of("a"), "so|NULL|1|4.5|NULL");
    EXPECT_EQ(row_of("b"), "so|NULL|1|4.5|NULL");
    EXPECT_EQ(row_of("c"), "NULL|NULL|NULL|NULL|NULL");
    EXPECT_EQ(row_of("d"), "NULL|NULL|NULL|NULL|NULL");

    const std::int64_t id = test::int_of(db, "SELECT id FROM segments WHERE text = 'b'");
    done = db.update_segment_text_features_by_id(id, {.punct_density = 0.25f, .is_question = false});
    ASSERT_TRUE(done);
    EXPECT_EQ(row_of("b"), "NULL|0.25|0|NULL|NULL");
    EXPECT_EQ(row_of("a"), "so|NULL|1|4.5|NULL");
    EXPECT_TRUE(db.update_segment_text_features("s1", 99, {}));   // no row: nothing to do
    EXPECT_TRUE(db.update_segment_text_features_by_id(12345, {}));
}

}  // namespace
}  // namespace qv::db

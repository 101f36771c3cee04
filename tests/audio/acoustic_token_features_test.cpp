/*
 * Checks how a token's acoustics are encoded as bytes and stored in a database row. The first test
 * pins the encoders to exact bytes. The others analyse a synthetic signal once per test, write one
 * token over a time window, and read the columns back to compare them with the slice and aggregate
 * of that same window. Missing data takes two forms throughout: a NaN marks a frame without a
 * value, and NULL marks a column with nothing to store.
 */
#include "audio/acoustic_token_features.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "audio/acoustic_features.h"
#include "audio/acoustic_signals.h"
#include "audio/audio_switches.h"
#include "db/database.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"

namespace qv::audio {
namespace {

// NULL gets its own text so that an absent blob cannot be confused with an empty one, which prints
// as an empty string.
std::string hex(const std::optional<std::string>& bytes) {
    if (!bytes) return "NULL";
    std::string out;
    for (unsigned char c : *bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
    return out;
}

TEST(TokenSeriesEncoding, BytesOfTheSliceEncoders) {
    FloatRow thirteen(13), twenty(20);
    for (int i = 0; i < 13; ++i) thirteen[i] = static_cast<float>(i);
    for (int i = 0; i < 20; ++i) twenty[i] = static_cast<float>(i);
    const std::vector<OptF32> gaps{1.0f, std::nullopt, 2.5f};
    const std::vector<double> midpoints{0.0125, 0.0225};
    // Three matrix shapes: a filled row followed by an empty one, empty rows only, and a row wider
    // than the column will be.
    const std::vector<FloatRow> one_full{thirteen, {}}, none{{}, {}}, wide{twenty};
    const std::vector<float> floats{1.0f, 2.0f};

    // Floats are written low byte first, and the missing middle value becomes the quiet NaN
    // 0x7FC00000, so later frames keep their position.
    EXPECT_EQ(hex(FrameSeriesSlice::blob_from_opt_f32_vec(gaps)), "00 00 80 3F 00 00 C0 7F 00 00 20 40");
    EXPECT_EQ(hex(FrameSeriesSlice::blob_from_f64_vec(midpoints)), "9A 99 99 99 99 99 89 3F 0A D7 A3 70 3D 0A 97 3F");
    EXPECT_EQ(hex(FrameSeriesSlice::blob_from_f32_vec(floats)), "00 00 80 3F 00 00 00 40");
    // No elements gives no blob, and a matrix whose rows are all empty is treated the same way.
    EXPECT_EQ(FrameSeriesSlice::blob_from_f32_vec({}), std::nullopt);
    EXPECT_EQ(FrameSeriesSlice::blob_from_f32_matrix(none, 13), std::nullopt);

    auto matrix = FrameSeriesSlice::blob_from_f32_matrix(one_full, 13);
    ASSERT_TRUE(matrix);
    // Two rows of 13 four-byte floats make 104 bytes. The empty second row is padded to full
    // width, so cells 13 to 25 hold NaN and row p can be found at p · 13.
    ASSERT_EQ(matrix->size(), 104u);
    for (std::size_t cell = 13; cell < 26; ++cell) EXPECT_EQ(hex(matrix->substr(cell * 4, 4)), "00 00 C0 7F");

    // A row longer than the width is cut: only the first 17 of the 20 values are kept.
    auto cut = FrameSeriesSlice::blob_from_f32_matrix(wide, 17);
    ASSERT_TRUE(cut);
    EXPECT_EQ(*decode_le<float>(*cut), FloatRow(twenty.begin(), twenty.begin() + 17));
}

// A token's row written from real analysis, read back column by column against the slice and
// the summary it came from.
struct TokenRowTest : ::testing::Test {
    // Member order matters. The switches must be in place before SetUp analyses the signal, or the
    // heavy columns would be empty. The directory must exist before the database opens in it, and
    // reverse destruction closes the database before the directory object goes.
    qv::test::ScopedSwitches<AudioSwitches> heavy{AudioSwitches{.token_matrix_heavy = true}};
    qv::test::TempDir dir{"tokfeat-audio"};
    db::Database database = open();
    FrameSeries series;

    // It throws because it runs from a member initialiser and returns a value, where the ASSERT
    // macros cannot be used.
    static db::Database open_db(const std::filesystem::path& path) {
        auto d = db::Database::open(path);
        if (!d) throw std::runtime_error(d.error().describe());
        return std::move(*d);
    }
    db::Database open() { return open_db(dir.path()); }

    void SetUp() override {
        // The records written below name this session.
        ASSERT_TRUE(database.execute("INSERT INTO sessions (id) VALUES ('s')"));
        // 0.5 s of a vowel, then 0.3 s of silence.
        auto pcm = test::vowel(120.0, {700, 1220, 2600}, 8000);
        pcm.resize(12800, 0.0f);
        series = AcousticFeatures::extract_with_frames(pcm).second;
    }

    // Writes the token [t0, t1] of the series; the record is what the audio loop would pass.
    void write(double t0, double t1) {
        // Only the stored times carry the 60 s offset. The window passed to the fill call stays
        // relative: shifted as well, it would lie far past the 0.8 s series and match no frame.
        db::TokenFeatureRecord rec;
        rec.session_id = "s";
        rec.t_start = 60.0 + t0;   // session time; the window is relative to the segment
        rec.t_end = 60.0 + t1;
        rec.token_text = "word";
        rec.token_prob = 0.8;
        fill_token_acoustics(rec, series, t0, t1);
        auto done = database.add_token_features(rec);
        ASSERT_TRUE(done) << done.error().describe();
    }
    std::optional<std::string> blob(std::string_view column) {
        // The result has three layers: the query may fail, it may return no row, and the column
        // may be NULL. The first two throw; NULL comes back as nullopt. The query has no WHERE
        // clause, so it relies on each test writing a single token.
        auto v = database.query_one(fmt::format("SELECT {} FROM token_features", column), {},
                                    [](const db::Statement& r) { return r.get<std::optional<db::Blob>>(0); });
        if (!v || !*v) throw std::runtime_error(fmt::format("no value for {}", column));
        return **v ? std::optional<std::string>((**v)->bytes) : std::nullopt;
    }
    // Same layering as blob(). Counts are read as double too, so one helper serves integer and
    // real columns.
    std::optional<double> real(std::string_view column) {
        auto v = database.query_one(fmt::format("SELECT {} FROM token_features", column), {},
                                    [](const db::Statement& r) { return r.get<std::optional<double>>(0); });
        if (!v || !*v) throw std::runtime_error(fmt::format("no value for {}", column));
        return **v;
    }
};

// Each stored series with its bytes per frame.
const std::pair<const char*, std::size_t> kTokenSeriesColumns[] = {
    {"f0_series", 4}, {"rms_series", 4}, {"zcr_series", 4}, {"spectral_centroid_series", 4},
    {"spectral_rolloff_series", 4}, {"spectral_flatness_series", 4}, {"formant_f1_series", 4},
    {"formant_f2_series", 4}, {"formant_f3_series", 4}, {"hnr_db_series", 4}, {"mfcc_series", 13 * 4},
    {"lpc_coefs_series", 17 * 4}, {"lpc_residual_rms_series", 4}, {"lpc_residual_flatness_series", 4},
    {"band_energies_series", 6 * 4}, {"log_mel_series", 26 * 4}, {"spectral_skewness_series", 4},
    {"spectral_kurtosis_series", 4}, {"formant_f1_bw_series", 4}, {"formant_f2_bw_series", 4},
    {"formant_f3_bw_series", 4}, {"cpp_db_series", 4}, {"h1_h2_db_series", 4}, {"h1_a3_db_series", 4},
    {"chroma_series", 12 * 4}, {"spectral_crest_series", 4}, {"naq_series", 4},
    {"spectral_contrast_series", 7 * 4}, {"formant_f1_intensity_series", 4}, {"formant_f2_intensity_series", 4},
    {"formant_f3_intensity_series", 4}, {"frame_midpoints_secs", 8},
};

TEST_F(TokenRowTest, VoicedTokenStoresEverySeriesFrameByFrame) {
    write(0.1, 0.3);
    const FrameSeriesSlice slice = series.slice_window(0.1, 0.3);
    const FrameAggregate agg = series.aggregate_over(0.1, 0.3);
    // Midpoints from 0.1025 to 0.2925 s fall inside, 20 frames in all. The lower bound keeps the
    // loops below from passing on an empty slice.
    ASSERT_GE(slice.n_frames, 19u);

    for (const auto& [column, bytes_per_frame] : kTokenSeriesColumns) {
        auto b = blob(column);
        ASSERT_TRUE(b) << column;
        // With 20 frames, a scalar column takes 80 bytes, the MFCC matrix 20 · 13 · 4 = 1040 and
        // the midpoints, stored as doubles, 160.
        EXPECT_EQ(b->size(), slice.n_frames * bytes_per_frame) << column;
    }
    EXPECT_EQ(*decode_le<double>(*blob("frame_midpoints_secs")), slice.frame_midpoints_secs);
    // Whole vectors can be compared because RMS has no gaps; in a column with gaps, NaN would
    // never equal NaN.
    EXPECT_EQ(*decode_le<float>(*blob("rms_series")), slice.rms);
    const auto f0 = *decode_le<float>(*blob("f0_series"));
    const auto mfcc = *decode_le<float>(*blob("mfcc_series"));
    const auto chroma = *decode_le<float>(*blob("chroma_series"));
    for (std::size_t p = 0; p < slice.n_frames; ++p) {
        // The check comes first because the next line dereferences the optional.
        ASSERT_TRUE(slice.f0[p]) << p;
        EXPECT_EQ(f0[p], *slice.f0[p]) << p;
        // The matrix is stored row after row, so frame p occupies cells p · 13 up to (p + 1) · 13.
        EXPECT_EQ(FloatRow(mfcc.begin() + p * 13, mfcc.begin() + (p + 1) * 13), slice.mfcc[p]) << p;
        EXPECT_EQ(FloatRow(chroma.begin() + p * 12, chroma.begin() + (p + 1) * 12), slice.chroma[p]) << p;
    }

    EXPECT_EQ(real("n_frames_aggregated"), static_cast<double>(slice.n_frames));
    // Widening a float to double is exact, so the stored value can be compared without a
    // tolerance.
    EXPECT_EQ(real("f0_mean"), static_cast<double>(agg.f0_mean));
    EXPECT_EQ(real("rms_mean"), static_cast<double>(agg.rms_mean));
    EXPECT_EQ(real("formant_f2"), static_cast<double>(agg.formant_f2));
    EXPECT_EQ(real("voice_break_count"), 0.0);
    EXPECT_EQ(real("t_start"), 60.1);
}

TEST_F(TokenRowTest, UnvoicedTokenHasNoPitchButAGapPerFrame) {
    // The vowel ends at 0.5 s, and the first frame in this window starts at 0.59 s, so no frame
    // here touches it.
    write(0.6, 0.75);
    EXPECT_EQ(real("f0_mean"), std::nullopt);
    EXPECT_EQ(real("f0_std"), std::nullopt);
    EXPECT_EQ(real("voiced_fraction"), 0.0);
    auto f0 = blob("f0_series");
    ASSERT_TRUE(f0);
    const std::uint64_t frames = series.slice_window(0.6, 0.75).n_frames;
    ASSERT_GE(frames, 14u);
    // A pitch column with no value in any frame is still stored at full length, unlike a matrix of
    // empty rows, which becomes NULL.
    ASSERT_EQ(f0->size(), frames * 4);
    for (std::size_t p = 0; p < frames; ++p) EXPECT_EQ(hex(f0->substr(p * 4, 4)), "00 00 C0 7F") << p;
}

TEST_F(TokenRowTest, WindowWithoutFramesStoresNoSeries) {
    write(0.013, 0.020);   // between the midpoints 0.0125 and 0.0225
    // The slice is empty, so even the midpoints have nothing to store.
    for (const auto& [column, bytes_per_frame] : kTokenSeriesColumns) EXPECT_EQ(blob(column), std::nullopt) << column;
    EXPECT_EQ(real("n_frames_aggregated"), 1.0);   // the nearest frame stands in for the summary
    EXPECT_EQ(real("pitch_slope_hz_per_s"), std::nullopt);
}

}  // namespace
}  // namespace qv::audio

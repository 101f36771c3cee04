// The rolling windows of the token feature rows, the per-token measures, and the rows the pass
// writes to a real SQLite file.
#include "diarization/live/token_feature_rows.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "core/uuid.h"
#include "db/db_test_support.h"
#include "db/sessions.h"
#include "live_identity_fixture.h"
#include "support/log_capture.h"

namespace qv::diarization {
namespace token_feature_rows_test {

// Stands for a measurement that could not be taken. NaN compares unequal even to itself, so
// results are checked with isnan and never with EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(MatrixWriterStateTest, Statistics) {
    {
        MatrixWriterState w;
        w.push_rate(2.0f);
        EXPECT_TRUE(std::isnan(w.rate_variance())) << "one rate";
        w.push_rate(2.0f);
        EXPECT_EQ(w.rate_variance(), 0.0f) << "two equal rates";
        // Values that are not finite must be dropped on entry. A single NaN kept in the window
        // would turn each later variance into NaN until it was pushed out.
        w.push_rate(kNaN);
        w.push_rate(std::numeric_limits<float>::infinity());
        EXPECT_EQ(w.rate_variance(), 0.0f) << "not-finite rates are ignored";
    }
    {
        // Five pushes of one speaker give an entropy of 0, which is a real result and differs from
        // the NaN returned for a single push.
        MatrixWriterState w;
        for (int i = 0; i < 5; ++i) w.push_cluster(3);
        EXPECT_EQ(w.speaker_entropy_last5(), 0.0f);
        MatrixWriterState two;
        two.push_cluster(1);
        EXPECT_TRUE(std::isnan(two.speaker_entropy_last5()));
        two.push_cluster(2);
        // Two speakers with one push each have shares of 0.5, and -2 * 0.5 * log2(0.5) = 1.0, so
        // the entropy is in bits.
        EXPECT_FLOAT_EQ(two.speaker_entropy_last5(), 1.0f);
        // The window held 1 and 2 before; five pushes of 7 drive both out, and the entropy falls
        // from 1 to 0.
        for (int i = 0; i < 5; ++i) two.push_cluster(7);
        EXPECT_EQ(two.clusters().size(), 5u);
        EXPECT_EQ(two.speaker_entropy_last5(), 0.0f) << "the sixth id pushes the oldest out";
    }
    {
        // One gap has no spread, so both mean and deviation are NaN. For 0.2 and 0.4 the mean is
        // 0.3 and the deviation 0.1, which is the population form; dividing by n - 1 would give
        // about 0.14.
        MatrixWriterState w;
        w.push_gap(0.2);
        const auto [mean, std] = w.pause_window_stats();
        EXPECT_TRUE(std::isnan(mean) && std::isnan(std));
        w.push_gap(0.4);
        const auto [m2, s2] = w.pause_window_stats();
        EXPECT_FLOAT_EQ(m2, 0.3f);
        EXPECT_NEAR(s2, 0.1f, 1e-6);
    }
}

TEST(MatrixWriterStateTest, EmphasisAndWindows) {
    MatrixWriterState w;
    // The loudness window is filled with three values first, so the zero score below can only come
    // from the F0 window, which is still one short.
    for (int i = 0; i < 3; ++i) w.push_rms(0.1f);
    w.push_f0(100.0f);
    w.push_f0(100.0f);
    EXPECT_EQ(w.emphasis_score(200.0f, 0.2f), 0.0f) << "two F0 values";
    w.push_f0(100.0f);
    EXPECT_FLOAT_EQ(w.emphasis_score(200.0f, 0.2f), 1.0f) << "twice both means";
    // Loudness is still twice its mean here, so one raised measure is not enough for a score.
    EXPECT_EQ(w.emphasis_score(50.0f, 0.2f), 0.0f) << "a fall is no emphasis";
    w.push_f0(kNaN);
    EXPECT_EQ(w.f0_values().size(), 3u);
    // The NaN was not stored, so eight more values make eleven and one 100 drops out, leaving two
    // of them and eight 200s. The next push removes another, and the front is the last 100 left.
    for (int i = 0; i < 8; ++i) w.push_f0(200.0f);
    ASSERT_EQ(w.f0_values().size(), 10u);
    EXPECT_EQ(w.f0_values().front(), 100.0f);
    w.push_f0(200.0f);
    EXPECT_EQ(w.f0_values().front(), 100.0f) << "the eleventh value pushed the oldest out";
    EXPECT_EQ(w.f0_values().size(), 10u);
}

TEST(TokenMeasures, SegmentationShares) {
    std::vector<TimedPyannoteFrame> frames;
    // Puts twelve frames, from 1.0 to 1.187 s, inside the token. Class 4 is speakers A and B
    // talking together, so both shares and the overlap ratio are 1.0, and the tie for the dominant
    // speaker goes to the lower index. Counting the frame at 2.0 would pull the overlap below 1.
    for (double t = 1.0; t <= 1.2; t += 0.017) frames.push_back({t, 4});
    frames.push_back({2.0, 1});   // outside the token
    const auto seg = token_segmentation(frames, 1.0, 1.25);
    ASSERT_TRUE(seg);
    EXPECT_EQ(seg->stats.spk_a, 1.0f);
    EXPECT_EQ(seg->stats.spk_b, 1.0f);
    EXPECT_EQ(seg->stats.spk_c, 0.0f);
    EXPECT_EQ(seg->stats.overlap_local_ratio, 1.0f);
    EXPECT_EQ(seg->stats.dom_speaker, 0);
    EXPECT_EQ(seg->classes.size(), static_cast<std::size_t>(seg->stats.frames_in_window));

    // Class 0 is silence. The measures are still returned, because there are frames in the window;
    // only the dominant speaker is left out. With no frame at all, as for 3.0 to 4.0 below, the
    // whole result is absent.
    const std::vector<TimedPyannoteFrame> silent{{1.0, 0}, {1.1, 0}, {1.2, 1}};
    const auto quiet = token_segmentation(silent, 1.0, 1.2);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->stats.dom_speaker) << "silence outweighs the speaker";
    EXPECT_FALSE(token_segmentation(silent, 3.0, 4.0));
}

TEST(TokenMeasures, RateArousalValenceAndQuestion) {
    std::vector<transcription::TokenTiming> tokens;
    // Twelve tokens counting as 4 per second means a window of 3 s. Around 1.1 it covers every
    // start from 0 to 2.2; around 0.1 it ends at 1.6 and takes the nine starts from 0 to 1.6.
    for (int i = 0; i < 12; ++i) tokens.push_back({.start = 0.2 * i, .end = 0.2 * i + 0.15});
    EXPECT_EQ(tokens_near(tokens, 1.1), 12u);
    EXPECT_EQ(tokens_near(tokens, 0.1), 9u);
    EXPECT_EQ(arousal_proxy(0.05f, 0.1f, 12), 0.0f) << "a rate of 4 per second";
    // With no tokens nearby the result is the plain ratio 0.05 / 0.1. A zero divisor yields 0 in
    // the next line instead of infinity.
    EXPECT_FLOAT_EQ(arousal_proxy(0.05f, 0.1f, 0), 0.5f);
    EXPECT_EQ(arousal_proxy(0.05f, 0.0f, 0), 0.0f);
    EXPECT_EQ(question_intonation(0.0f), 0.5f);
    EXPECT_FALSE(question_intonation(kNaN));
    // The product of two ratios: 20 / 100 = 0.2 times 1000 / 4000 = 0.25 gives 0.05. A zero or NaN
    // divisor gives 0.
    EXPECT_FLOAT_EQ(valence_proxy(20.0f, 100.0f, 1000.0f, 4000.0f), 0.05f);
    EXPECT_EQ(valence_proxy(20.0f, 0.0f, 1000.0f, 4000.0f), 0.0f);
    EXPECT_EQ(valence_proxy(20.0f, 100.0f, 1000.0f, kNaN), 0.0f);
}

// The pass over a block of twelve 0.2 s words over 2.4 s of a voiced tone.
struct FeatureRowsTest : test::LiveIdentityFixture {
    test::LogCapture logs{true};
    std::string sid = new_uuid_v4();

    void SetUp() override { ASSERT_TRUE(db::create_session(*db, sid, std::nullopt)); }

    // The lengths have to agree: 38400 samples at 16 kHz are 2.4 s, twelve words start 0.2 s
    // apart, and the horizon is 30.0 + 2.4. The decode's own tokens, ends and embeddings are left
    // empty, so a test that needs alignment must add them.
    SystemTokenBlock block() {
        SystemTokenBlock b;
        b.base_sequence = 5;
        b.window_start = 30.0;
        b.window.resize(38400);
        for (std::size_t i = 0; i < b.window.size(); ++i)
            b.window[i] = 0.3f * std::sin(2.0f * std::numbers::pi_v<float> * 150.0f * float(i) / 16000.0f);
        for (int i = 0; i < 12; ++i) {
            const double start = 30.0 + 0.2 * i;
            b.tokens.push_back({.text = " w", .start = start, .end = start + 0.18, .prob = 0.8f});
        }
        b.horizon = 32.4;
        return b;
    }
    // The expression is pasted into the query, so a test can ask for a column, a concatenation or
    // a printf. Ordering by token index makes position i in the result token i, and the sequence
    // number 5 matches the block's base sequence.
    std::vector<std::string> column(std::string_view expr) {
        return test::texts(*db, fmt::format("SELECT {} FROM token_features WHERE session_id = '{}' AND "
                                                  "segment_seq = 5 ORDER BY token_index",
                                                  expr, sid));
    }
};

TEST_F(FeatureRowsTest, OneRowPerTokenWithMissingModelsNull) {
    const auto b = block();
    // At 31.1 s the embedding is in the middle of the block. The first word starts 1.1 s before it
    // and the last 1.1 s after, so all are within reach.
    identity->embedding_history()->with([](auto& list) { list.push_back({std::vector<float>(256, 0.1f), 31.1}); });
    slots(*identity).segmentation_frames.with([](auto& frames) {
        // These frames span 31.2 to 31.38 s, which is exactly token 6. That is why the
        // segmentation columns are read at position 6 and are NULL at position 0.
        for (double t = 31.2; t <= 31.38; t += 0.017) frames.push_back({t, 4});
    });
    identity->write_token_features(sid, b, RowIdentity{2, "Speaker 2", "assigned"});

    EXPECT_EQ(column("token_index"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}));
    EXPECT_EQ(column("vad_posterior"), std::vector<std::string>(12, "NULL")) << "no voice-activity model";
    EXPECT_EQ(column("plda_whitened_dim"), std::vector<std::string>(12, "NULL")) << "no PLDA normaliser";
    EXPECT_EQ(column("wav2vec2_emb IS NULL"), std::vector<std::string>(12, "1")) << "no classification handed over";
    // The diarizer embedding reaches tokens within 2 s of its time.
    EXPECT_EQ(column("wespeaker_dim")[0], "256");
    EXPECT_EQ(column("turn_latency_secs")[0], "NULL") << "first token after start-up";
    EXPECT_NE(column("turn_latency_secs")[1], "NULL");
    // The 3 s window around token 5 holds all twelve words, and 12 / 3 = 4.0. At that rate the
    // arousal proxy is 0, as checked next.
    EXPECT_EQ(column("speaking_rate_local")[5], "4.0");
    EXPECT_EQ(column("arousal_proxy")[5], "0.0");
    EXPECT_EQ(column("pyannote_spk_a || '|' || pyannote_spk_b || '|' || pyannote_overlap_local_ratio || '|' || "
                     "pyannote_dom_speaker")[6],
              "1.0|1.0|1.0|0");
    EXPECT_EQ(column("pyannote_frames_in_window")[0], "NULL");
    EXPECT_EQ(column("speaker_entropy_last5")[0], "NULL");
    EXPECT_EQ(column("speaker_entropy_last5")[2], "0.0") << "two pushes of the same speaker";
    EXPECT_EQ(column("is_listener_feedback")[0], "0");
    EXPECT_TRUE(logs.contains("[token-matrix] seg=5 wrote=12 skipped_no_frames=0 tokens=12 fallback_next_start=12"));
}

TEST_F(FeatureRowsTest, ClassifiedEmbeddingsAndAlignedEndsAreUsed) {
    auto b = block();
    // The decoded tokens repeat the block's own, so each word finds its match. The aligned ends
    // are 0.15 s after the start instead of the word's 0.18 s, so the stored duration shows which
    // end was used.
    for (const auto& t : b.tokens) {
        b.decoded_tokens.push_back(t);
        b.aligned_ends.push_back(t.start + 0.15);
        b.aligned_embeddings.push_back(std::vector<float>(8, 0.5f));
    }
    // Classification must come before the write, because the row it returns carries the embeddings
    // over; with a hand-built identity the wav2vec2 columns stay NULL.
    const auto row = identity->classify_row(b);
    identity->write_token_features(sid, b, row);
    EXPECT_EQ(column("wav2vec2_dim"), std::vector<std::string>(12, "8"));
    EXPECT_EQ(column("printf('%.2f', t_end - t_start)")[3], "0.15");
    // Without aligned ends the same block counted twelve fallbacks; now it counts none.
    EXPECT_TRUE(logs.contains("[token-matrix] seg=5 wrote=12 skipped_no_frames=0 tokens=12 fallback_next_start=0"));
}

TEST_F(FeatureRowsTest, SwitchOffWritesNothing) {
    // Rebuilding replaces only the record. The database and the session row from SetUp stay, so
    // the empty result is due to the switch.
    make({.token_matrix = false});
    identity->write_token_features(sid, block(), RowIdentity{});
    EXPECT_TRUE(column("token_index").empty());
}

}  // namespace token_feature_rows_test
}  // namespace qv::diarization

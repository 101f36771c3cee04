/*
 * Checks the stream that turns the newest 2 s of audio into an embedding at intervals, and the
 * detector that compares neighbouring entries of that stream to find speaker changes. A test
 * passes audio and a clock value to tick, then tells advance how many samples have gone by. The
 * entries this leaves are read back directly, through range, or through detect_from_stream. The
 * fixture supplies a model, two voice recordings and a log capture afresh for each test, while the
 * streams are local to the tests.
 */
#include "diarization/streaming/change_detector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/fs.h"
#include "diarization/diar_debug.h"
#include "diarization/streaming/embedding_model.h"
#include "diarization/streaming/online_clustering.h"
#include "embedding_models.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::diarization {
namespace {

using embedding_test::load_embedding;

struct EmbeddingStreamTest : ::testing::Test {
    std::optional<EmbeddingModel> model;
    std::vector<float> voice_a, voice_b;
    test::LogCapture log{true};

    void SetUp() override {
        ASSERT_TRUE(test::generated_file_ready(test::voices_embedding_model()));
        model = load_embedding(test::voices_embedding_model());
        ASSERT_TRUE(model);
        voice_a = test::read_wav_pcm16(test::voice_a_wav());
        voice_b = test::read_wav_pcm16(test::voice_b_wav());
        // These are the furthest samples the tests reach: a(2) ends at sample 64,000 of voice A,
        // and the change test takes the first 32,000 of voice B. With shorter recordings the
        // subspans would be out of range, which is undefined.
        ASSERT_GE(voice_a.size(), 64000u);
        ASSERT_GE(voice_b.size(), 32000u);
    }

    // The start is in whole seconds at 16 kHz but the length is in samples, so a(2) covers samples
    // 32,000 to 64,000. The caller must keep the range inside the recording.
    std::span<const float> a(std::size_t from_s = 0, std::size_t samples = 32000) const {
        return std::span<const float>(voice_a).subspan(from_s * 16000, samples);
    }
};

TEST_F(EmbeddingStreamTest, TickNeedsTwoSecondsSpeechAndHalfASecondSinceTheLast) {
    EmbeddingStream stream;
    // One sample short of 2 s. A new stream needs no advance before its first tick, so the length
    // alone refuses this one.
    EXPECT_EQ(stream.tick(*model, a(0, 31999), true, 3.0), nullptr);
    EXPECT_EQ(stream.tick(*model, a(0, 32000), false, 3.0), nullptr);
    const auto* first = stream.tick(*model, a(0, 40000), true, 3.0);
    ASSERT_NE(first, nullptr);
    // An entry is stamped with the middle of its 2 s window, not its end: 3.0 - 1.0 = 2.0.
    EXPECT_DOUBLE_EQ(first->time, 2.0);
    // The newest 2 s of the buffer are embedded.
    EXPECT_EQ(first->embedding, *model->extract(a(0, 40000).last(32000)));

    stream.advance(7999);
    EXPECT_EQ(stream.tick(*model, a(), true, 3.5), nullptr);
    // The refused tick above must not reset the count: 7,999 + 1 reaches the 8,000 samples that
    // make the next tick due.
    stream.advance(1);
    ASSERT_NE(stream.tick(*model, a(), true, 3.5), nullptr);
    EXPECT_EQ(stream.entries().size(), 2u);
}

TEST_F(EmbeddingStreamTest, FailedExtractionKeepsTheLastTick) {
    auto wrong = load_embedding(test::onnx_fixture("ecapa-256.onnx"));   // takes a waveform, not filterbanks
    ASSERT_TRUE(wrong);
    EmbeddingStream stream;
    EXPECT_EQ(stream.tick(*wrong, a(), true, 3.0), nullptr);
    EXPECT_EQ(log.lines_starting("[emb-stream] extract failed: ").size(), 1u);
    EXPECT_TRUE(stream.entries().empty());
    EXPECT_NE(stream.tick(*model, a(), true, 3.0), nullptr);   // no 8,000-sample wait after a failure
}

TEST_F(EmbeddingStreamTest, RingKeepsTheNewest64) {
    EmbeddingStream stream;
    for (int i = 0; i < 65; ++i) {
        // The clock starts at 1.0 so that the entry times come out as 0.0, 1.0 and so on up to
        // 64.0. The 65th entry pushes out the one at 0.0.
        ASSERT_NE(stream.tick(*model, a(), true, 1.0 + i), nullptr);
        stream.advance(EmbeddingStream::kTickSamples);
    }
    ASSERT_EQ(stream.entries().size(), 64u);
    EXPECT_DOUBLE_EQ(stream.entries().front().time, 1.0);
    EXPECT_DOUBLE_EQ(stream.entries().back().time, 64.0);

    std::vector<double> times;
    for (const auto* e : stream.range(10.0, 12.0)) times.push_back(e->time);
    EXPECT_EQ(times, (std::vector<double>{10.0, 11.0, 12.0}));
}

TEST_F(EmbeddingStreamTest, LookBackIsInclusive) {
    EmbeddingStream stream;
    // The entries land at 9.99, 10.0 and 15.0, one just outside the lower bound and one exactly on
    // each bound of the range asked for below.
    for (double now : {10.99, 11.0, 16.0}) {
        ASSERT_NE(stream.tick(*model, a(), true, now), nullptr);
        stream.advance(EmbeddingStream::kTickSamples);
    }
    std::vector<double> times;
    for (const auto* e : stream.range(10.0, 15.0)) times.push_back(e->time);
    EXPECT_EQ(times, (std::vector<double>{10.0, 15.0}));

    std::vector<SpeakerCentroid> speakers(1);
    speakers[0].embedding = stream.entries().front().embedding;
    EXPECT_TRUE(change_detector::detect_from_stream(stream, {}, 0.72f, 15.0).empty());
    // A change is a difference between two neighbouring entries, so the entry at 15.0 alone can't
    // give one.
    EXPECT_TRUE(change_detector::detect_from_stream(stream, speakers, 0.72f, 21.0).empty());   // one entry left
    EXPECT_TRUE(change_detector::detect_from_stream(stream, speakers, 0.72f, 15.0).empty());   // same voice
}

// Two voices through the separating stand-in: A, A, B, A against speakers (A later, A first)
// labels 2, 2, 0, 1.
TEST_F(EmbeddingStreamTest, ChangePointsBetweenLabels) {
    test::TempDir dir{"change-detect"};
    // The app data directory follows the home directory, so the home must be redirected before the
    // debug log below asks for its path. Destruction runs the other way round: log, home, then
    // directory.
    test::ScopedHome home{dir.path()};
    diar_debug::ScopedLog debug_log{*app_data_dir(), "diar.jsonl"};

    EmbeddingStream stream;
    const std::span<const float> windows[] = {a(0), a(0), std::span<const float>(voice_b).first(32000), a(2)};
    double now = 11.0;
    for (auto w : windows) {
        ASSERT_NE(stream.tick(*model, w, true, now), nullptr);
        stream.advance(EmbeddingStream::kTickSamples);
        now += 1.0;
    }
    const auto& e = stream.entries();
    // Labels count speakers from 1, and 0 means that no speaker reached the threshold. The first
    // entry is identical to speakers[1] and gets 2; the last is identical to speakers[0] and gets
    // 1.
    std::vector<SpeakerCentroid> speakers(2);
    speakers[0].embedding = e[3].embedding;
    speakers[1].embedding = e[0].embedding;
    const float b_best = std::max({embedding_dot(e[2].embedding, e[0].embedding),
                                   embedding_dot(e[2].embedding, e[3].embedding), 0.0f});
    const float a_best = embedding_dot(e[3].embedding, e[3].embedding);
    // Voice B has to stay under the threshold against both speakers, or its entry would get a
    // label other than 0 and the changes expected below would differ.
    ASSERT_LT(b_best, 0.72f);

    const auto changes = change_detector::detect_from_stream(stream, speakers, 0.72f, 14.0);
    ASSERT_EQ(changes.size(), 2u);
    // A change carries the time of the later entry of its pair. The entries sit at 10, 11, 12 and
    // 13 s with labels 2, 2, 0, 1, so the first pair gives nothing and the other two give 12.0 and
    // 13.0.
    EXPECT_DOUBLE_EQ(changes[0].t, 12.0);
    EXPECT_EQ(changes[0].prev_centroid, 2);
    EXPECT_EQ(changes[0].curr_centroid, 0);
    EXPECT_FLOAT_EQ(changes[0].cosine_at, b_best);
    EXPECT_GT(changes[0].cosine_drop, 0.2f);
    EXPECT_DOUBLE_EQ(changes[1].t, 13.0);
    EXPECT_EQ(changes[1].prev_centroid, 0);
    EXPECT_EQ(changes[1].curr_centroid, 1);
    EXPECT_FLOAT_EQ(changes[1].cosine_at, a_best);
    EXPECT_EQ(changes[1].cosine_drop, 0.0f);   // the later one fits its speaker better
    EXPECT_EQ(log.lines_starting("[change-detect]"),
              (std::vector<std::string>{
                  fmt::format("[change-detect] Change at 12.0s: centroid 2 → 0, cosine {:.2f}→{:.2f} (drop={:.2f})",
                              std::max(embedding_dot(e[1].embedding, e[0].embedding),
                                       embedding_dot(e[1].embedding, e[3].embedding)),
                              b_best, changes[0].cosine_drop),
                  fmt::format("[change-detect] Change at 13.0s: centroid 0 → 1, cosine {:.2f}→{:.2f} (drop=0.00)",
                              b_best, a_best),
              }));

    // The debug log is still open here, so this also requires that records reach the file as they
    // are written and not when the log closes.
    std::ifstream in(*app_data_dir() / "diar.jsonl");
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]["event"], "change_detector.fire");
    EXPECT_EQ(records[1]["t"], 13.0);
    EXPECT_EQ(records[1]["prev_centroid"], 0);
    EXPECT_EQ(records[1]["curr_centroid"], 1);
    EXPECT_EQ(records[1]["cosine_drop"], 0.0);
    EXPECT_FLOAT_EQ(records[0]["cosine_at"].get<float>(), b_best);
    // Six of the seven fields are read by name above; the count makes an added or lost field show
    // up.
    EXPECT_EQ(records[0].size(), 7u);
}

}  // namespace
}  // namespace qv::diarization

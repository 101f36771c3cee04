/*
 * Checks how audio becomes speaker embeddings with two model classes, one window at a time or
 * densely over a recording. Generated signals test the arithmetic: window counts, midpoints,
 * length limits and scaling. Recorded voices test that dense and single extraction agree and that
 * two speakers stay apart. Several small ONNX graphs give outputs from which a test can read back
 * what the model was fed. Log lines and progress records are compared as text, so the captures
 * must exist before the calls they observe.
 */
#include "diarization/streaming/embedding_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/final_repass_progress.h"
#include "diarization/streaming/plda.h"
#include "embedding_models.h"
#include "support/log_capture.h"
#include "support/phase_recorder.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"

namespace qv::diarization {
namespace {

std::filesystem::path landed_wespeaker() { return test::test_data_dir() / "wespeaker-resnet34.onnx"; }
std::filesystem::path landed_ecapa() { return test::test_data_dir() / "ecapa-tdnn-vox.onnx"; }

using embedding_test::load_embedding;

// A quiet, slowly varying signal: speech-like enough to give every frame energy.
std::vector<float> murmur(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        // The envelope runs from 0.2 to 2.2 and never reaches zero, so the 180 Hz tone does not
        // die away. The peak stays under 0.1 * 2.2 + 0.01 = 0.23, well within the range of float
        // audio.
        s[i] = static_cast<float>(0.1 * std::sin(2 * 3.14159265 * 180 * t) * (1.2 + std::sin(2 * 3.14159265 * 3 * t)) +
                                  0.01 * std::sin(2 * 3.14159265 * 2300 * t));
    }
    return s;
}

double emb_norm(const std::vector<float>& v) {
    double sum = 0;
    // Summed in double, so rounding in the check stays far below the tolerances it is compared
    // with.
    for (float x : v) sum += double(x) * x;
    return std::sqrt(sum);
}

// Both vectors must have the same length, because the loop follows the first. An all-zero vector
// would make the result NaN.
double emb_cosine(std::span<const float> a, std::span<const float> b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return ab / std::sqrt(aa * bb);
}

TEST(EmbeddingModel, LoadsOnTheCpuAndNamesIt) {
    ASSERT_TRUE(test::generated_file_ready(landed_wespeaker()));
    test::LogCapture log(true);
    // The neural engine is asked for, yet the expected log line below names the CPU: the request
    // does not decide where the model runs here.
    auto model = EmbeddingModel::new_with_compute_units(landed_wespeaker(), ComputeUnits::CPUAndNeuralEngine, 2);
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[diarize] Loading embedding model from " + landed_wespeaker().string(),
                               "[diarize] Embedding model loaded (fixed window: 32000 samples → 200 frames, "
                               "ONNX Runtime CPU)",
                           }));

    // A missing file comes back as an error value with a fixed prefix, not as an exception. What
    // follows the prefix isn't compared.
    auto missing = EmbeddingModel::new_with_compute_units(test::test_data_dir() / "absent.onnx", ComputeUnits::All, 4);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("Load model: ")) << missing.error().message();
}

// The frame counter graph answers (1, frames, sum of bin 0) scaled to unit length.
TEST(EmbeddingModel, ExtractUsesAtMostTheFirstTwoSeconds) {
    ASSERT_TRUE(test::generated_file_ready(test::onnx_fixture("embedding-frames.onnx")));
    auto model = load_embedding(test::onnx_fixture("embedding-frames.onnx"));
    ASSERT_TRUE(model);
    struct Case {
        std::size_t samples;
        double frames;
    };
    // Frames are 400 samples long and start 160 apart, so n samples give (n - 400) / 160 + 1,
    // rounded down: 8,000 gives 48 and 32,000 gives 198. 40,000 samples would give 248, but the
    // cut at 2 s keeps it at 198.
    for (const auto& c : std::vector<Case>{{8000, 48}, {16000, 98}, {32000, 198}, {40000, 198}}) {
        SCOPED_TRACE(c.samples);
        auto e = model->extract(murmur(c.samples));
        ASSERT_TRUE(e) << e.error().message();
        // The first output is 1 before scaling, so dividing by it undoes the scaling to unit
        // length and gives the frame count back.
        EXPECT_NEAR((*e)[1] / (*e)[0], c.frames, 1e-3);
        // Each bin's mean over the window was removed before the model saw it.
        EXPECT_NEAR((*e)[2] / (*e)[0], 0.0, 1e-2);
        EXPECT_NEAR(emb_norm(*e), 1.0, 1e-6);
    }
    // One sample below the shortest accepted length of 8,000, which is half a second.
    auto short_audio = model->extract(murmur(7999));
    ASSERT_FALSE(short_audio);
    EXPECT_EQ(short_audio.error().message(), "Audio too short (7999 samples)");

    // Past 2 s nothing counts: 40000 samples embed as their first 32000.
    auto voices = load_embedding(test::voices_embedding_model());
    ASSERT_TRUE(voices);
    auto speech = test::read_wav_pcm16(test::voice_a_wav());
    ASSERT_GE(speech.size(), 40000u);
    auto longer = voices->extract(std::span<const float>(speech).first(40000));
    auto two_s = voices->extract(std::span<const float>(speech).first(32000));
    ASSERT_TRUE(longer && two_s);
    // Compared for exact equality, since both calls should feed the model the same 32,000 samples.
    EXPECT_EQ(*longer, *two_s);
}

TEST(EmbeddingModel, TinyOutputsComeBackUnscaled) {
    auto landed = load_embedding(landed_wespeaker());
    ASSERT_TRUE(landed);
    // The landed stand-in averages the frames, which the mean removal has made zero.
    auto zero = landed->extract(std::vector<float>(16000, 0.0f));
    ASSERT_TRUE(zero);
    ASSERT_EQ(zero->size(), 256u);
    // A zero vector has no direction, and dividing by its length would give NaN. It must come back
    // as zeros.
    for (float v : *zero) EXPECT_EQ(v, 0.0f);

    ASSERT_TRUE(test::generated_file_ready(test::onnx_fixture("embedding-tiny.onnx")));
    auto tiny = load_embedding(test::onnx_fixture("embedding-tiny.onnx"));
    ASSERT_TRUE(tiny);
    auto e = tiny->extract(murmur(8000));
    ASSERT_TRUE(e);
    // The values are far from unit length, yet they must come back bit for bit: an output this
    // small is not scaled up.
    for (float v : *e) EXPECT_EQ(v, 1e-10f);
}

TEST(EmbeddingModel, DenseWindowsAndTheirLimits) {
    auto model = load_embedding(test::onnx_fixture("embedding-frames.onnx"));
    ASSERT_TRUE(model);
    // Either the midpoints or the error text applies: an empty error means that the call must
    // succeed, possibly with no windows.
    struct Case {
        const char* name;
        std::size_t samples, window, stride;
        std::vector<double> midpoints;
        std::string error;
    };
    // A window counts only if it fits whole, and its midpoint is its start plus half its length.
    // 32,000 samples with windows of 16,000 and a stride of 8,000 give starts 0, 8,000 and 16,000,
    // so midpoints 0.5, 1.0 and 1.5. The largest possible stride guards against wrap-around:
    // adding 16,000 to it gives 15,999, which would look like another window that fits.
    const std::vector<Case> cases = {
        {"one window", 16000, 16000, 8000, {0.5}, ""},
        {"one short", 15999, 16000, 8000, {}, ""},
        {"half-second stride", 32000, 16000, 8000, {0.5, 1.0, 1.5}, ""},
        {"tail that does not fit", 40000, 32000, 16000, {1.0}, ""},
        {"stride past everything", 48000, 16000, std::size_t(-1), {0.5}, ""},
        {"window under the floor", 16000, 7999, 8000, {}, "extract_dense: window_samples 7999 < 8000 floor"},
        {"no stride", 16000, 16000, 0, {}, "extract_dense: stride_samples must be > 0"},
    };
    test::LogCapture quiet(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto dense = model->extract_dense_with_progress(murmur(c.samples), c.window, c.stride);
        if (!c.error.empty()) {
            ASSERT_FALSE(dense);
            EXPECT_EQ(dense.error().message(), c.error);
            // A failed result holds no windows, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(dense) << dense.error().message();
        EXPECT_EQ(dense->midpoints, c.midpoints);
        ASSERT_EQ(dense->embeddings.size(), c.midpoints.size());
        // The model sees as many frames as the window alone would give: (16,000 - 400) / 160 + 1 =
        // 98 for 1 s, and 198 for windows of 2 s.
        const double frames = c.window < 32000 ? double((c.window - 400) / 160 + 1) : 198.0;
        for (const auto& e : dense->embeddings) EXPECT_NEAR(e[1] / e[0], frames, 1e-3);
    }
}

// Windows cut from the filterbank of the whole recording embed exactly as the window alone.
TEST(EmbeddingModel, DenseSlicesMatchWholeWindowExtraction) {
    auto model = load_embedding(test::voices_embedding_model());
    ASSERT_TRUE(model);
    auto speech = test::read_wav_pcm16(test::voice_a_wav());
    ASSERT_GE(speech.size(), 80000u);
    const std::span<const float> five_s = std::span<const float>(speech).first(80000);
    test::LogCapture quiet(true);
    // The label sets the window length named in the progress lines: "2s" here, while the next test
    // passes none and gets "1s".
    auto dense = model->extract_dense_with_progress(five_s, 32000, 16000, DenseWindowLabel::two_seconds);
    ASSERT_TRUE(dense) << dense.error().message();
    ASSERT_EQ(dense->midpoints, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    for (std::size_t k = 0; k < dense->embeddings.size(); ++k) {
        // Window k starts at k seconds, matching the stride of 16,000. Exact equality also
        // requires the bin means to be removed per window; a mean over the whole 5 s would give
        // other values.
        auto alone = model->extract(five_s.subspan(k * 16000, 32000));
        ASSERT_TRUE(alone);
        EXPECT_EQ(dense->embeddings[k], *alone) << k;
    }
    EXPECT_TRUE(quiet.contains("[final-repass] progress: dense WeSpeaker 2s 4/4 midpoint=4.0s"));
}

TEST(EmbeddingModel, DenseProgressReachesTheRecordAndTheLog) {
    auto model = load_embedding(landed_wespeaker());
    ASSERT_TRUE(model);
    auto progress = std::make_shared<test::PhaseRecorder>();
    test::LogCapture log(true);
    // One minute at 1 s / 0.5 s: 119 windows.
    auto dense = audio::final_repass_progress::with_progress(
        progress, [&] { return model->extract_dense_with_progress(murmur(60 * 16000), 16000, 8000); });
    ASSERT_TRUE(dense) << dense.error().message();
    ASSERT_EQ(dense->embeddings.size(), 119u);
    EXPECT_EQ(progress->heartbeat_sequence(), 119u);
    EXPECT_EQ(progress->phase(), "dense_wespeaker_1s 119/119 midpoint=59.5s");
    EXPECT_EQ(log.lines_starting("[final-repass]"), (std::vector<std::string>{
                                                        "[final-repass] progress: dense WeSpeaker 1s 1/119 midpoint=0.5s",
                                                        "[final-repass] progress: dense WeSpeaker 1s 50/119 midpoint=25.0s",
                                                        "[final-repass] progress: dense WeSpeaker 1s 100/119 midpoint=50.0s",
                                                        "[final-repass] progress: dense WeSpeaker 1s 119/119 midpoint=59.5s",
                                                    }));
}

// Parses the call number of an "[ort-emb] call #N ..." or "[ecapa-emb] call #N ..." line.
std::set<int> profiled_calls(const std::vector<std::string>& lines) {
    // Number parsing stops at the first character after the digits. A line without '#' would be
    // parsed from its start, so callers pass lines already filtered by their "call #" prefix. A
    // set hides repeated numbers.
    std::set<int> calls;
    for (const auto& line : lines) calls.insert(std::stoi(line.substr(line.find('#') + 1)));
    return calls;
}

TEST(EmbeddingModel, ProfilesTheFirstThreeRunsAndEveryFiftieth) {
    auto model = load_embedding(landed_wespeaker());
    ASSERT_TRUE(model);
    test::LogCapture log(true);
    // The shortest accepted clip, which keeps a hundred runs quick.
    const auto audio = murmur(8000);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(model->extract(audio));
    EXPECT_EQ(model->calls(), 100u);
    const auto lines = log.lines_starting("[ort-emb] call #");
    // The first three runs and the multiples of 50 are logged, so 100 runs give five different
    // call numbers.
    EXPECT_EQ(profiled_calls(lines), (std::set<int>{1, 2, 3, 50, 100}));
    // Resident memory is read from /proc here, so every line carries it.
    for (const auto& line : lines) EXPECT_NE(line.find(" MB (Δ"), std::string::npos) << line;
}

TEST(EcapaEmbeddingModel, DenseEmbeddingsOfTwoSecondWindows) {
    ASSERT_TRUE(test::generated_file_ready(landed_ecapa()));
    test::LogCapture log(true);
    auto model = EcapaEmbeddingModel::create(landed_ecapa());
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_FALSE(log.contains("CoreML"));
    EXPECT_TRUE(log.contains("[ecapa-emb] loaded (fixed window: 32000 samples = 2.0s @ 16 kHz, dim=192)"));

    // 5 s in windows of 2 s with a stride of 1 s gives starts at 0, 1, 2 and 3 s, so four windows.
    auto dense = model->extract_dense(murmur(80000), 32000, 16000);
    ASSERT_TRUE(dense) << dense.error().message();
    EXPECT_EQ(dense->midpoints, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
    for (const auto& e : dense->embeddings) {
        ASSERT_EQ(e.size(), 192u);
        EXPECT_NEAR(emb_norm(e), 1.0, 1e-5);
    }
    // The four windows are four model runs, and the fourth falls outside the first three that are
    // logged.
    EXPECT_EQ(profiled_calls(log.lines_starting("[ecapa-emb] call #")), (std::set<int>{1, 2, 3}));
    EXPECT_TRUE(log.lines_starting("[final-repass]").empty()) << "ECAPA sends no heartbeat";

    struct Case {
        std::size_t window, stride;
        std::string error;
    };
    // The limits and their messages are the same as those of the other model class, although this
    // one has its own extract_dense.
    for (const auto& c : std::vector<Case>{{7999, 8000, "extract_dense: window_samples 7999 < 8000 floor"},
                                           {16000, 0, "extract_dense: stride_samples must be > 0"}}) {
        auto bad = model->extract_dense(murmur(32000), c.window, c.stride);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), c.error);
    }
    // Audio one sample shorter than the window is a success with no embeddings, not an error.
    // Callers have to handle an empty result.
    auto too_short = model->extract_dense(murmur(15999), 16000, 8000);
    ASSERT_TRUE(too_short);
    EXPECT_TRUE(too_short->embeddings.empty());
}

// The model loads without complaint, because the output size is checked when it runs. The mismatch
// then fails the whole dense call, and no partial list is returned.
TEST(EcapaEmbeddingModel, RefusesAnOutputOfTheWrongShape) {
    ASSERT_TRUE(test::generated_file_ready(test::onnx_fixture("ecapa-256.onnx")));
    test::LogCapture log(true);
    auto model = EcapaEmbeddingModel::create(test::onnx_fixture("ecapa-256.onnx"));
    ASSERT_TRUE(model) << model.error().message();
    auto dense = model->extract_dense(murmur(48000), 32000, 16000);
    ASSERT_FALSE(dense);
    EXPECT_EQ(dense.error().message(), "ECAPA output shape [1, 256] != [1, 192]");
}

// The voice-separating stand-in and its PLDA pair, through the program's own front end: 2 s
// windows of one voice stay together, the two voices stay apart, before and after PLDA.
TEST(EmbeddingModel, VoicesStandInKeepsTheTwoVoicesApart) {
    ASSERT_TRUE(test::generated_file_ready(test::voices_embedding_model()));
    ASSERT_TRUE(test::generated_file_ready(test::voices_plda()));
    auto model = load_embedding(test::voices_embedding_model());
    ASSERT_TRUE(model);
    test::LogCapture quiet(true);
    auto normalizer = PldaNormalizer::create(test::voices_xvec_transform(), test::voices_plda());
    ASSERT_TRUE(normalizer) << normalizer.error().message();

    // Indexed by voice, so raw[0] and plda[0] hold the windows of voice A before and after the
    // transform.
    std::vector<std::vector<float>> raw[2], plda[2];
    const std::filesystem::path wavs[2] = {test::voice_a_wav(), test::voice_b_wav()};
    for (int v = 0; v < 2; ++v) {
        const auto speech = test::read_wav_pcm16(wavs[v]);
        ASSERT_GE(speech.size(), 5u * 16000u);
        // Windows start 1 s apart and neighbours share half their audio. The 5 s asserted above
        // ensure at least four windows per voice.
        for (std::size_t start = 0; start + 32000 <= speech.size(); start += 16000) {
            auto e = model->extract(std::span<const float>(speech).subspan(start, 32000));
            ASSERT_TRUE(e);
            auto z = normalizer->transform(*e);
            ASSERT_TRUE(z);
            raw[v].push_back(*e);
            plda[v].emplace_back(z->begin(), z->end());
        }
    }
    // The two arrays decay to pointers, so the same limits are applied first to the raw embeddings
    // and then to the transformed ones.
    for (const auto* set : {raw, plda}) {
        // The extremes start at the far ends of the cosine range, so any pair can move them: same
        // ends as the lowest value within a voice, apart as the highest across voices.
        double same = 1.0, apart = -1.0;
        for (int v = 0; v < 2; ++v)
            for (const auto& a : set[v]) {
                // This also compares a window with itself, which gives about 1 and so can't hide a
                // poor pair from the minimum.
                for (const auto& b : set[v]) same = std::min(same, emb_cosine(a, b));
                for (const auto& b : set[1 - v]) apart = std::max(apart, emb_cosine(a, b));
            }
        // Limits on the worst pairs, not on averages: a single window that drifts from its own
        // voice or towards the other one fails the test.
        EXPECT_GE(same, 0.85);
        EXPECT_LE(apart, 0.5);
    }
}

}  // namespace
}  // namespace qv::diarization

// ONNX Runtime as the build links it: the real Silero VAD on espeak-ng speech, and the
// generated stand-in models giving the output shapes their callers rely on.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv {
namespace {

void ort_to_qv_log(void*, OrtLoggingLevel, const char* category, const char*, const char*,
                   const char* message) {
    qv::log("[ort] {}: {}", category ? category : "", message ? message : "");
}

// Built on first use and kept until the process ends, so it outlives the sessions, which are
// locals of the tests. Messages below warning level do not reach the callback.
Ort::Env& ort_env() {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "qv-deps-test", ort_to_qv_log, nullptr);
    return env;
}

// The options are read while the session is constructed, so the local may go out of scope on
// return.
Ort::Session ort_session(const std::filesystem::path& model) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    return Ort::Session(ort_env(), model.c_str(), options);
}

constexpr std::size_t kVadWindow = 512;   // 32 ms at 16 kHz
constexpr std::size_t kSampleRate = 16000;

// Runs Silero VAD v5 over consecutive windows of `audio`, carrying the recurrent state from
// one window to the next as a stream would. Returns one speech probability per window.
std::vector<float> vad_scores(Ort::Session& session, const std::vector<float>& audio) {
    // This describes where the caller's buffers live. The tensors made with it do not copy their
    // data.
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    // The state starts at zero, so each call scores its audio as a new stream, independent of
    // earlier calls.
    std::array<float, 2 * 1 * 128> state{};
    std::array<float, kVadWindow> window{};
    std::int64_t sr = kSampleRate;
    const std::array<std::int64_t, 2> window_shape{1, kVadWindow};
    const std::array<std::int64_t, 3> state_shape{2, 1, 128};
    const std::array<std::int64_t, 1> sr_shape{1};
    const char* in_names[] = {"input", "state", "sr"};
    const char* out_names[] = {"output", "stateN"};
    std::vector<float> scores;
    // A last piece shorter than a window is not scored: 1300 samples give windows at 0 and 512,
    // since a third would need 1536. Audio shorter than 512 samples gives no scores.
    for (std::size_t at = 0; at + kVadWindow <= audio.size(); at += kVadWindow) {
        std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), kVadWindow, window.begin());
        // The order here must match in_names, because values and names are paired by position.
        std::array<Ort::Value, 3> inputs{
            Ort::Value::CreateTensor<float>(mem, window.data(), window.size(), window_shape.data(), 2),
            Ort::Value::CreateTensor<float>(mem, state.data(), state.size(), state_shape.data(), 3),
            Ort::Value::CreateTensor<std::int64_t>(mem, &sr, 1, sr_shape.data(), 1)};
        auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 2);
        scores.push_back(out[0].GetTensorData<float>()[0]);
        const float* next = out[1].GetTensorData<float>();
        // The new state belongs to out, which is destroyed at the end of this pass, so it is
        // copied into the array that the next pass wraps.
        std::copy_n(next, state.size(), state.begin());
    }
    return scores;
}

TEST(OnnxRuntime, SileroVadSeparatesSpeechFromSilence) {
    ASSERT_TRUE(test::generated_file_ready(test::speech_wav()));
    auto speech = test::read_wav_16k_mono(test::speech_wav());
    ASSERT_TRUE(speech) << speech.error().describe();
    ASSERT_GT(speech->size(), kSampleRate);

    // One second of silence, the speech, one second of silence; window-aligned so every
    // window lies wholly in one part.
    const std::size_t lead = 31 * kVadWindow;
    // The lead is 31 windows, 15872 samples or 0.992 s, so the speech starts exactly on a window
    // boundary.
    std::vector<float> audio(lead, 0.0f);
    audio.insert(audio.end(), speech->begin(), speech->end());
    // The outer remainder turns a full window of padding into none: 100 samples over a boundary
    // add 412, and 0 over add 0 rather than 512.
    audio.resize(audio.size() + (kVadWindow - audio.size() % kVadWindow) % kVadWindow, 0.0f);
    // Taken after the padding and before the trailing silence, so it divides evenly into the index
    // of the first silent window.
    const std::size_t speech_end = audio.size();
    audio.resize(audio.size() + 31 * kVadWindow, 0.0f);

    auto session = ort_session(test::silero_vad_path());
    auto scores = vad_scores(session, audio);
    // Equality holds because the length is a multiple of the window. It also guards the direct
    // indexing of scores below.
    ASSERT_EQ(scores.size(), audio.size() / kVadWindow);

    const std::size_t first_speech = lead / kVadWindow, after_speech = speech_end / kVadWindow;
    for (std::size_t i = 0; i < first_speech; ++i) EXPECT_LT(scores[i], 0.5f) << "leading window " << i;
    // Speech has pauses between phrases; most of its windows must still score as speech.
    auto voiced = std::count_if(scores.begin() + first_speech, scores.begin() + after_speech,
                                [](float p) { return p > 0.5f; });
    // Multiplying before dividing keeps the integer share from becoming zero: for 100 windows the
    // count must exceed 60, whereas 6 / 10 alone would be 0.
    EXPECT_GT(voiced, (after_speech - first_speech) * 6 / 10);
    // The model holds on briefly after speech ends; the last half second must be silence.
    for (std::size_t i = scores.size() - 16; i < scores.size(); ++i)
        EXPECT_LT(scores[i], 0.5f) << "trailing window " << i;
}

// One row of the table. names must hold exactly one entry more than output_shapes, because output
// i is looked up as names[i + 1].
struct StandInCase {
    const char* file;
    std::vector<std::int64_t> input_shape;
    std::vector<std::string> names;   // input, then outputs in order
    std::vector<std::vector<std::int64_t>> output_shapes;
    bool log_probabilities = false;   // each row of output 0 exponentiates to a distribution
};

class OnnxStandIn : public ::testing::TestWithParam<StandInCase> {};

TEST_P(OnnxStandIn, GivesTheOutputShapesCallersRelyOn) {
    const auto& c = GetParam();
    const auto path = test::test_data_dir() / c.file;
    ASSERT_TRUE(test::generated_file_ready(path));
    auto session = ort_session(path);
    // Checked first because the loops below index the expected names and shapes by the model's own
    // output count.
    ASSERT_EQ(session.GetOutputCount(), c.output_shapes.size());

    // The 64-bit start value makes the whole product 64-bit; {1, 198, 80} gives 15840 elements.
    auto n = std::accumulate(c.input_shape.begin(), c.input_shape.end(), std::int64_t{1},
                             std::multiplies<>());
    std::vector<float> input(static_cast<std::size_t>(n));
    // A repeatable wave between -0.1 and 0.1, so the input is neither constant nor different from
    // run to run.
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    auto tensor = Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), c.input_shape.data(),
                                                  c.input_shape.size());
    Ort::AllocatorWithDefaultOptions alloc;
    ASSERT_EQ(session.GetInputCount(), 1u);
    // One side is a std::string, so this compares the text and not the pointers.
    EXPECT_EQ(session.GetInputNameAllocated(0, alloc).get(), c.names[0]);
    std::vector<const char*> out_names;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
        EXPECT_EQ(session.GetOutputNameAllocated(i, alloc).get(), c.names[i + 1]);
        // The pointer is taken from the test parameter, which outlives the run. The name the
        // session returned is freed at the end of the statement above.
        out_names.push_back(c.names[i + 1].c_str());
    }
    const char* in_names[] = {c.names[0].c_str()};
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, &tensor, 1, out_names.data(), out_names.size());
    ASSERT_EQ(out.size(), c.output_shapes.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        SCOPED_TRACE(out_names[i]);
        auto info = out[i].GetTensorTypeAndShapeInfo();
        EXPECT_EQ(info.GetShape(), c.output_shapes[i]);
        const float* v = out[i].GetTensorData<float>();
        // A NaN or infinity would pass the shape check, so the values are looked at separately.
        EXPECT_TRUE(std::all_of(v, v + info.GetElementCount(), [](float x) { return std::isfinite(x); }));
    }
    if (c.log_probabilities) {
        const auto shape = out[0].GetTensorTypeAndShapeInfo().GetShape();
        const float* v = out[0].GetTensorData<float>();
        // Rows are laid out one after another: with 7 classes, row 2 and class 3 are at index 17.
        // The exponentials of each row must add up to 1, which raw scores would not in general do.
        for (std::int64_t row = 0; row < shape[1]; ++row) {
            double total = 0;
            for (std::int64_t k = 0; k < shape[2]; ++k) total += std::exp(double{v[row * shape[2] + k]});
            ASSERT_NEAR(total, 1.0, 1e-4) << "row " << row;
        }
    }
}

// The same speaker model appears with 198 and with 48 frames and must give 256 values for both, so
// its output size may not depend on the input length.
INSTANTIATE_TEST_SUITE_P(
    Deps, OnnxStandIn,
    ::testing::Values(
        StandInCase{"segmentation-3.0.onnx", {1, 1, 160000}, {"input_values", "logits"}, {{1, 589, 7}}, true},
        StandInCase{"wespeaker-resnet34.onnx", {1, 198, 80}, {"feats", "embs"}, {{1, 256}}},
        StandInCase{"wespeaker-resnet34.onnx", {1, 48, 80}, {"feats", "embs"}, {{1, 256}}},
        StandInCase{"ecapa-tdnn-vox.onnx", {1, 32000}, {"waveform", "embedding"}, {{1, 192}}},
        StandInCase{"wav2vec2-base-960h-dual.onnx", {1, 51200}, {"input_values", "logits", "hidden_states"},
                    {{1, 159, 32}, {1, 159, 64}}}),
    [](const auto& info) {
        // Test names must be unique and may hold only letters, digits and underscores. The element
        // count separates the two rows that share a file: wespeaker_resnet34_15840 and
        // wespeaker_resnet34_3840.
        const auto& dims = info.param.input_shape;
        std::string name = info.param.file;
        name = name.substr(0, name.find(".onnx")) + "_" +
               std::to_string(std::accumulate(dims.begin(), dims.end(), std::int64_t{1}, std::multiplies<>()));
        for (auto& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

}  // namespace
}  // namespace qv

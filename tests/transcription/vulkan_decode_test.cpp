// The engine on ggml's Vulkan back end, run on Mesa's software device (llvmpipe): CI machines
// have no GPU, and this device proves the path a GPU takes (device choice, weights and decode on
// the device, results read back). ggml offers a CPU-type device only when GGML_VK_VISIBLE_DEVICES
// names it, and reads that once per process, so it is set before main. The tiny model only: the
// software device is many times slower than the CPU back end.
#include <stdlib.h>

#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "core/gpu_devices.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/test_paths.h"
#include "support/two_processors.h"
#include "support/wav.h"
#include "transcription/engine.h"

namespace qv::transcription {
namespace {

namespace fs = std::filesystem;

// llvmpipe runs one thread per processor unless told; two keep a parallel test run fair.
const bool kSoftwareDevice = (::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1) == 0 &&
                              ::setenv("LP_NUM_THREADS", "2", 1) == 0);

struct DecodedToken {
    std::string text;
    float p = 0.0f;
    std::int64_t t0 = 0;
};

// One decode without temperature fallbacks: the random weights would otherwise decode every
// window to its token limit at each temperature, minutes on the software device.
std::vector<DecodedToken> decode_on(const ContextOptions& options, const std::vector<float>& speech) {
    auto ctx = load_whisper_context(test::tiny_whisper_model().string(), options);
    EXPECT_TRUE(ctx) << ctx.error().message();
    if (!ctx) return {};
    DecodeParams params = decode_params_for(DecodeSwitches{}, std::nullopt, 2);
    params.temperature_inc = 0.0f;
    auto done = (*ctx)->full(speech, params);
    EXPECT_TRUE(done) << done.error().message();
    std::vector<DecodedToken> out;
    for (int i = 0; i < (*ctx)->n_segments(); ++i)
        for (int j = 0; j < (*ctx)->n_tokens(i); ++j) {
            const auto d = (*ctx)->token_data(i, j);
            out.push_back({std::string((*ctx)->token_text(i, j).value_or("")), d.p, d.t0});
        }
    return out;
}

TEST(VulkanSoftwareDevice, DecodesTheTinyModelAsTheCpuBackEndDoes) {
    ASSERT_TRUE(kSoftwareDevice);
    if (!fs::exists(test::tiny_whisper_model()))
        GTEST_SKIP() << "no " << test::tiny_whisper_model() << "; run scripts/make-test-data.sh";
    const auto devices = gpu_devices();
    ASSERT_EQ(devices.size(), 1u) << "no Vulkan device: Mesa's software driver (mesa-vulkan-drivers) is missing";
    EXPECT_EQ(devices[0].name, "Vulkan0");
    EXPECT_NE(devices[0].description.find("llvmpipe"), std::string::npos) << devices[0].description;

    test::TwoProcessors two;
    const auto speech = test::read_wav_pcm16(test::speech_wav());
    ASSERT_FALSE(speech.empty());
    {
        // The engine's own load chooses the device and names it.
        test::ScopedSwitches gpu(TranscriptionSwitches{});
        test::LogCapture logs(true);
        ASSERT_TRUE(TranscriptionEngine::load(test::tiny_whisper_model().string()));
        EXPECT_TRUE(logs.contains("[whisper] decoding on GPU device " + describe_gpu_device(devices[0])));
    }
    const auto a = decode_on({.use_gpu = false}, speech);
    const auto b = decode_on({.use_gpu = true, .gpu_device = devices[0].whisper_index}, speech);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());

    // The device may compute in f16 where the CPU back end keeps f32, so where the model is torn
    // between two tokens it may pick the other one; then the two picks are about equally likely.
    // Up to there both decodes are the same, with the same probabilities and times.
    auto close = [](float x, float y) { return std::abs(x - y) <= 0.05f * std::max(x, y) + 1e-6f; };
    std::size_t same = 0;
    while (same < a.size() && same < b.size() && a[same].text == b[same].text) {
        EXPECT_TRUE(close(a[same].p, b[same].p)) << "token " << same << " '" << a[same].text << "': p " << a[same].p
                                                 << " on the CPU, " << b[same].p << " on the device";
        EXPECT_NEAR(a[same].t0, b[same].t0, 20) << "token " << same;
        ++same;
    }
    if (same < a.size() && same < b.size()) {
        EXPECT_TRUE(close(a[same].p, b[same].p))
            << "first difference at token " << same << ": '" << a[same].text << "' (p " << a[same].p << ") vs '"
            << b[same].text << "' (p " << b[same].p << ")";
    } else {
        EXPECT_EQ(a.size(), b.size()) << "one decode is the other's beginning";
    }
}

}  // namespace
}  // namespace qv::transcription

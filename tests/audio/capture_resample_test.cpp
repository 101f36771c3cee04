#include "audio/capture_resample.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "audio/capture_mic.h"
#include "audio/capture_test_util.h"

namespace qv::audio {
namespace {

TEST(MicConversion, FloatSamplesAreClampedAndScaledBy32767) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float in;
        std::int16_t want;
    };
    for (auto c : {Case{1.5f, 32767}, Case{-1.5f, -32767}, Case{0.5f, 16383}, Case{-0.5f, -16383}, Case{0.0f, 0},
                   Case{nan, -32767}, Case{inf, 32767}, Case{-inf, -32767}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(f32_to_i16(c.in), c.want);
        MicChunker mic(1, 16000);
        EXPECT_EQ(mic.process_f32(std::vector<float>{c.in}), SampleChunk{c.want});
    }
}

TEST(MicConversion, StereoFramesMixToTheirMean) {
    MicChunker i16(2, 16000);
    // The integer mean truncates toward zero: (-3 + 0) / 2 is -1, not -2.
    EXPECT_EQ(i16.process_i16(std::vector<std::int16_t>{-3, 0, 100, 201, -32768, -32768}),
              (SampleChunk{-1, 150, -32768}));
    MicChunker f32(2, 16000);
    EXPECT_EQ(f32.process_f32(std::vector<float>{0.5f, 0.0f, -1.0f, 1.0f}), (SampleChunk{8191, 0}));
}

TEST(MicConversion, SixteenKilohertzPassesEverySampleUnchanged) {
    std::vector<std::int16_t> in{0, 1, -1, 32767, -32768, 1234, -4321};
    MicChunker mic(1, 16000);
    EXPECT_EQ(mic.process_i16(in), SampleChunk(in.begin(), in.end()));
    EXPECT_EQ(downsample_i16(in, 1.0), SampleChunk(in.begin(), in.end()));
}

TEST(MicConversion, FortyEightKilohertzStereoTakesEveryThirdFrame) {
    MicChunker mic(2, 48000);
    EXPECT_DOUBLE_EQ(mic.ratio(), 3.0);
    std::vector<float> frames;
    for (int i = 0; i < 480; ++i) frames.insert(frames.end(), {0.6f, 0.2f});
    auto out = mic.process_f32(frames);
    ASSERT_EQ(out.size(), 160u);
    for (auto s : out) EXPECT_EQ(s, f32_to_i16(0.4f));
}

// The position carries over: however the device cuts the stream, the output is the same.
class ResampleSplit : public ::testing::TestWithParam<int> {};

TEST_P(ResampleSplit, OutputDoesNotDependOnBufferBoundaries) {
    const double ratio = GetParam() / 16000.0;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<float> in(GetParam());   // one second
    for (auto& x : in) x = noise(rng);

    std::vector<float> whole, pieces;
    Resampler(ratio).process(in, whole);
    Resampler split(ratio);
    std::uniform_int_distribution<std::size_t> size(1, 700);
    for (std::size_t at = 0; at < in.size();) {
        std::size_t n = std::min(size(rng), in.size() - at);
        split.process(std::span(in).subspan(at, n), pieces);
        at += n;
    }
    EXPECT_EQ(pieces, whole);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleSplit, ::testing::Values(8000, 11025, 22050, 44100, 48000, 96000));

struct DriftCase {
    int rate;
    std::size_t frames_per_callback;
};

class ResampleDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(ResampleDrift, AMinuteOfInputGivesAMinuteAtSixteenKilohertz) {
    const auto [rate, frames] = GetParam();
    MicChunker mic(1, rate);
    std::vector<std::int16_t> buffer(frames, 100);
    std::size_t produced = 0;
    const std::size_t callbacks = static_cast<std::size_t>(rate) * 60 / frames;
    for (std::size_t i = 0; i < callbacks; ++i) produced += mic.process_i16(buffer).size();
    // At most one sample still waits for the next buffer; 44.1 kHz in 10 ms buffers used to
    // come out 0.6 % long when every buffer started again at position 0.
    const double input_s = static_cast<double>(callbacks * frames) / rate;
    EXPECT_NEAR(static_cast<double>(produced), input_s * 16000, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleDrift, ::testing::Values(
    DriftCase{44100, 441}, DriftCase{44100, 512}, DriftCase{48000, 480}, DriftCase{48000, 1024},
    DriftCase{8000, 80}, DriftCase{22050, 256}));

struct ToneCase {
    int rate;
    double freq;
    double want_amplitude;   // relative to the input's
    double tolerance;
};

class ResampleTone : public ::testing::TestWithParam<ToneCase> {};

// In-band tones keep their pitch and level (an 8 kHz device is no longer played at double
// speed); tones above 8 kHz are removed instead of folding back into the band.
TEST_P(ResampleTone, KeepsTheBandAndRemovesWhatWouldFoldBack) {
    const auto c = GetParam();
    auto in = test::tone(c.freq, c.rate, static_cast<std::size_t>(c.rate), 0.5);
    std::vector<float> out;
    Resampler r(c.rate / 16000.0);
    for (std::size_t at = 0; at < in.size(); at += 441) r.process(std::span(in).subspan(at, std::min<std::size_t>(441, in.size() - at)), out);
    ASSERT_NEAR(static_cast<double>(out.size()), 16000.0, 1.0);
    // Skip the first 10 ms, where the filter settles.
    std::span<const float> settled(out.data() + 160, out.size() - 160);
    if (c.want_amplitude > 0) {
        EXPECT_NEAR(test::dominant_frequency(settled, 16000.0, 100, 7900, 10), c.freq, 10.0);
        EXPECT_NEAR(test::tone_amplitude(settled, c.freq, 16000.0) / 0.5, c.want_amplitude, c.tolerance);
    } else {
        EXPECT_LT(test::rms(settled) / (0.5 / std::sqrt(2.0)), c.tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, ResampleTone, ::testing::Values(
    ToneCase{48000, 1000, 1.0, 0.02}, ToneCase{44100, 440, 1.0, 0.02}, ToneCase{44100, 3000, 1.0, 0.03},
    ToneCase{8000, 1000, 1.0, 0.05}, ToneCase{11025, 440, 1.0, 0.05},
    ToneCase{48000, 11000, 0, 0.01}, ToneCase{44100, 12000, 0, 0.01}, ToneCase{96000, 20000, 0, 0.01}));

TEST(Resample, OneShotFormsConvertAWholeBuffer) {
    std::vector<float> in(4800, 0.25f);
    auto out = downsample_f32_to_i16(in, 3.0);
    ASSERT_EQ(out.size(), 1600u);
    EXPECT_EQ(out.front(), f32_to_i16(0.25f));
    EXPECT_EQ(out.back(), f32_to_i16(0.25f));
    std::vector<std::int16_t> eight(800, -1000);
    EXPECT_EQ(downsample_i16(eight, 0.5), SampleChunk(1599, -1000));
}

}  // namespace
}  // namespace qv::audio

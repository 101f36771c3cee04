#include "loopgrab/pcm_convert.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

std::vector<std::int16_t> convert(const std::vector<float>& in, std::size_t extra_bytes = 0) {
    std::vector<unsigned char> bytes(in.size() * 4 + extra_bytes, 0xAB);
    std::memcpy(bytes.data(), in.data(), in.size() * 4);
    std::string out;
    loopgrab::append_f32_as_s16le(bytes.data(), bytes.size(), out);
    EXPECT_EQ(out.size() % 2, 0u);
    std::vector<std::int16_t> s(out.size() / 2);
    std::memcpy(s.data(), out.data(), out.size());
    return s;
}

TEST(LoopgrabConvert, FloatsBecomeSixteenBitWithFullScale32767) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(convert({1.0f, 0.5f, 0.0f, -0.5f, -1.0f, 2.0f, inf, -3.0f, -inf, nan}),
              (std::vector<std::int16_t>{32767, 16383, 0, -16383, -32767, 32767, 32767, -32767, -32767, 32767}));
}

TEST(LoopgrabConvert, TrailingBytesOfAnIncompleteFloatAreDropped) {
    // 1026 bytes: 256 floats and 2 bytes over.
    EXPECT_EQ(convert(std::vector<float>(256, 0.25f), 2).size(), 256u);
}

TEST(LoopgrabConvert, FormatLineShowsTheRateWithAFraction) {
    EXPECT_EQ(loopgrab::format_line({.sample_rate = 16000.0, .channels = 1, .bits_per_channel = 32, .is_float = true,
                                     .non_interleaved = false, .bytes_per_frame = 4}),
              "[sys-helper] pa_sample_spec sampleRate=16000.0 channels=1 bitsPerChannel=32 float=true nonInterleaved=false "
              "bytesPerFrame=4\n");
    EXPECT_EQ(loopgrab::shortest_with_fraction(44100.5), "44100.5");
}

}  // namespace

/*
 * Checks the log mel features of 16 kHz samples, first on inputs whose answer is known beforehand
 * (silence, a constant, a pure tone) and then against features stored by numpy. `frame` fills the
 * kBins values of one window, while `frames` fills a flat vector for a run of windows whose number
 * comes from `frame_count`. One extractor is reused for several calls, so a frame must not depend
 * on the one computed before it.
 */
#include "diarization/streaming/speaker_fbank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "diarization/streaming/npz.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::diarization {
namespace {

using Frame = std::array<float, SpeakerFbank::kBins>;

Frame one_frame(SpeakerFbank& fb, const std::vector<float>& samples, std::size_t end, std::size_t start = 0) {
    Frame out{};
    fb.frame(samples, end, start, out);
    return out;
}

TEST(SpeakerFbank, SilenceAndConstantsGiveTheFloor) {
    SpeakerFbank fb;
    const auto silence = one_frame(fb, std::vector<float>(400, 0.0f), 400);
    for (float v : silence) EXPECT_FLOAT_EQ(v, -15.942385f);
    // The DC offset is removed before anything else, so a constant is silence.
    EXPECT_EQ(one_frame(fb, std::vector<float>(400, 0.5f), 400), silence);
}

// Mel value of a frequency, and back: the scale the filters are spaced on.
double fbank_hz_of_mel(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

TEST(SpeakerFbank, ToneLandsInTheFilterCentredNearestIt) {
    std::vector<float> tone(400);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 16000.0));
    std::size_t nearest = 0;
    for (std::size_t j = 0; j < SpeakerFbank::kBins; ++j) {
        const double centre = fbank_hz_of_mel((static_cast<double>(j) + 1.0) * 34.670238 + 31.748642);
        const double best = fbank_hz_of_mel((static_cast<double>(nearest) + 1.0) * 34.670238 + 31.748642);
        // For 1000 Hz bin 27 wins: 28 * 34.670238 + 31.748642 is about 1002.5 mel, or 1004 Hz,
        // while bin 26 is centred near 952 Hz.
        if (std::abs(centre - 1000.0) < std::abs(best - 1000.0)) nearest = j;
    }
    SpeakerFbank fb;
    const auto out = one_frame(fb, tone, tone.size());
    EXPECT_EQ(static_cast<std::size_t>(std::max_element(out.begin(), out.end()) - out.begin()), nearest);
}

TEST(SpeakerFbank, MatchesTheNumpyReference) {
    ASSERT_TRUE(test::generated_file_ready(test::npz_fixture("fbank-reference.npz")));
    auto npz = NpzReader::open(test::npz_fixture("fbank-reference.npz"));
    ASSERT_TRUE(npz) << npz.error().message();
    auto samples = npz->read_f32_1d("samples");
    auto want = npz->read_f32_2d("features");
    ASSERT_TRUE(samples && want);
    const std::size_t count = SpeakerFbank::frame_count(samples->size());
    ASSERT_EQ(count, want->rows);

    SpeakerFbank fb;
    std::vector<float> got;
    fb.frames(*samples, samples->size(), count, got);
    ASSERT_EQ(got.size(), want->values.size());
    double worst = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::abs(got[i] - want->values[i])));
    // Single precision against numpy's doubles, on log energies of about 5 to 30.
    EXPECT_LT(worst, 2e-3);
}

TEST(SpeakerFbank, SamplesAtOrAfterTheEndCountAsZero) {
    std::vector<float> samples(800);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.1f * static_cast<float>(std::sin(0.05 * double(i)));
    std::vector<float> cut(samples.begin(), samples.begin() + 500);
    cut.resize(800, 0.0f);
    SpeakerFbank fb;
    // The first call has non-zero samples from 500 on, behind its end, and the second has real
    // zeros there, so reading past the end would make the frames differ.
    EXPECT_EQ(one_frame(fb, samples, 500, 300), one_frame(fb, cut, 800, 300));
}

}  // namespace
}  // namespace qv::diarization

/*
 * Turns raw samples into log-mel features, one frame at a time. The constructor builds the FFT
 * plan, the window, the filter weights and the range of bins where each filter is non-zero; after
 * that, frames read these tables and overwrite the shared scratch buffers. Within a frame the
 * order matters, as the mean, the pre-emphasis and the window each work in place on the previous
 * result.
 */
#include "diarization/streaming/speaker_fbank.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv::diarization {
namespace {

// The power of two above a 400-sample frame, which is zero-padded to it; the embedding model is
// given its features in this form.
constexpr std::size_t kFftLen = 512;
constexpr std::size_t kFftBins = kFftLen / 2 + 1;
// The float epsilon: keeps the log of a silent band finite.
constexpr float kEnergyFloor = 1.1920929e-7f;
// Mel filter edges: 20 Hz is 31.748642 mel, and 82 edges span it to 8 kHz evenly.
constexpr float kMelLow = 31.748642f;
// The 82 edges make 81 steps, (2840.02 - 31.75) / 81. Filter j uses edges j, j + 1 and j + 2, so
// neighbouring filters overlap by half.
constexpr float kMelStep = 34.670238f;

std::vector<float> fbank_povey_window() {
    std::vector<float> w(SpeakerFbank::kFrameLen);
    // Dividing by 399 rather than 400 makes the window symmetric, with both ends at about zero.
    const float denom = static_cast<float>(SpeakerFbank::kFrameLen - 1);
    for (std::size_t i = 0; i < w.size(); ++i) {
        const float hann = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / denom);
        w[i] = std::pow(hann, 0.85f);
    }
    return w;
}

std::vector<float> fbank_mel_weights() {
    std::vector<float> weights(SpeakerFbank::kBins * kFftBins, 0.0f);
    // The Nyquist bin (256) keeps weight 0 in every filter.
    std::array<float, kFftBins - 1> mel{};
    for (std::size_t k = 0; k < mel.size(); ++k)
        mel[k] = 1127.0f * std::log(1.0f + static_cast<float>(k) * 31.25f / 700.0f);
    for (std::size_t j = 0; j < SpeakerFbank::kBins; ++j) {
        const float left = static_cast<float>(j) * kMelStep + kMelLow;
        const float centre = static_cast<float>(j + 1) * kMelStep + kMelLow;
        const float right = static_cast<float>(j + 2) * kMelStep + kMelLow;
        for (std::size_t k = 0; k < mel.size(); ++k) {
            // The lower of the two slopes is the triangle, straight in mel rather than in Hz;
            // outside the edges it is negative and clamps to 0. For filter 0, bin 1 (31.25 Hz,
            // 49.22 mel) gets about 0.50 and bin 2 about 0.14.
            const float up = (mel[k] - left) / (centre - left);
            const float down = (right - mel[k]) / (right - centre);
            weights[j * kFftBins + k] = std::max(0.0f, std::min(up, down));
        }
    }
    return weights;
}

}  // namespace

void SpeakerFbank::PlanFree::operator()(kiss_fftr_state* p) const { kiss_fftr_free(p); }

SpeakerFbank::SpeakerFbank()
    : plan_(kiss_fftr_alloc(static_cast<int>(kFftLen), 0, nullptr, nullptr)),
      window_(fbank_povey_window()),
      mel_(fbank_mel_weights()),
      input_(kFftLen, 0.0f),
      spectrum_(2 * kFftBins, 0.0f),
      power_(kFftBins, 0.0f) {
    // Spans are half-open: filter 0 has weight in bins 1 and 2 and stores {1, 3}. A row of zeros
    // would give an empty span, and so the log floor.
    for (std::size_t j = 0; j < kBins; ++j) {
        const float* row = mel_.data() + j * kFftBins;
        std::size_t first = 0;
        while (first < kFftBins && row[first] == 0.0f) ++first;
        std::size_t last = kFftBins;
        while (last > first && row[last - 1] == 0.0f) --last;
        mel_span_.push_back({first, last});
    }
}

SpeakerFbank::~SpeakerFbank() = default;
// A moved-from object has a null plan_, so its frame() writes the floor and returns before
// touching the emptied buffers.
SpeakerFbank::SpeakerFbank(SpeakerFbank&&) noexcept = default;
SpeakerFbank& SpeakerFbank::operator=(SpeakerFbank&&) noexcept = default;

void SpeakerFbank::frame(std::span<const float> samples, std::size_t end, std::size_t start,
                         std::span<float, kBins> out) {
    if (!plan_) {
        std::fill(out.begin(), out.end(), kLogFloor);
        return;
    }
    float* x = input_.data();
    const std::size_t stop = std::min(end, samples.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < kFrameLen; ++i) {
        // Missing samples become zero before the mean is taken, so they count towards it: 200
        // samples averaging 100 and 200 missing ones give a mean of 50, and the padding turns into
        // -50.
        x[i] = start + i < stop ? samples[start + i] * 32768.0f : 0.0f;
        sum += x[i];
    }
    const float mean = sum / static_cast<float>(kFrameLen);
    for (std::size_t i = 0; i < kFrameLen; ++i) x[i] -= mean;
    // From the last sample down, so each step still sees its unfiltered predecessor.
    for (std::size_t i = kFrameLen - 1; i > 0; --i) x[i] -= 0.97f * x[i - 1];
    // The first sample has no predecessor and uses itself, keeping 0.03 of its value. This comes
    // last because the step for x[1] needs the original x[0].
    x[0] -= 0.97f * x[0];
    for (std::size_t i = 0; i < kFrameLen; ++i) x[i] *= window_[i];
    std::fill(input_.begin() + kFrameLen, input_.end(), 0.0f);

    kiss_fftr(plan_.get(), input_.data(), reinterpret_cast<kiss_fft_cpx*>(spectrum_.data()));
    for (std::size_t k = 0; k < kFftBins; ++k)
        power_[k] = spectrum_[2 * k] * spectrum_[2 * k] + spectrum_[2 * k + 1] * spectrum_[2 * k + 1];
    for (std::size_t j = 0; j < kBins; ++j) {
        const float* row = mel_.data() + j * kFftBins;
        float e = 0.0f;
        for (std::size_t k = mel_span_[j][0]; k < mel_span_[j][1]; ++k) e += row[k] * power_[k];
        out[j] = std::log(std::max(e, kEnergyFloor));
    }
}

void SpeakerFbank::frames(std::span<const float> samples, std::size_t end, std::size_t count, std::vector<float>& out) {
    // New frames go after what out already holds, so samples must not view out's own storage,
    // which the resize may move. A count above frame_count() is allowed: with 720 samples, frame 3
    // starts at 480 and its last 160 samples are zero.
    const std::size_t base = out.size();
    out.resize(base + count * kBins);
    for (std::size_t k = 0; k < count; ++k)
        frame(samples, end, k * kFrameShift, std::span<float, kBins>(out.data() + base + k * kBins, kBins));
}

}  // namespace qv::diarization

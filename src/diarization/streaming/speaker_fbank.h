// The speaker-embedding front end: 80 log-mel energies per 25 ms frame (400 samples at 16 kHz),
// computed the way the embedding models were trained, so their input matches:
//   samples x 32768 -> DC removed -> pre-emphasis 0.97 -> Povey window (Hann^0.85)
//   -> 512-point power spectrum -> 80 triangular mel filters, 20 Hz to 8 kHz
//   -> ln(max(energy, 2^-23))
// No dither, no energy coefficient. Single precision throughout.
//
// Owner: one user at a time (the FFT buffers are reused by every frame); make one per thread.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

struct kiss_fftr_state;

namespace qv::diarization {

class SpeakerFbank {
public:
    static constexpr std::size_t kBins = 80;
    static constexpr std::size_t kFrameLen = 400;
    static constexpr std::size_t kFrameShift = 160;
    // ln(2^-23): every bin of a silent frame.
    static constexpr float kLogFloor = -15.942385f;

    SpeakerFbank();
    ~SpeakerFbank();
    SpeakerFbank(SpeakerFbank&&) noexcept;
    SpeakerFbank& operator=(SpeakerFbank&&) noexcept;

    // One frame from samples[start, start + 400); positions at or after `end` count as zero.
    void frame(std::span<const float> samples, std::size_t end, std::size_t start, std::span<float, kBins> out);
    // `count` frames, frame k starting at sample 160 k, appended to `out` frame-major.
    void frames(std::span<const float> samples, std::size_t end, std::size_t count, std::vector<float>& out);

    // Frames that fit whole in n samples: (n - 400) / 160 + 1, 0 below 400.
    static std::size_t frame_count(std::size_t n) { return n < kFrameLen ? 0 : (n - kFrameLen) / kFrameShift + 1; }

private:
    struct PlanFree {
        void operator()(kiss_fftr_state* p) const;
    };
    std::unique_ptr<kiss_fftr_state, PlanFree> plan_;
    std::vector<float> window_;
    std::vector<float> mel_;   // 80 rows of 257 weights
    // The bins each filter covers, so a frame sums only its non-zero weights.
    std::vector<std::array<std::size_t, 2>> mel_span_;
    std::vector<float> input_;
    std::vector<float> spectrum_;   // 257 complex values, interleaved
    std::vector<float> power_;
};

}  // namespace qv::diarization

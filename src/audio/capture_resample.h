// Rate conversion of a capture stream to 16 kHz.
//
// Output sample m lies at input position m·r (r = input rate ÷ 16000), read by linear
// interpolation from the input after a windowed-sinc low-pass at 0.45 of the output rate when
// r > 1, so speech above 8 kHz does not fold back into the band. The position is carried from
// one buffer to the next: however a stream is cut into buffers, the output is the same (bit
// for bit) and there are 16000 output samples per second of input, so a lane never drifts
// against the other. Rates at or below 16 kHz are interpolated up, never passed through: a
// stream at 8 kHz must not play at double speed. r = 1 passes samples through untouched.
//
// The filter is causal: its delay is (taps - 1) / 2 input samples (1 ms at 48 kHz). The stream
// is primed with its first sample, so a steady level comes through from the first output.
// Thread rule: one Resampler per stream, used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/capture_chunk.h"

namespace qv::audio {

class Resampler {
public:
    // `ratio`: input rate ÷ output rate; must be positive.
    explicit Resampler(double ratio);

    // Appends the output for the next piece of the input stream to `out`.
    void process(std::span<const float> in, std::vector<float>& out);
    double ratio() const { return ratio_; }
    std::size_t taps() const { return taps_.size(); }

private:
    float filtered(std::size_t j) const;

    double ratio_;
    std::vector<float> taps_;
    std::vector<float> hist_;   // the input from (next_ - taps + 1) on
    std::int64_t next_ = 0;     // index in hist_ of the next output's whole position
    double frac_ = 0.0;         // its fractional part
    bool primed_ = false;
};

// Float to 16-bit: clamped to [-1, 1] (NaN counts as -1), times 32767, truncated toward zero.
std::int16_t f32_to_i16(float x);
// A float sample limited to [-1, 1], NaN as -1: the form the filter may see.
float clamp_unit(float x);
// 16-bit scale (±32768) back to a sample, rounded and limited.
std::int16_t round_to_i16(float x);

// One buffer as a stream of its own (a fresh Resampler): for one-off conversions.
SampleChunk downsample_i16(std::span<const std::int16_t> samples, double ratio);
SampleChunk downsample_f32_to_i16(std::span<const float> samples, double ratio);

}  // namespace qv::audio

// Reads the spoken test audio the test set-up makes (16-bit PCM WAV) as float samples
// (sample / 32768), for tests and benchmarks of audio analysis.
#pragma once

#include <filesystem>
#include <vector>

#include "core/error.h"

namespace qv::test {

struct WavAudio {
    int sample_rate = 0;
    int channels = 0;
    std::vector<float> samples;   // interleaved when channels > 1
};

// Handles the plain RIFF/WAVE layout with a 16-bit PCM "fmt " chunk; other chunks are skipped.
Result<WavAudio> read_wav_pcm16(const std::filesystem::path& path);

}  // namespace qv::test

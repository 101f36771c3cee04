// Readers for the 16-bit PCM WAV files the test set-up writes (espeak-ng speech through sox).
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::test {

// Samples in [-1, 1) of a canonical RIFF/WAVE file holding 16-bit PCM, mono, 16 kHz. Other
// formats fail: the tests want exactly what the generator writes.
Result<std::vector<float>> read_wav_16k_mono(const std::filesystem::path& file);

// The same samples, or an empty vector when the file cannot be read, for callers that check
// emptiness themselves.
std::vector<float> read_wav_pcm16(const std::filesystem::path& path);

// Writes samples in [-1, 1] as such a file (clamped, rounded to 16 bits), so that audio read as
// 16-bit PCM comes back sample for sample.
Status write_wav_16k_mono(const std::filesystem::path& file, std::span<const float> samples);

// `source`'s speech looped to `seconds`, written as `dir / name`; returns that path.
std::filesystem::path looped_wav(const std::filesystem::path& source, double seconds, const std::filesystem::path& dir,
                                 const std::string& name);

}  // namespace qv::test

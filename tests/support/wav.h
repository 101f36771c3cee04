// Reads the 16-bit PCM "data" chunk of a WAV file as floats (s / 32768), for feeding test speech
// to decoders. Mono is assumed; an unreadable or malformed file gives an empty vector.
#pragma once

#include <filesystem>
#include <vector>

namespace qv::test {

std::vector<float> read_wav_pcm16(const std::filesystem::path& path);

}  // namespace qv::test

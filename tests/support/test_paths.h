// Where the test set-up put things: generated models (in the build folder), the native
// prefix of scripts/deps.sh, and the source tree.
#pragma once

#include <filesystem>

namespace qv::test {

std::filesystem::path test_data_dir();        // generated models and audio
std::filesystem::path llama_server_path();
std::filesystem::path silero_vad_path();
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// Generated files by name; they exist once `make test-data` ran.
inline std::filesystem::path tiny_whisper_model() { return test_data_dir() / "ggml-tiny-random.bin"; }
inline std::filesystem::path tiny_gguf_model() { return test_data_dir() / "tiny-random.gguf"; }
// The same with a head size the q8_0 KV cache accepts, as the engine starts the server.
inline std::filesystem::path tiny_gguf_model_hd32() { return test_data_dir() / "tiny-random-hd32.gguf"; }
inline std::filesystem::path speech_wav() { return test_data_dir() / "speech-16k.wav"; }
// Small ONNX graphs with scripted outputs (tests/support/make_onnx_fixtures.py, made by the build).
inline std::filesystem::path onnx_fixture(const char* name) { return test_data_dir() / "onnx-fixtures" / name; }

}  // namespace qv::test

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
// The same with a training context of 8192 tokens, for requests that need the whole 8K slot.
inline std::filesystem::path tiny_gguf_model_hd32_8k() { return test_data_dir() / "tiny-random-hd32-8k.gguf"; }
// The same whose replies end after some tens of tokens: for tests of what a reply does, not of
// a reply that runs to its token limit.
inline std::filesystem::path tiny_gguf_model_hd32_8k_ends() { return test_data_dir() / "tiny-random-hd32-8k-ends.gguf"; }
inline std::filesystem::path speech_wav() { return test_data_dir() / "speech-16k.wav"; }
// Small ONNX graphs with scripted outputs (tests/support/make_onnx_fixtures.py, made by the build).
inline std::filesystem::path onnx_fixture(const char* name) { return test_data_dir() / "onnx-fixtures" / name; }
// NumPy archives, whole and damaged, and the filterbank reference (tests/support/make_npz_fixtures.py,
// made by the build).
inline std::filesystem::path npz_fixture(const char* name) { return test_data_dir() / "npz-fixtures" / name; }
// Two synthetic speakers (different pitch and formants), an embedding stand-in that tells them
// apart ([1, frames, 80] -> [1, 256]) and a PLDA pair sized for it (256 -> 128) that keeps them
// apart: same voice at cosine >= 0.85, the two voices at <= 0.5 (checked when they are made).
inline std::filesystem::path voice_a_wav() { return test_data_dir() / "voice-a-16k.wav"; }
inline std::filesystem::path voice_b_wav() { return test_data_dir() / "voice-b-16k.wav"; }
inline std::filesystem::path voices_embedding_model() { return test_data_dir() / "wespeaker-voices.onnx"; }
inline std::filesystem::path voices_xvec_transform() { return test_data_dir() / "xvec_transform.npz"; }
inline std::filesystem::path voices_plda() { return test_data_dir() / "plda.npz"; }
// A segmentation stand-in with the real geometry ([1, 1, 160000] -> [1, 589, 7]) whose frames are
// class 1 (one speaker) where their energy reaches a threshold and class 0 elsewhere.
inline std::filesystem::path segmentation_energy_model() { return test_data_dir() / "segmentation-energy.onnx"; }
// About two minutes of the two voices taking turns (3-6 s each, pauses from 1.6 s) and its
// truth (start, end, speaker, text per line; support/diarization_score.h reads it).
inline std::filesystem::path conversation_wav() { return test_data_dir() / "conversation-16k.wav"; }
inline std::filesystem::path conversation_truth() { return test_data_dir() / "conversation-truth.tsv"; }

}  // namespace qv::test

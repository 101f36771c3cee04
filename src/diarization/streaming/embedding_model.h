// The two speaker-embedding models: a stretch of 16 kHz mono audio in, a unit-length vector that
// characterises the voice out.
//
//   EmbeddingModel    a WeSpeaker-family ONNX model fed 80 log-mel frames ([1, frames, 80],
//                     our own front end, speaker_fbank.h) -> [1, D]; at most 2 s per embedding.
//   EcapaEmbeddingModel  an ECAPA-TDNN ONNX model fed the waveform ([1, 32000]) -> [1, 192].
//
// Both pass their tensor as the model's first input and read its first output, by position.
// Dense extraction slides a window over a recording: (embeddings, window midpoints in s).
// The final re-pass runs 16000/8000 and 32000/16000 samples; EmbeddingModel computes the
// filterbank of the whole recording once and slices it per window.
//
// The first three runs and every fiftieth log their time and resident memory.
//
// Owner: one thread at a time (the working buffers and the call counter change on every run);
// each thread that needs a model loads its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"

namespace qv::diarization {

// The accelerator choice the callers name. ONNX Runtime's CPU provider runs every model here, so
// there is nothing to choose; the load lines name that provider.
enum class ComputeUnits { All = 0, CPUAndNeuralEngine = 1, CPUAndGPU = 2, CPUOnly = 3 };

struct DenseEmbeddings {
    std::vector<std::vector<float>> embeddings;
    std::vector<double> midpoints;    // seconds from the start of the samples, one per embedding
};

// Which window the progress lines of a dense pass name ("dense_wespeaker_1s ..." or "..._2s").
enum class DenseWindowLabel { one_second, two_seconds };

// Resident memory of this process in whole MB; nullopt when it cannot be read.
std::optional<std::uint64_t> read_rss_mb();

class EmbeddingModel {
public:
    static constexpr std::size_t kWindowSamples = 32000;
    static constexpr std::size_t kWindowFrames = 198;
    static constexpr std::size_t kMinSamples = 8000;

    // The diarizer and the live probe pass CPUAndNeuralEngine with 2 threads, the final
    // re-pass All with 4. Fails with "Session builder: {}", "Intra threads: {}", "Opt level: {}"
    // or "Load model: {}".
    static Result<EmbeddingModel> new_with_compute_units(const std::filesystem::path& model_path,
                                                         ComputeUnits compute_units, int intra_threads);
    EmbeddingModel(EmbeddingModel&&) noexcept;
    EmbeddingModel& operator=(EmbeddingModel&&) noexcept;
    ~EmbeddingModel();

    // The embedding of the first 2 s of `samples`; "Audio too short ({} samples)" under 0.5 s.
    Result<std::vector<float>> extract(std::span<const float> samples);

    // One embedding per window of `window_samples`, every `stride_samples`, while the window fits;
    // each window heartbeats the calling thread's final re-pass progress record.
    Result<DenseEmbeddings> extract_dense_with_progress(std::span<const float> samples, std::size_t window_samples,
                                                        std::size_t stride_samples,
                                                        DenseWindowLabel label = DenseWindowLabel::one_second);

    // The embedding of `frames` filterbank frames (frame-major, 80 values each); each bin's mean
    // over the frames is removed first, in place.
    Result<std::vector<float>> embed_from_window_fbank(std::span<float> features, std::size_t frames);

    std::uint64_t calls() const;

private:
    struct Impl;
    explicit EmbeddingModel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class EcapaEmbeddingModel {
public:
    static constexpr std::size_t kWindowSamples = 32000;
    static constexpr std::size_t kDim = 192;

    // Fails like EmbeddingModel's loader, with "Load ECAPA model: {}" for the file.
    static Result<EcapaEmbeddingModel> create(const std::filesystem::path& model_path);
    EcapaEmbeddingModel(EcapaEmbeddingModel&&) noexcept;
    EcapaEmbeddingModel& operator=(EcapaEmbeddingModel&&) noexcept;
    ~EcapaEmbeddingModel();

    // Windows longer than 2 s are cut to their first 2 s, shorter ones padded with silence.
    // A model whose output is not [1, 192] fails with "ECAPA output shape [..] != [1, 192]".
    Result<DenseEmbeddings> extract_dense(std::span<const float> samples, std::size_t window_samples,
                                          std::size_t stride_samples);

    std::uint64_t calls() const;

private:
    struct Impl;
    explicit EcapaEmbeddingModel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::diarization

/*
 * Turns 16 kHz audio into voice embeddings with two ONNX models that share one loader, one run
 * function and one scaling step. EmbeddingModel computes filterbank frames, removes each bin's
 * mean and runs the model on them; EcapaEmbeddingModel copies the waveform into a fixed buffer and
 * runs on that. The dense passes slide a window over a recording and stop at the first window that
 * fails. Scratch buffers and call counters live in each model's Impl and change on every run, so
 * one model must not be used by two threads at once.
 */
#include "diarization/streaming/embedding_model.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/final_repass_progress.h"
#include "audio/onnx_session.h"
#include "core/log.h"
#include "core/memory_usage.h"
#include "diarization/streaming/speaker_fbank.h"

namespace qv::diarization {

// One session with its first input and output names, run on the CPU provider.
// Outside the anonymous namespace: the model classes' Impl structs hold one.
struct EmbSession {
    // Empty until emb_load_session moves the loaded session in.
    Ort::Session session{nullptr};
    // Kept as strings because the buffers ONNX Runtime hands out for the names are freed as soon
    // as they have been copied; emb_run needs the names on every call.
    std::string input_name;
    std::string output_name;
    Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

namespace {

using EmbClock = std::chrono::steady_clock;

constexpr std::size_t kBins = SpeakerFbank::kBins;
constexpr std::size_t kShift = SpeakerFbank::kFrameShift;
// Below this norm an output is returned as it is: scaling it would only magnify noise.
constexpr float kUnitNormFloor = 1e-8f;

// load_what opens the error texts, so a caller can tell which model failed to load. ONNX Runtime
// reports errors by throwing, and the try block turns that into a Result.
Result<EmbSession> emb_load_session(const std::filesystem::path& model, int intra_threads, std::string_view load_what) {
    auto session = audio::load_onnx_cpu_session(model, intra_threads, load_what);
    if (!session) return std::unexpected(session.error());
    EmbSession s;
    s.session = std::move(*session);
    try {
        // Checked first because the name lookups below ask for index 0.
        if (s.session.GetInputCount() < 1 || s.session.GetOutputCount() < 1)
            return failf("{}: the model needs an input and an output", load_what);
        Ort::AllocatorWithDefaultOptions alloc;
        s.input_name = s.session.GetInputNameAllocated(0, alloc).get();
        s.output_name = s.session.GetOutputNameAllocated(0, alloc).get();
    } catch (const std::exception& e) {
        return failf("{}: {}", load_what, e.what());
    }
    return s;
}

// Which model a run belongs to: it picks the log tag and the error texts.
enum class EmbRunner { wespeaker, ecapa };

// Runs the session on one tensor of `shape` over `data` and returns its first output. The
// call counter goes up before the run; the first three calls and every fiftieth are timed, with
// resident memory before and after.
Result<Ort::Value> emb_run(EmbSession& s, std::span<float> data, std::span<const std::int64_t> shape,
                           std::uint64_t& calls, EmbRunner who) {
    Ort::Value input{nullptr};
    try {
        // The tensor does not copy the samples: it points into `data`, which must stay alive and
        // unchanged until Run has returned.
        input = Ort::Value::CreateTensor<float>(s.memory, data.data(), data.size(), shape.data(), shape.size());
    } catch (const std::exception& e) {
        return failf("Create tensor: {}", e.what());
    }
    // A run that fails still counts, while a tensor that could not be created does not.
    const std::uint64_t call = ++calls;
    // Picks calls 1, 2, 3, 50, 100, 150 and so on; the others skip reading the resident memory.
    const bool profiled = call <= 3 || call % 50 == 0;
    const auto rss_before = profiled ? read_rss_mb() : std::nullopt;
    const auto start = EmbClock::now();
    std::vector<Ort::Value> outputs;
    try {
        const char* in_name = s.input_name.c_str();
        const char* out_name = s.output_name.c_str();
        outputs = s.session.Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out_name, 1);
    } catch (const std::exception& e) {
        if (who == EmbRunner::ecapa) return failf("ECAPA inference: {}", e.what());
        return failf("Inference: {}", e.what());
    }
    if (profiled) {
        const double ms = std::chrono::duration<double, std::milli>(EmbClock::now() - start).count();
        const auto rss_after = read_rss_mb();
        if (rss_before && rss_after) {
            // Signed before subtracting, since memory can shrink during a run: 480 after 500 must
            // give -20 and not wrap around.
            const auto delta = static_cast<std::int64_t>(*rss_after) - static_cast<std::int64_t>(*rss_before);
            if (who == EmbRunner::ecapa)
                qv::log("[ecapa-emb] call #{} RSS {}→{} MB (Δ{:+} MB) took {:.1f}ms", call, *rss_before, *rss_after,
                        delta, ms);
            else
                qv::log("[ort-emb] call #{} RSS {}→{} MB (Δ{:+} MB) took {:.1f}ms", call, *rss_before, *rss_after,
                        delta, ms);
        } else if (who == EmbRunner::ecapa) {
            // Without both memory readings there is no difference to show, so only the time is
            // logged.
            qv::log("[ecapa-emb] call #{} took {:.1f}ms", call, ms);
        } else {
            qv::log("[ort-emb] call #{} took {:.1f}ms", call, ms);
        }
    }
    // Exactly one output was requested, so front() exists. Ort::Value can only be moved, and it
    // keeps its data alive after the vector is gone.
    return std::move(outputs.front());
}

std::string emb_shape_text(const std::vector<std::int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Divides by the Euclidean length: (3, 4) has length 5 and becomes (0.6, 0.8). An all-zero vector
// stays zero, and a NaN length fails the comparison and leaves the values alone, so callers can't
// count on length 1 in every case.
void emb_unit_scale(std::vector<float>& v) {
    float sum = 0.0f;
    for (float x : v) sum += x * x;
    const float norm = std::sqrt(sum);
    if (norm > kUnitNormFloor)
        for (float& x : v) x /= norm;
}

}  // namespace

std::optional<std::uint64_t> read_rss_mb() {
    auto kb = read_rss_kb();
    if (!kb) return std::nullopt;
    // Whole megabytes, rounded down: 2,047 KB gives 1.
    return *kb / 1024;
}

// ---- EmbeddingModel ----------------------------------------------------------------------

struct EmbeddingModel::Impl {
    EmbSession s;
    SpeakerFbank fbank;
    std::vector<float> features;   // scratch: frames of one window or of a whole recording
    std::vector<float> window;     // scratch: one window's frames cut from `features`
    std::uint64_t calls = 0;

    // Overwrites `feats` with the normalised values, so a caller that needs the frames again must
    // pass a copy.
    Result<std::vector<float>> run(std::span<float> feats, std::size_t frames);
};

EmbeddingModel::EmbeddingModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EmbeddingModel::EmbeddingModel(EmbeddingModel&&) noexcept = default;
EmbeddingModel& EmbeddingModel::operator=(EmbeddingModel&&) noexcept = default;
// Defined here, like the moves, because unique_ptr needs the complete Impl to delete it. A
// moved-from model has a null impl_ and may only be assigned to or destroyed.
EmbeddingModel::~EmbeddingModel() = default;

Result<EmbeddingModel> EmbeddingModel::new_with_compute_units(const std::filesystem::path& model_path,
                                                              ComputeUnits /*compute_units*/, int intra_threads) {
    qv::log("[diarize] Loading embedding model from {}", model_path.string());
    auto session = emb_load_session(model_path, intra_threads, "Load model");
    if (!session) return std::unexpected(session.error());
    auto impl = std::make_unique<Impl>();
    impl->s = std::move(*session);
    qv::log("[diarize] Embedding model loaded (fixed window: {} samples → {} frames, ONNX Runtime CPU)",
            kWindowSamples, 200);
    return EmbeddingModel(std::move(impl));
}

std::uint64_t EmbeddingModel::calls() const { return impl_->calls; }

// Expects at least frames * kBins values; both callers see to that. Values past that count are
// neither normalised nor given to the model.
Result<std::vector<float>> EmbeddingModel::Impl::run(std::span<float> feats, std::size_t frames) {
    // Cepstral mean normalisation; the mean is summed in double so identical frames cancel exactly.
    for (std::size_t b = 0; b < kBins; ++b) {
        double sum = 0.0;
        // Frames lie one after another, so bin b of frame f sits at f * kBins + b; with 80 bins,
        // bin 3 of frame 2 is value 163.
        for (std::size_t f = 0; f < frames; ++f) sum += feats[f * kBins + b];
        // The test for zero frames avoids 0 / 0. In a log spectrum a constant gain is a constant
        // offset, so subtracting the mean takes loudness out: 1, 2, 3 becomes -1, 0, 1.
        const float mean = frames > 0 ? static_cast<float>(sum / static_cast<double>(frames)) : 0.0f;
        for (std::size_t f = 0; f < frames; ++f) feats[f * kBins + b] -= mean;
    }

    const std::array<std::int64_t, 3> shape{1, static_cast<std::int64_t>(frames), static_cast<std::int64_t>(kBins)};
    auto output = emb_run(s, feats.first(frames * kBins), shape, calls, EmbRunner::wespeaker);
    if (!output) return std::unexpected(output.error());
    std::vector<float> embedding;
    try {
        auto info = output->GetTensorTypeAndShapeInfo();
        // The element type is checked before the data is read as floats. The length is not checked
        // here: the embedding gets as many values as the model returns.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            return fail("Extract: the first output is not a float tensor");
        const float* data = output->GetTensorData<float>();
        // Copied out because the tensor is destroyed when this function returns.
        embedding.assign(data, data + info.GetElementCount());
    } catch (const std::exception& e) {
        return failf("Extract: {}", e.what());
    }
    emb_unit_scale(embedding);
    return embedding;
}

Result<std::vector<float>> EmbeddingModel::embed_from_window_fbank(std::span<float> features, std::size_t frames) {
    // A longer span is accepted. At 80 values a frame, 198 frames need 15,840.
    if (features.size() < frames * kBins) return failf("Create tensor: {} frames need {} values, got {}", frames,
                                                         frames * kBins, features.size());
    return impl_->run(features, frames);
}

Result<std::vector<float>> EmbeddingModel::extract(std::span<const float> samples) {
    if (samples.size() < kMinSamples) return failf("Audio too short ({} samples)", samples.size());
    // Only the first 2 s count. The frames used all lie inside the samples, so the silence
    // that pads a shorter input to 2 s never reaches them.
    const std::size_t used = std::min(samples.size(), kWindowSamples);
    const std::size_t frames = std::min(SpeakerFbank::frame_count(used), kWindowFrames);
    auto& im = *impl_;
    im.window.clear();
    im.fbank.frames(samples, used, frames, im.window);
    return im.run(im.window, frames);
}

Result<DenseEmbeddings> EmbeddingModel::extract_dense_with_progress(std::span<const float> samples,
                                                                    std::size_t window_samples,
                                                                    std::size_t stride_samples,
                                                                    DenseWindowLabel label) {
    if (window_samples < kMinSamples) return failf("extract_dense: window_samples {} < 8000 floor", window_samples);
    if (stride_samples == 0) return fail("extract_dense: stride_samples must be > 0");
    const std::size_t n = samples.size();
    DenseEmbeddings out;
    // A recording shorter than one window gives an empty result and no error. It also keeps n -
    // window_samples below from wrapping around.
    if (n < window_samples) return out;

    auto& im = *impl_;
    // The filterbank runs once over the whole recording, because overlapping windows would
    // otherwise compute the same frames again.
    const std::size_t all_frames = SpeakerFbank::frame_count(n);
    im.features.clear();
    im.features.reserve(all_frames * kBins);
    im.fbank.frames(samples, n, all_frames, im.features);

    // Windows of 2 s or more use the fixed frame count that also caps extract(), so no embedding
    // covers more than that.
    const std::size_t window_frames =
        window_samples < kWindowSamples ? SpeakerFbank::frame_count(window_samples) : kWindowFrames;
    // For 10 s of audio with 16,000/8,000 samples: (160,000 - 16,000) / 8,000 + 1 = 19 windows.
    // This serves the reserves and the progress lines; the loop finds its own end at the same
    // count.
    const std::size_t total = (n - window_samples) / stride_samples + 1;
    const char* const tag = label == DenseWindowLabel::one_second ? "1s" : "2s";
    out.embeddings.reserve(total);
    out.midpoints.reserve(total);
    for (std::size_t start = 0;; start += stride_samples) {
        // Rounds down to the frame grid, so a start between two frame positions uses the earlier
        // one.
        const std::size_t first = start / kShift;
        Result<std::vector<float>> embedding;
        if (first + window_frames <= all_frames) {
            const auto from = im.features.begin() + static_cast<std::ptrdiff_t>(first * kBins);
            // The window is copied because run() subtracts its mean in place; on `features` itself
            // that would spoil the frames the next overlapping window shares.
            im.window.assign(from, from + static_cast<std::ptrdiff_t>(window_frames * kBins));
            embedding = im.run(im.window, window_frames);
        } else {
            // The shared frames end before this window does, so it is computed from its own
            // samples. extract() overwrites im.window but leaves im.features alone, which lets the
            // loop go on afterwards.
            embedding = extract(samples.subspan(start, window_samples));
        }
        if (!embedding) return std::unexpected(embedding.error());
        // Half the window in seconds is window / 2 / 16,000, hence the 32,000. A 16,000-sample
        // window starting at 8,000 gives 0.5 + 0.5 = 1.0 s.
        const double midpoint = static_cast<double>(window_samples) / 32000.0 + static_cast<double>(start) / 16000.0;
        out.embeddings.push_back(std::move(*embedding));
        out.midpoints.push_back(midpoint);

        const std::size_t done = out.embeddings.size();
        // Sent for each window, unlike the log line below, which appears for the first, the last
        // and every fiftieth.
        audio::final_repass_progress::heartbeat_current(
            fmt::format("dense_wespeaker_{} {}/{} midpoint={:.1f}s", tag, done, total, midpoint));
        if (done == 1 || done == total || done % 50 == 0)
            qv::log("[final-repass] progress: dense WeSpeaker {} {}/{} midpoint={:.1f}s", tag, done, total, midpoint);
        // Written as a difference: start + window + stride could wrap for a huge stride.
        if (stride_samples > n - window_samples - start) break;
    }
    return out;
}

// ---- EcapaEmbeddingModel -----------------------------------------------------------------

struct EcapaEmbeddingModel::Impl {
    EmbSession s;
    // Must keep this size: run() declares a [1, kWindowSamples] tensor over it, whatever length of
    // audio was copied in.
    std::vector<float> buffer = std::vector<float>(kWindowSamples, 0.0f);
    std::uint64_t calls = 0;

    Result<std::vector<float>> run();
};

EcapaEmbeddingModel::EcapaEmbeddingModel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EcapaEmbeddingModel::EcapaEmbeddingModel(EcapaEmbeddingModel&&) noexcept = default;
EcapaEmbeddingModel& EcapaEmbeddingModel::operator=(EcapaEmbeddingModel&&) noexcept = default;
EcapaEmbeddingModel::~EcapaEmbeddingModel() = default;

Result<EcapaEmbeddingModel> EcapaEmbeddingModel::create(const std::filesystem::path& model_path) {
    qv::log("[ecapa-emb] Loading ECAPA-TDNN model from {}", model_path.string());
    auto session = emb_load_session(model_path, 2, "Load ECAPA model");
    if (!session) return std::unexpected(session.error());
    auto impl = std::make_unique<Impl>();
    impl->s = std::move(*session);
    qv::log("[ecapa-emb] loaded (fixed window: {} samples = 2.0s @ 16 kHz, dim={})", kWindowSamples, kDim);
    return EcapaEmbeddingModel(std::move(impl));
}

std::uint64_t EcapaEmbeddingModel::calls() const { return impl_->calls; }

// Runs on whatever `buffer` holds, so the caller fills all of it first.
Result<std::vector<float>> EcapaEmbeddingModel::Impl::run() {
    const std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(kWindowSamples)};
    auto output = emb_run(s, buffer, shape, calls, EmbRunner::ecapa);
    if (!output) return std::unexpected(output.error());
    std::vector<float> embedding;
    try {
        auto info = output->GetTensorTypeAndShapeInfo();
        const auto out_shape = info.GetShape();
        // The exact shape is required, so a flat [192] is refused too. This is also what makes
        // copying kDim values below stay within the tensor.
        if (out_shape != std::vector<std::int64_t>{1, static_cast<std::int64_t>(kDim)})
            return failf("ECAPA output shape {} != [1, {}]", emb_shape_text(out_shape), kDim);
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            return fail("ECAPA extract: the output is not a float tensor");
        const float* data = output->GetTensorData<float>();
        embedding.assign(data, data + kDim);
    } catch (const std::exception& e) {
        return failf("ECAPA extract: {}", e.what());
    }
    emb_unit_scale(embedding);
    return embedding;
}

Result<DenseEmbeddings> EcapaEmbeddingModel::extract_dense(std::span<const float> samples, std::size_t window_samples,
                                                           std::size_t stride_samples) {
    if (window_samples < 8000) return failf("extract_dense: window_samples {} < {} floor", window_samples, 8000);
    if (stride_samples == 0) return fail("extract_dense: stride_samples must be > 0");
    const std::size_t n = samples.size();
    DenseEmbeddings out;
    if (n < window_samples) return out;
    auto& im = *impl_;
    // A 16,000-sample window fills half the buffer and leaves 16,000 zeros behind it; a
    // 48,000-sample window contributes its first 32,000.
    const std::size_t take = std::min(window_samples, kWindowSamples);
    for (std::size_t start = 0;; start += stride_samples) {
        // Clears what the previous run left; without it, a 1 s pass after a 2 s pass would carry
        // old audio in its second half.
        std::fill(im.buffer.begin(), im.buffer.end(), 0.0f);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), take, im.buffer.begin());
        auto embedding = im.run();
        if (!embedding) return std::unexpected(embedding.error());
        out.embeddings.push_back(std::move(*embedding));
        out.midpoints.push_back(static_cast<double>(window_samples) / 32000.0 + static_cast<double>(start) / 16000.0);
        // With 40,000 samples, a window of 32,000 and a stride of 16,000, only 8,000 remain after
        // the first window, so the loop ends and those samples belong to no window.
        if (stride_samples > n - window_samples - start) break;
    }
    return out;
}

}  // namespace qv::diarization

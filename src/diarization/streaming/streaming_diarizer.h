// The streaming speaker diarizer of the system-audio lane (the far side of a call). The session's
// "diarization" thread feeds it the lane in hops of 8,000 samples (0.5 s); each step
//
//   1. pushes the hop into a 10 s rolling window,
//   2. runs the segmentation model over the window and decodes the newest 0.5 s of its output
//      into powerset classes, local-speaker activity and a speech decision (skipped for a hop
//      below RMS 0.001),
//   3. scores the hop's voice quality and follows the noise floor,
//   4. feeds the embedding stream and, at most every fourth speech step, the change detector,
//   5. feeds the utterance accumulator, and
//   6. for an utterance it closed: embeds it, assigns it a speaker and returns the event.
//
//   auto d = StreamingDiarizer::create(segmentation_path, embedding_path);
//   d->rolling_buffer.session_start = start;
//   auto out = d->process_step(hop);                          // events + timed embeddings
//   auto frames = std::exchange(d->outgoing_frames, {});      // and the change points, fingerprints
//
// Time base: a step's time t is the samples received so far (through its hop) / 16,000, the
// count the thread's audio tap uses; 0 while no session start is set. Stamping from the sample
// count rather than the clock at the moment a step runs keeps events, frames and change points
// on their audio when the thread falls behind. A step's hop spans [t - 0.5, t].
//
// The segmentation model is a pyannote-style powerset model: [1, 1, 160000] in, [1, frames, 7]
// logits out (589 frames per 10 s), first input and first output by position. Classes:
//   0 nobody  1 s0  2 s1  3 s2  4 s0+s1  5 s0+s2  6 s1+s2      (s0-s2: the window's local speakers)
//
// Owner: the diarization thread alone; nothing here locks. The runtime may run its own worker
// threads inside a model run (4 for segmentation, 2 for the embedding model).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "diarization/streaming/change_detector.h"
#include "diarization/streaming/diarize_messages.h"
#include "diarization/streaming/embedding_model.h"
#include "diarization/streaming/multimodal_fingerprint.h"
#include "diarization/streaming/online_clustering.h"
#include "diarization/streaming/utterance_accumulator.h"
#include "diarization/streaming/vbx.h"
#include "diarization/streaming/voice_quality.h"

namespace qv::audio {
struct AcousticFeatures;
}

namespace qv::diarization {

inline constexpr std::size_t kDiarizerStepSamples = 8000;   // one hop, 0.5 s

// The last 10 s of the lane, allocated once and shifted in place.
class RollingBuffer {
public:
    static constexpr std::size_t kSamples = 160000;
    static constexpr std::uint64_t kReadySamples = 32000;   // steps run from 2 s of audio on

    RollingBuffer() : samples_(kSamples, 0.0f) {}

    // Appends `in` (keeping the newest 10 s); true once 2 s were pushed in all.
    bool push(std::span<const float> in);
    std::span<const float> samples() const { return samples_; }
    std::uint64_t total_pushed() const { return total_pushed_; }

    std::optional<std::chrono::steady_clock::time_point> session_start;

private:
    std::vector<float> samples_;   // newest last; never resized
    std::uint64_t total_pushed_ = 0;
};

// One of the window's three local speakers over the decoded frames.
struct LocalSpeakerActivity {
    std::vector<std::uint8_t> frames;   // 0 or 1 per frame
    float mean_activity = 0.0f;
};

// The decoded newest hop of one segmentation run.
struct SegmentationResult {
    static constexpr std::uint8_t kNoClass = 255;

    std::array<LocalSpeakerActivity, 3> speakers;
    std::vector<std::uint8_t> classes;   // one powerset class per frame
    float overlap_ratio = 0.0f;          // share of frames with two speakers

    // The three mean activities summed; a hop is speech from 0.1 on.
    float total_activity() const;
    bool speech() const { return total_activity() >= 0.1f; }
    // The most frequent class (the higher one on a tie); kNoClass without frames.
    std::uint8_t dominant_class() const;
};

// Decodes frames 560 to min(frames, 589) - 1 of a flat [1, frames, 7] output, the newest
// ~0.49 s of a 10 s window; no frame when the output holds 3,926 values or fewer. A frame's
// class is its largest logit, the higher class on a tie.
SegmentationResult decode_newest_hop(std::span<const float> logits);

// The segmentation model on the CPU provider with 4 intra-op threads. The first three runs and
// every fiftieth log their time and resident memory ("[ort-seg] ...").
class SegmentationModel {
public:
    // Fails with "Session builder: {}", "Intra threads: {}", "Opt level: {}" or "Load model: {}".
    static Result<SegmentationModel> load(const std::filesystem::path& path);
    SegmentationModel(SegmentationModel&&) noexcept;
    SegmentationModel& operator=(SegmentationModel&&) noexcept;
    ~SegmentationModel();

    // The first output of one run over `window` (160,000 samples), flat. Fails with
    // "Create tensor: {}", "Inference: {}" or "Extract output: {}".
    Result<std::vector<float>> run(std::span<const float> window);
    std::uint64_t call_count() const;

private:
    struct Impl;
    explicit SegmentationModel(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What a step hands back: the event of the utterance it closed (at most one) and its timed
// embeddings, the utterance's mean first.
struct StepOutput {
    std::vector<SpeakerEvent> events;
    std::vector<TimedEmbedding> embeddings;
};

// Voice quality over an utterance's steps.
struct UtteranceQuality {
    float median = 0.0f;       // the upper median for an even count
    float frac_above = 0.0f;   // share at or above the threshold
    float mean = 0.0f;
    std::uint32_t count = 0;
};

// A step's quality: the geometric mean of its four scores, each clamped to [0, 1]; NaN stays NaN.
float frame_quality(const VoiceQualityFrame& frame);
// The noise floor after a non-speech step of level `rms`, `updates` updates before it: the
// first sets it, later ones move 10 % toward the lower of floor and level; at least 0.00001.
float next_noise_floor(float floor, std::uint32_t updates, float rms);
// The qualities of the steps whose time lies in [start, end + 0.5] (a step's entry is stamped at
// its hop's end); all 0 without one.
UtteranceQuality utterance_quality(const std::deque<std::pair<double, float>>& history, double start, double end,
                                   float threshold);
// The utterance's voice fingerprint (pitch and spectral shape); none without a positive finite
// mean F0.
std::optional<MultimodalFingerprint> utterance_fingerprint(const audio::AcousticFeatures& features);
// The text of QUORVANE_SUBUTT_EMBEDDINGS: off only for exactly "0" or "false" in any case.
bool parse_subutterance_embeddings(std::optional<std::string_view> value);

class StreamingDiarizer {
public:
    static constexpr float kChangeThreshold = 0.72f;
    static constexpr std::uint64_t kChangeEverySteps = 4;
    static constexpr std::size_t kQualityHistory = 4096;
    static constexpr float kSilenceRms = 0.001f;

    // Loads both models; the embedding model's error comes back unchanged.
    static Result<StreamingDiarizer> create(const std::filesystem::path& segmentation_model_path,
                                            const std::filesystem::path& embedding_model_path);

    // Loads the PLDA pair for the seeded re-labelling pass; on error nothing changes.
    Status enable_vbx(const std::filesystem::path& xvec_transform_path, const std::filesystem::path& plda_path);
    // The stored voices become the first speakers (at most 50); ignored once speakers exist.
    void seed_voices(std::vector<SpeakerCentroid> voices);
    // One step; the hop is the newest 8,000 samples whatever the chunk's length.
    StepOutput process_step(std::span<const float> chunk);
    // Turns one closed utterance into its speaker event; nothing when no embedding can be had.
    StepOutput emit_utterance(std::vector<float> samples, double start, double end);

    double session_time() const;

    RollingBuffer rolling_buffer;
    SegmentationModel segmentation;
    EmbeddingModel embedding_model;
    EmbeddingStream stream;
    OnlineClustering clustering;
    std::optional<std::size_t> last_speaker;   // 0-based, of the last event
    std::optional<StreamingVbx> vbx;            // the streaming steps never read it
    UtteranceAccumulator accumulator;
    // Taken by the owner after each step.
    std::vector<ChangePoint> outgoing_change_points;
    std::vector<TimedPyannoteFrame> outgoing_frames;
    std::vector<std::optional<MultimodalFingerprint>> outgoing_fingerprints;   // one per event
    std::vector<std::pair<double, float>> overlap_history;   // (t, overlap ratio) per segmentation run
    std::deque<std::pair<double, float>> quality_history;    // (t, frame quality), newest 4,096
    SessionQualityMedian session_quality;
    VoiceQualityConfig voice_quality_config;
    std::uint64_t step_count = 0;
    std::uint64_t last_change_check_step = 0;
    float noise_floor = 0.001f;
    std::uint32_t noise_floor_updates = 0;

private:
    StreamingDiarizer(SegmentationModel segmentation, EmbeddingModel embedding);

    // Runs and decodes the segmentation, recording overlap and frames.
    Result<SegmentationResult> segment(double t, double hop_start);
    void score_quality(std::span<const float> hop, std::uint8_t dominant, float rms, bool speech, double t);
};

}  // namespace qv::diarization

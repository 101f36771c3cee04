// Which speaker an utterance of the system-audio lane belongs to. Speakers are one ordered list
// (stored voices of known people first, when seeded); a speaker's 0-based position is its
// cluster index for the whole session. Each utterance embedding is scored against every
// speaker's centroid; the best accepting speaker is assigned and learns from it. Utterances
// nobody accepts collect in a pending pool, which founds a new speaker once two of them agree or
// three are far from everyone known.
//
//   OnlineClustering clustering;                  // or seeded with stored voices
//   auto a = clustering.assign_speaker_with_quality(embedding, vq_frames, fingerprint, vq,
//                                                   {.quality = config, .last_speaker = last});
//
// Three paths share that call: with the voice-quality gate on, cosine decides and poor audio
// neither teaches a centroid nor founds a speaker; with the gate off, an utterance with a voice
// fingerprint is decided by cosine and fingerprint signals; without one, by cosine alone.
//
// Embeddings are unit length, so a dot product is the cosine; lengths that differ score 0, and a
// degenerate (NaN) cosine ranks below every other. Speakers linked to a person never change.
//
// Owner: the diarizer's thread; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "diarization/streaming/multimodal_fingerprint.h"

namespace qv::diarization {

struct VoiceQualityConfig;

struct SpeakerCentroid {
    std::vector<float> embedding;            // unit length, kept so by live learning
    std::optional<std::string> people_id;    // a confirmed identity: never learns
    std::uint64_t count = 0;                 // utterances folded in
    double last_seen = 0.0;                  // Unix seconds of the last update or creation
    std::optional<MultimodalFingerprint> fingerprint;
    float variance = 0.0f;                   // running mean of (1 - cosine)^2; widens acceptance
    bool stale = false;                      // a stored voice not saved for 30 days
};

struct SpeakerAssignment {
    std::size_t speaker = 0;   // 0-based cluster index
    float confidence = 0.0f;
    bool changed = false;      // differs from the last speaker
};

// What the diarizer around the clustering knows about the utterance's surroundings.
struct AssignmentContext {
    const VoiceQualityConfig& quality;
    std::optional<float> session_median;       // SessionQualityMedian::current()
    std::optional<std::size_t> last_speaker;   // of the last emitted utterance
};

// Dot product of two embeddings of the same length; 0 when the lengths differ.
float embedding_dot(std::span<const float> a, std::span<const float> b);

// The component-wise mean scaled to unit length, over the first embedding's dimension.
std::vector<float> average_embeddings(std::span<const std::vector<float>> embeddings);

// Whether a non-empty pending pool sounds like nobody known: its mean best cosine is well below
// the threshold and no pooled fingerprint is corroborated by a mature speaker fingerprint.
bool pending_pool_distant_from_centroids(std::span<const std::vector<float>> pending,
                                         std::span<const std::optional<MultimodalFingerprint>> fingerprints,
                                         std::span<const SpeakerCentroid> speakers, float threshold);

class OnlineClustering {
public:
    static constexpr std::size_t kMaxPending = 20;

    explicit OnlineClustering(const Clock& clock = SystemClock::instance()) : clock_(&clock) {}

    std::vector<SpeakerCentroid> speakers;
    std::vector<std::vector<float>> pending_embeddings;                  // oldest first
    std::vector<std::optional<MultimodalFingerprint>> pending_fingerprints;   // one per embedding
    float threshold = 0.81f;
    std::size_t max_speakers = 50;
    std::size_t min_pending = 2;

    // Decides the utterance's speaker; may append a speaker and change centroids, fingerprints
    // and the pending pool. `vq_median` is the utterance's median voice quality over its
    // `vq_frame_count` scored steps.
    SpeakerAssignment assign_speaker_with_quality(std::vector<float> embedding, std::uint32_t vq_frame_count,
                                                  std::optional<MultimodalFingerprint> fingerprint, float vq_median,
                                                  const AssignmentContext& context);

    // Blends the embedding into speaker `index`: fast (0.3) after five minutes unheard, else
    // 1 / (count + 1) down to 0.05. False for an unknown index or a person-linked speaker.
    bool update_centroid_if_live_learning_allowed(std::size_t index, std::span<const float> embedding,
                                                  std::string_view path);

    // A speaker's acceptance threshold: the base until 3 utterances, then widened by its spread.
    float speaker_threshold(const SpeakerCentroid& speaker) const;

private:
    struct AssignStep;

    double now_seconds() const;

    const Clock* clock_;
};

}  // namespace qv::diarization

// What the session's "diarization" thread sends back to the audio loop: one speaker event per
// diarized utterance, the acoustic change points between speaker centroids, the decoded
// segmentation frames of every step and a snapshot of the speaker centroids after each event;
// and the embeddings it adds to the session's shared list. Times are session seconds.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::diarization {

struct SpeakerEvent {
    std::uint64_t speaker = 0;   // 0-based; rows show it plus one
    double start = 0.0;          // session seconds
    double end = 0.0;
    float confidence = 0.0f;
    float overlap_ratio = 0.0f;
    bool is_change = false;
};

// Labels are 1-based speakers, 0 for an embedding close to nobody.
struct ChangePoint {
    double t = 0.0;            // session seconds of the embedding after the change
    float cosine_drop = 0.0f;  // earlier best cosine minus the later one, floored at 0
    float cosine_at = 0.0f;    // the later embedding's best cosine
    std::int32_t prev_centroid = 0;
    std::int32_t curr_centroid = 0;
};

// An utterance's mean embedding at its midpoint, or one of the 2 s stream embeddings inside it
// at its window centre.
struct TimedEmbedding {
    std::vector<float> embedding;
    double time = 0.0;
};

// One decoded frame of the segmentation model (about 17 ms): its centre and powerset class,
// 0 nobody, 1-3 one local speaker, 4-6 two at once.
struct TimedPyannoteFrame {
    double time = 0.0;
    std::uint8_t class_ = 0;
};

// One speaker of a centroid snapshot.
struct CentroidSnapshotEntry {
    std::int32_t speaker = 0;      // 1-based
    std::vector<float> centroid;   // a copy of the speaker's embedding
    float variance = 0.0f;         // the spread of its utterances around the centroid
};
using CentroidSnapshot = std::vector<CentroidSnapshotEntry>;

}  // namespace qv::diarization

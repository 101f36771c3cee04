// What the session's "diarization" thread sends back to the audio loop: one speaker event per
// diarized utterance, and the acoustic change points between speaker centroids.
#pragma once

#include <cstdint>

namespace qv::audio::diarization {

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

}  // namespace qv::audio::diarization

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

struct ChangePoint {
    double time = 0.0;   // session seconds
    float drop = 0.0f;
    float cosine = 0.0f;
    std::int32_t previous_centroid = 0;
    std::int32_t current_centroid = 0;
};

}  // namespace qv::audio::diarization

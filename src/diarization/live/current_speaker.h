// What the diarizer reports between rows and the record's readers copy out: the speaker heard
// last on system audio and the changes it heard. Plain values owned by their holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::diarization {

// The speaker heard last on system audio, as the diarizer named it.
struct CurrentSpeaker {
    std::string name = "Others";
    std::int32_t index = 1;
};

// A speaker change of the diarizer, or an acoustic change point (indices 0).
struct AcousticChange {
    double time_s = 0.0;
    float score = 0.0f;
    std::size_t from_index = 0;
    std::size_t to_index = 0;
};

}  // namespace qv::diarization

// Shared by the commit benchmarks: a final system row the way the system lane hands it to the
// commit step, still pending a speaker, its words 0.375 s apart from `start`.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "transcription/segment.h"

namespace qv::bench {

// `words` carry their leading space, as a recogniser's tokens; the row's text drops the first.
inline transcription::Segment pending_system_row(std::uint32_t seq, double start, std::span<const std::string> words) {
    transcription::Segment s;
    s.sequence_number = seq;
    s.speaker = "(pending)";
    s.speaker_index = -1;
    s.audio_source = "system";
    s.start_time_seconds = start;
    s.end_time_seconds = start + 0.375 * static_cast<double>(words.size());
    s.confidence = 0.9;
    s.is_final = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double t = start + 0.375 * static_cast<double>(i);
        s.tokens.push_back({.text = words[i], .start = t, .end = t + 0.375, .prob = 0.9f});
        s.text += words[i];
    }
    s.text.erase(0, 1);
    return s;
}

}  // namespace qv::bench

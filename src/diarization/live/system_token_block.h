// What one commit of the system turn stream hands on to row forming and to the live speaker
// identity: the committed tokens, the decode window they came from and what the forced
// alignment of that decode gave. Made by the session's decode lanes; read-only afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcription/segment.h"

namespace qv::diarization {

struct SystemTokenBlock {
    std::vector<transcription::TokenTiming> tokens;   // committed, in time order
    double horizon = 0.0;
    std::uint64_t pending_ms = 0;
    std::string text;                  // committed text, leading white space removed
    std::string speaker_label;         // `current_speaker` at the commit
    std::int32_t speaker_index = 0;
    double span_start = 0.0;           // earliest token start
    double span_end = 0.0;             // latest token end
    std::uint32_t base_sequence = 0;   // reserved from the live sequence counter
    double lane_lag_s = 0.0;
    // The decode that produced it.
    std::vector<float> window;
    double window_start = 0.0;
    std::vector<transcription::TokenTiming> decoded_tokens;
    std::vector<double> token_ends;
    std::vector<double> aligned_ends;                     // empty without alignment
    std::vector<std::vector<float>> aligned_embeddings;   // empty without alignment
};

}  // namespace qv::diarization

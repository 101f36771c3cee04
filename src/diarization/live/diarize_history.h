// The audio loop's record of diarized utterances, in arrival order: what the diarization
// thread heard, and when. The loop's diarization intake appends to it and keeps it bounded; the
// periodic speaker jobs (speaker_naming_jobs.h) label pending rows from it and learn from it which
// speakers are still unnamed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::diarization {

struct DiarizeHistoryEntry {
    std::string label;            // the speaker's name at the time, or "Speaker <index>"
    double start = 0.0;           // session seconds
    double end = 0.0;
    std::int32_t speaker_index = 0;   // the diarizer's speaker number + 1
    bool is_change = false;
};

using DiarizeHistory = std::vector<DiarizeHistoryEntry>;

}  // namespace qv::diarization

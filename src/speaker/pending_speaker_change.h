// A system row that may open a new speaker, as the live commit found it, waiting for the focused
// review of speaker changes. A plain record: the application state keeps a list of them behind
// its own lock; the review takes them out and judges each once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/records.h"
#include "transcription/segment.h"

namespace qv::speaker {

// The review fills the per-token entries (64 bytes each, summed by the memory report).
struct PendingSpeakerChange {
    std::uint32_t sequence_number = 0;
    std::int32_t speaker_index = 0;
    std::string text;
    double start_s = 0.0;
    std::vector<transcription::TokenTiming> tokens;
    std::vector<std::string> signals;              // the change markers, in their fixed order
    std::vector<db::TranscriptSegment> context;    // up to 3 stored rows before it, oldest first
    std::vector<std::array<float, 16>> entries;
    // The token where the new speaker starts, when a detector placed the change inside the row.
    std::optional<std::size_t> split_marker;

    // The row's end: its last token's end, else its start.
    double end_s() const { return tokens.empty() ? start_s : tokens.back().end; }
};

}  // namespace qv::speaker

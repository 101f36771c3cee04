// Speaker turns from transcript rows. Rows are a sentence or a fragment each; a prompt with one
// line per row repeats the speaker label on every line and splits one person's thought. Here
// consecutive rows of one speaker index become one turn.
//
//   auto lines = transcript_coalesce::coalesce_to_lines(rows, "Speaker", transcript_coalesce::kTurnGapSeconds);
//   // "Speaker 1: first part second part\nYou: reply\n"
//
// Pure functions: no database, no model, no logging.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"

namespace qv::meeting::transcript_coalesce {

// The gap every caller merges across: a pause for breath, not a new speaking turn.
inline constexpr double kTurnGapSeconds = 30.0;

struct Turn {
    std::string speaker;   // the first row's label, trimmed; may be empty
    std::string text;      // the rows' trimmed texts joined by single spaces
    double start_time_seconds = 0.0;   // the first row's start
    double end_time_seconds = 0.0;     // the last merged row's end
    std::int32_t speaker_index = 0;    // 0 microphone, 1... system speakers, -1 pending
    std::int32_t first_sequence_number = 0;
    std::int32_t last_sequence_number = 0;
    bool operator==(const Turn&) const = default;
};

// In the given order: a row joins the last turn when it has the turn's speaker index and starts
// at most `max_gap_secs` after the turn's end (an overlap always qualifies); a row whose text is
// blank is skipped and neither starts nor ends a turn. Labels are not compared, only indices.
std::vector<Turn> coalesce_turns(std::span<const db::TranscriptSegment> segments, double max_gap_secs);

// One "label: text\n" line per turn, `fallback_label` for an empty label; "" for no turns.
std::string coalesce_to_lines(std::span<const db::TranscriptSegment> segments, std::string_view fallback_label,
                              double max_gap_secs);

}  // namespace qv::meeting::transcript_coalesce

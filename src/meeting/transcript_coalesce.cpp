/*
 * Merges rows into turns in one forward pass that compares each row with the last turn only, then
 * prints the turns as labelled lines.
 */
#include "meeting/transcript_coalesce.h"

#include "core/unicode.h"

namespace qv::meeting::transcript_coalesce {

std::vector<Turn> coalesce_turns(std::span<const db::TranscriptSegment> segments, double max_gap_secs) {
    std::vector<Turn> turns;
    for (const auto& row : segments) {
        const std::string_view text = trim_unicode(row.text);
        // Skipped before any end time is updated, so a blank row cannot bridge a long silence
        // between two spoken ones.
        if (text.empty()) continue;
        if (!turns.empty()) {
            Turn& last = turns.back();
            // With a limit of 30 and a turn ending at 40.0, a row starting at 70.0 still joins and
            // one starting at 70.5 opens a new turn.
            if (row.speaker_index == last.speaker_index &&
                row.start_time_seconds - last.end_time_seconds <= max_gap_secs) {
                last.text += ' ';
                last.text += text;
                // The next gap counts from this row's end, so a turn may run far longer than the
                // limit.
                last.end_time_seconds = row.end_time_seconds;
                last.last_sequence_number = row.sequence_number;
                continue;
            }
        }
        turns.push_back({.speaker = std::string(trim_unicode(row.speaker)),
                         .text = std::string(text),
                         .start_time_seconds = row.start_time_seconds,
                         .end_time_seconds = row.end_time_seconds,
                         .speaker_index = row.speaker_index,
                         .first_sequence_number = row.sequence_number,
                         .last_sequence_number = row.sequence_number});
    }
    return turns;
}

std::string coalesce_to_lines(std::span<const db::TranscriptSegment> segments, std::string_view fallback_label,
                              double max_gap_secs) {
    std::string out;
    for (const auto& turn : coalesce_turns(segments, max_gap_secs)) {
        out += turn.speaker.empty() ? fallback_label : std::string_view(turn.speaker);
        out += ": ";
        out += turn.text;
        out += '\n';
    }
    return out;
}

}  // namespace qv::meeting::transcript_coalesce

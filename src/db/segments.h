// Transcript rows (`segments`): the lane rule, the insert, and every read of rows, counts and
// watermarks.
//
//   auto id = db::insert_segment(db, {.session_id = sid, .sequence_number = 7, .speaker = "You",
//                                     .speaker_index = 0, .text = "hello", .start_time = 1.0,
//                                     .end_time = 2.0, .audio_source = "microphone"});
//   auto fresh = db::get_segments_after(db, sid, last_seen_id);   // the page's 500 ms poll
//
// Lane rule: every row is on one lane. A microphone row has speaker_index 0; a system row any
// other index (a speaker's, or -1 while pending). Writes refuse rows that break it.
//
// Reads see a session's rows only while the session is in the active scope (another scope's
// session reads as empty: no rows, 0, 0.0, none). A row that cannot be decoded (a NULL start
// time, say) is left out of a row list and logged, sampled, so that one bad row cannot blank a
// transcript; the text reads skip such rows silently.
//
// Free functions over a Database&, as in sessions.h. SQL pieces shared with the row edits are in
// segment_sql.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/records.h"
#include "db/telemetry.h"

namespace qv::db {

class Database;
class Statement;

inline constexpr std::string_view kMicrophoneLane = "microphone";
inline constexpr std::string_view kSystemLane = "system";

// Calls of the sampled reads in this process (telemetry.h).
extern TelemetryCounter GET_SEGMENTS_COUNT;
extern TelemetryCounter RANGED_SEGS_COUNT;   // get_segments_since and get_segments_tail_bytes
extern TelemetryCounter GET_TRANSCRIPT_TEXT_COUNT;
extern TelemetryCounter GET_PRIOR_TRANSCRIPT_COUNT;

// Surrounding white space removed and ASCII letters lowered: "microphone" or "system", else none.
std::optional<std::string_view> normalize_audio_source(std::string_view audio_source);
// The normalised lane when `speaker_index` fits it (0 on the microphone, anything else on
// system audio); otherwise the error that a write reports.
Result<std::string_view> validate_speaker_lane(std::string_view audio_source, std::int32_t speaker_index);
// The speaker index shown for a row: 0 on the microphone lane; N for a label "Speaker N";
// otherwise the row's own.
std::int32_t display_index_from_label(std::optional<std::string_view> label, std::int32_t display_speaker_index);
// One row of kSegmentDisplayColumns, or the row's decoding error.
Result<TranscriptSegment> map_segment_row(const Statement& row);
// The sampled "[db-telemetry]" line of the ranged reads.
void log_ranged_segs_telemetry(std::string_view caller, std::string_view session_id, std::string_view window_req,
                               const std::vector<TranscriptSegment>& rows, std::int64_t elapsed_ms);

struct NewSegment {
    std::string session_id;
    std::int32_t sequence_number = 0;
    std::string speaker;
    std::int32_t speaker_index = 0;
    std::string text;
    double start_time = 0.0;
    double end_time = 0.0;
    double confidence = 1.0;
    bool is_final = true;
    std::string audio_source;   // normalised before it is stored
    std::optional<bool> tdrz_speaker_turn_next;
    std::optional<float> avg_logprob;   // stored only when finite
};

// Checks the lane, then inserts; returns the new row's id. Nothing is written when the lane
// check fails. The session must exist (foreign key); nothing else is checked.
Result<std::int64_t> insert_segment(Database& db, const NewSegment& segment);

// Row lists (TranscriptSegment). Time order: rows without a start last, then by start, the
// microphone before system audio at equal starts, then by id. Sequence order: sequence_number,
// split_index, id.
Result<std::vector<TranscriptSegment>> get_segments(Database& db, std::string_view session_id);   // time order
Result<std::vector<TranscriptSegment>> get_segments_head(Database& db, std::string_view session_id,
                                                         std::int64_t limit);   // first `limit`, sequence order
Result<std::vector<TranscriptSegment>> get_segments_time_head(Database& db, std::string_view session_id,
                                                              std::int64_t limit);   // first `limit` of get_segments
Result<std::vector<TranscriptSegment>> get_segments_tail(Database& db, std::string_view session_id,
                                                         std::int64_t limit);   // last `limit`, time order
Result<std::vector<TranscriptSegment>> get_segments_after(Database& db, std::string_view session_id,
                                                          std::int64_t after_id);   // id > after_id, time order
Result<std::vector<TranscriptSegment>> get_segments_since(Database& db, std::string_view session_id,
                                                          std::int32_t after_sequence);   // sequence order
// System rows whose speaker is still generic ("Speaker..." or "Others"), sequence order.
Result<std::vector<TranscriptSegment>> get_generic_segments(Database& db, std::string_view session_id);
// The newest rows whose texts together reach `budget_bytes` (at least one row), oldest first.
Result<std::vector<TranscriptSegment>> get_segments_tail_bytes(Database& db, std::string_view session_id,
                                                               std::size_t budget_bytes);

// The live commit's reads, each bounded by what its rule looks at, so that a commit late in a
// long meeting costs what one near its start does (each seeks through a session index).
// The row of highest sequence number below `before_sequence` that is shown with a speaker other
// than the microphone's; none when there is no such row.
Result<std::optional<TranscriptSegment>> latest_other_speaker_segment_before(Database& db,
                                                                            std::string_view session_id,
                                                                            std::int32_t before_sequence);
// The `limit` rows of highest sequence number below `before_sequence`, in sequence order.
Result<std::vector<TranscriptSegment>> segments_before_sequence(Database& db, std::string_view session_id,
                                                                std::int32_t before_sequence, std::int64_t limit);
// The rows whose end time lies from `end_from` to `end_to` (both included), in time order.
Result<std::vector<TranscriptSegment>> segments_ending_between(Database& db, std::string_view session_id,
                                                               double end_from, double end_to);
// The rows of get_segments, with only what a scan for places over a long session needs: no
// speaker name look-ups and no order (the caller sorts what it keeps), a fraction of the cost.
struct SegmentOutline {
    std::int64_t id = 0;
    std::int32_t speaker_index = 0;   // as displayed: 0 on the microphone lane
    std::string audio_source;         // as displayed
    std::string text;
    double start_time_seconds = 0.0;
    double end_time_seconds = 0.0;
};
Result<std::vector<SegmentOutline>> get_segment_outlines(Database& db, std::string_view session_id);

Result<std::int64_t> count_segments(Database& db, std::string_view session_id);
// Largest end time, 0.0 when no row has one.
Result<double> max_segment_end_time(Database& db, std::string_view session_id);
// Largest sequence number, 0 when there is no row.
Result<std::int32_t> max_segment_sequence(Database& db, std::string_view session_id);
// The per-lane watermark: largest end time of the lane's final rows; none when there is none.
// An audio source that names no lane fails before the database is touched.
Result<std::optional<double>> max_committed_end_time(Database& db, std::string_view session_id,
                                                     std::string_view audio_source);

// "speaker: text\n" per row in time order, whole lines only, at most `cap_bytes`.
Result<std::string> get_transcript_text(Database& db, std::string_view session_id, std::size_t cap_bytes);
// The same lines for the sessions this one continues (up to 20 links back), oldest first; past
// 8000 bytes it ends with "... [earlier conversation truncated]".
Result<std::string> get_prior_transcript(Database& db, std::string_view session_id);

}  // namespace qv::db

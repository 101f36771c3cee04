// SQL pieces shared by every read of transcript rows (`segments`): the lane of a row, the
// scope clause, the display column list that map_segment_row decodes, and the two row orders.
// A read is   SELECT <kSegmentDisplayColumns> FROM segments WHERE <kSegmentInScope> [AND ...]
//             ORDER BY <kSegmentTimeOrder | kSegmentSequenceOrder>
// with ?1 the session id and ?2 the active scope; further parameters start at ?3.
#pragma once

#include <string>
#include <string_view>

namespace qv::db {

// Table name as qualifier throughout: the `speakers` look-ups have a speaker_index of their own.
#define QV_SEGMENT_LANE "COALESCE(segments.audio_source, CASE WHEN segments.speaker_index = 0 THEN 'microphone' ELSE 'system' END)"
#define QV_SEGMENT_DISPLAY_LANE                                                                   \
    "CASE WHEN segments.audio_source IS NOT NULL AND segments.audio_source != '' THEN segments.audio_source " \
    "WHEN segments.speaker_index = 0 THEN 'microphone' ELSE 'system' END"
#define QV_SEGMENT_ON_MIC_LANE "(segments.speaker_index = 0 OR " QV_SEGMENT_LANE " = 'microphone')"

// The lane of a row: its audio_source, or by its index when that is NULL.
inline constexpr std::string_view kSegmentLane = QV_SEGMENT_LANE;
// A row the display shows on the microphone lane (speaker index 0).
inline constexpr std::string_view kSegmentOnMicLane = QV_SEGMENT_ON_MIC_LANE;

// The session's rows, only when the session is in the active scope (otherwise none).
inline constexpr std::string_view kSegmentInScope =
    "segments.session_id = ?1 AND EXISTS (SELECT 1 FROM sessions WHERE sessions.id = ?1 AND sessions.local_scope = ?2)";

// Twenty columns: id, sequence_number, display speaker, display speaker index, display lane,
// the three label tiers (final, refining, provisional), text, start_time, end_time,
// confidence, is_final, split_index, parent_segment_id, span_status, span_boundary_source,
// span_confidence, span_evidence_json, speaker_identity_status.
//
// Display speaker, first match wins: the microphone lane shows its stored speaker or "You"; a
// final label shows the session's name for it (for "Speaker N" the name of index N, else of the
// row's index) or the label itself; an open identity or unsettled span shows "(pending)";
// otherwise the name of the row's index, then the refining, provisional and stored labels.
inline constexpr std::string_view kSegmentDisplayColumns =
    "segments.id, segments.sequence_number, "
    "CASE WHEN " QV_SEGMENT_ON_MIC_LANE " THEN COALESCE(segments.speaker, 'You') "
    "WHEN TRIM(segments.speaker_label_final) != '' THEN COALESCE("
    "(SELECT sp.display_name FROM speakers sp WHERE sp.session_id = segments.session_id AND sp.speaker_index = "
    "CASE WHEN segments.speaker_label_final LIKE 'Speaker %' "
    "THEN CAST(SUBSTR(segments.speaker_label_final, 9) AS INTEGER) ELSE segments.speaker_index END), "
    "segments.speaker_label_final) "
    "WHEN segments.speaker_identity_status IN ('pending', 'pending_identity', 'refining') "
    "OR segments.span_status IN ('pending_identity', 'disputed', 'overlap', 'TooShort', 'NoSignal') THEN '(pending)' "
    "ELSE COALESCE((SELECT sp.display_name FROM speakers sp WHERE sp.session_id = segments.session_id "
    "AND sp.speaker_index = segments.speaker_index), "
    "segments.speaker_label_refining, segments.speaker_label_provisional, segments.speaker) END, "
    "CASE WHEN " QV_SEGMENT_ON_MIC_LANE " THEN 0 ELSE segments.speaker_index END, "
    QV_SEGMENT_DISPLAY_LANE ", "
    "segments.speaker_label_final, segments.speaker_label_refining, segments.speaker_label_provisional, "
    "segments.text, segments.start_time, segments.end_time, segments.confidence, segments.is_final, "
    "segments.split_index, segments.parent_segment_id, segments.span_status, segments.span_boundary_source, "
    "segments.span_confidence, segments.span_evidence_json, segments.speaker_identity_status";

// What a scan over a whole session needs, as the display columns give it but without the
// speaker's name look-ups: id, display speaker index, display lane, the three label tiers, text,
// start_time, end_time, span_status, speaker_identity_status.
inline constexpr std::string_view kSegmentOutlineColumns =
    "segments.id, CASE WHEN " QV_SEGMENT_ON_MIC_LANE " THEN 0 ELSE segments.speaker_index END, "
    QV_SEGMENT_DISPLAY_LANE ", "
    "segments.speaker_label_final, segments.speaker_label_refining, segments.speaker_label_provisional, "
    "segments.text, segments.start_time, segments.end_time, segments.span_status, segments.speaker_identity_status";

// Rows without a start last; at equal starts the microphone before system audio.
inline constexpr std::string_view kSegmentTimeOrder =
    "segments.start_time IS NULL, segments.start_time, "
    "CASE " QV_SEGMENT_DISPLAY_LANE " WHEN 'microphone' THEN 0 WHEN 'system' THEN 1 ELSE 2 END, segments.id";

inline constexpr std::string_view kSegmentTimeOrderDesc =
    "segments.start_time IS NULL DESC, segments.start_time DESC, "
    "CASE " QV_SEGMENT_DISPLAY_LANE " WHEN 'microphone' THEN 0 WHEN 'system' THEN 1 ELSE 2 END DESC, segments.id DESC";

inline constexpr std::string_view kSegmentSequenceOrder = "segments.sequence_number, segments.split_index, segments.id";
inline constexpr std::string_view kSegmentSequenceOrderDesc =
    "segments.sequence_number DESC, segments.split_index DESC, segments.id DESC";

// The statements of the row lists in segments.h, for the reads and for plan checks.
enum class SegmentRead {
    All,         // get_segments
    Head,        // get_segments_head: ?3 the limit
    TimeHead,    // get_segments_time_head: ?3 the limit
    After,       // get_segments_after: ?3 the row id
    Since,       // get_segments_since: ?3 the sequence number
    Generic,     // get_generic_segments
    TailBytes,   // get_segments_tail_bytes: newest first
    // The live commit's bounded reads, ?3 a sequence number or the lower end time.
    OtherSpeakerBefore,   // latest_other_speaker_segment_before: newest first
    BeforeSequence,       // segments_before_sequence: newest first, ?4 the limit
    EndingBetween,        // segments_ending_between: ?4 the upper end time
    Tail,        // get_segments_tail: ?3 the limit
};
std::string segment_read_sql(SegmentRead read);

#undef QV_SEGMENT_ON_MIC_LANE
#undef QV_SEGMENT_DISPLAY_LANE
#undef QV_SEGMENT_LANE

}  // namespace qv::db

// The writes of the full-decode reconciliation: live rows patched from the whole decode, and the
// decoded text no row holds inserted as pending gap rows, which may take the place of live rows
// they absorbed. Every failure is logged per row and the loop goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "transcription/row_reconciliation/full_decode_reconcile.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::repass {

// Holds a decode's segment and token times inside the audio it was given, [from, to]: a decode
// can end a segment past its audio, and a row stored from it would outlast the recording.
// Segments that start at or after `to` are dropped.
void clamp_to_audio(std::vector<transcription::Segment>& segments, double from, double to);

// The stored tokens of each row; a row whose tokens fail to load is left out.
transcription::StoredRowTokens load_stored_row_tokens(db::Database& db, std::string_view session_id,
                                                      std::span<const db::TranscriptSegment> rows);

// Applies each patch (text, times and tokens together, so a failure never leaves new text over
// old tokens) and refreshes its text features. Answers the patches applied.
std::size_t apply_full_decode_row_patches(std::string_view session_id, db::Database& db,
                                          std::span<const transcription::FullDecodeRowPatch> patches);

// Stores the text features of `tokens` on the row; a failure is ignored.
void update_full_decode_text_features(db::Database& db, std::int64_t row_id,
                                      std::span<const transcription::TokenTiming> tokens);

// Inserts the gap spans of `segments` against `rows` (the timed system rows) as pending system
// rows, then deletes the live rows the stored spans absorbed where the absorption authority
// allows. Answers the rows inserted.
std::size_t insert_full_decode_gap_spans(std::string_view session_id, db::Database& db,
                                         std::span<const db::TranscriptSegment> rows,
                                         std::span<const transcription::Segment> segments);

// Whose rows the decoded text no row of a lane holds becomes: the system lane's are pending,
// for the clustering to name; the microphone's are the user's.
struct DecodedRowOwner {
    std::string audio_source;
    std::string speaker;
    std::int32_t speaker_index = -1;
};

// Inserts every decoded segment with text that no row of `rows` (the lane's rows) covers for
// half its length or more, as a final row of `owner`: where the live lane committed nothing,
// the decode after the meeting is the transcript. Answers the rows inserted.
std::size_t insert_uncovered_decoded_rows(std::string_view session_id, db::Database& db,
                                          std::span<const db::TranscriptSegment> rows,
                                          std::span<const transcription::Segment> segments,
                                          const DecodedRowOwner& owner);

}  // namespace qv::repass

// Rewrites of stored transcript rows (`segments`): splitting a row into pieces, correcting a
// row's text and times, and deleting rows.
//
//   auto split = db::apply_segment_split_by_id(db, sid, row_id, pieces);
//   // split->replaced_id is gone with its tokens; split->piece_ids are the new rows, in order
//
// A split replaces one row by one or more pieces in one transaction: every piece takes the
// replaced row's sequence number and lane, `parent_segment_id` = the replaced row's id and a
// `split_index` that keeps it in place among that sequence number's pieces; the replaced row and
// its `segment_tokens` rows are deleted, so a piece's parent id names a row that no longer exists.
// Pieces carry no tokens, topic, label, span or identity state until their callers write them.
// split_index values are raised by the split by id and never compacted.
//
// None of these operations checks the active scope: callers pass rows they already hold. Each
// holds the handle's lock for its whole duration.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/segment_text_features.h"

namespace qv::db {

class Database;

// One new piece of a split, from a decoded segment.
struct SegmentPiece {
    std::string speaker;
    std::int32_t speaker_index = 0;   // must fit the replaced row's lane
    // Read from the first piece only, by the split by sequence number, to find the row to replace.
    std::string audio_source;
    std::string text;
    double start_time = 0.0;
    double end_time = 0.0;
    double confidence = 1.0;
    bool is_final = true;
    SegmentTextFeatures features;
};

struct SegmentSplit {
    std::int64_t replaced_id = 0;
    std::vector<std::int64_t> piece_ids;   // in the order of the given pieces
};

// Replaces the session's row with this sequence number that is not itself a piece, on the lane
// of the first piece (its audio_source, or by its speaker index when that names no lane). Pieces
// get split_index 0, 1, ... Fails with "apply_segment_split requires children" for no pieces,
// with a NotFound error when there is no such row, and with the lane error of a piece whose
// index does not fit; nothing is written then.
Result<SegmentSplit> apply_segment_split(Database& db, std::string_view session_id, std::int32_t sequence_number,
                                         std::span<const SegmentPiece> pieces);

// Replaces the session's row with this id (a piece or not). The pieces take the replaced row's
// split_index k, k+1, ...; rows of the same sequence number (either lane) above k move up by
// n-1 to make room. Errors as above, with "apply_segment_split_by_id requires children".
Result<SegmentSplit> apply_segment_split_by_id(Database& db, std::string_view session_id, std::int64_t segment_id,
                                               std::span<const SegmentPiece> pieces);

// Names one transcript row without its id: its sequence number, lane and piece (a NULL
// split_index counts as 0).
struct SegmentRowKey {
    std::int32_t sequence_number = 0;
    std::string_view audio_source;   // "microphone" or "system", normalised before use
    std::int32_t split_index = 0;
};

// Sets the text of exactly the one row named by `key` (the other lane's row and the sibling
// pieces of the same sequence number keep theirs). Returns the rows changed, 0 or 1. An
// audio_source that names no lane fails before the database is touched.
Result<int> update_segment_text(Database& db, std::string_view session_id, const SegmentRowKey& key,
                                std::string_view text);
// The same for the session's row with this id.
Result<int> update_segment_text_by_id(Database& db, std::string_view session_id, std::int64_t segment_id,
                                      std::string_view text);
// Sets text, start_time and end_time of the row with this id.
Status update_segment_text_time_by_id(Database& db, std::int64_t segment_id, std::string_view text,
                                      double start_time, double end_time);

// Deletes the row and its tokens in one transaction; a missing row is no error.
Status delete_segment_and_tokens_by_id(Database& db, std::string_view session_id, std::int64_t segment_id);
// Deletes every `segments` row of the session (its tokens and token features stay, for the
// whole-session decode that replaces the rows); returns how many were deleted.
Result<std::int64_t> delete_segments_for_session(Database& db, std::string_view session_id);
// Deletes the session's system-audio rows and their tokens in one transaction, leaving the
// microphone rows; returns how many rows were deleted.
Result<std::int64_t> delete_system_segments_for_session(Database& db, std::string_view session_id);

}  // namespace qv::db

// The one way a speaker label reaches a transcript row. While a recording session runs it
// remembers which writer last set each row, so a less trusted writer (the live decode, say)
// cannot overwrite a more trusted one (the user). Every route reports its write, with the
// writer and the outcome, to the write reporter (the attribution trace).
//
//   oracle::begin_session(sid);
//   auto id = oracle::route_insert_segment(db, row, WriteSource::initial_insert_tick);
//   auto out = oracle::route_update_segment_speaker(db, sid, 7, "Speaker 2", 2, WriteSource::user_rename);
//   oracle::end_session();
//
// Lane of an index: 0 is the microphone (the user), any other index (-1: pending) system audio.
// The microphone lane is never bulk relabelled.
//
// Locking: one process-wide mutex covers the check, the database write and the record of each
// route, so two writers of one row cannot both pass the check. It is taken before the handle's
// own lock; call the routes with your own handle and outside a transaction on it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/segment_edits.h"
#include "db/segments.h"

namespace qv::db {
class Database;
}

namespace qv::diarization {

// The writer of a label write. The values are fixed; the priorities are not in value order.
enum class WriteSource : std::uint8_t {
    user_rename = 0,                   // 100
    llm_correction = 1,                // 80
    wave11_merge = 2,                  // 60
    wave11_commit = 3,                 // 50
    wave11_pending = 4,                // 45
    name_resolver = 5,                 // 40
    live_identity_projection = 6,      // 35
    token_diarize_relabel = 7,         // 30
    initial_insert_turn_stream = 8,    // 20
    initial_insert_tick = 9,           // 10
    initial_insert_buffer_flush = 10,  // 5
    session_tail = 11,                 // 5
    wave11_re_encode = 12,             // 55
    segment_split = 13,                // 20
    memory_absorb = 14,                // 70
    reassign_command = 15,             // 70
};

std::uint8_t write_source_priority(WriteSource source);
std::string_view write_source_name(WriteSource source);

enum class WriteOutcome : std::uint8_t { Applied = 0, SkippedLowerPriority = 1, SkippedNoEligibleRow = 2, Error = 3 };

std::string_view write_outcome_name(WriteOutcome outcome);

// One reported write. Segment reports name a row; bulk and range reports a speaker index
// (sequence_number -1), range reports also the time range.
enum class WriteScope : std::uint8_t { Segment, Bulk, Range };
struct WriteReport {
    WriteScope scope = WriteScope::Segment;
    std::string session_id;
    std::int32_t sequence_number = -1;
    std::int32_t speaker_index = 0;
    WriteSource source = WriteSource::user_rename;
    WriteOutcome outcome = WriteOutcome::Applied;
    std::string_view operation;   // a literal
    std::int64_t rows_affected = 0;
    double range_start = 0.0;
    double range_end = 0.0;
};
using WriteReporter = std::function<void(const WriteReport&)>;

// Process-wide; none (the default) drops reports. Called on the writer's thread after the
// arbiter's lock is released.
void set_write_reporter(WriteReporter reporter);
// Writers that change labels outside the routes (whole-index renames) report here themselves.
void report_write(const WriteReport& report);

namespace oracle {

// Starts tracking (replacing any earlier state) / stops it. Without a session every route
// writes unchecked and records nothing.
void begin_session(std::string_view session_id);
void end_session();

// Inserts the row on its canonical lane and records it without a check. An audio source that
// names no lane fails with "invalid audio_source \"...\"; expected microphone or system".
Result<std::int64_t> route_insert_segment(db::Database& db, const db::NewSegment& segment, WriteSource source);

struct SystemRowReplacement {
    std::int64_t deleted = 0;
    std::vector<std::int64_t> ids;   // one per row; 0 where its insert failed
};
// Replaces the session's system rows (their tokens too) by `rows` in one transaction, leaving
// the microphone rows; the old rows are forgotten, the new ones recorded. A row whose insert
// fails is left out and the others go on. When the old rows cannot be deleted nothing changes
// and the error comes back.
Result<SystemRowReplacement> route_replace_system_segments(db::Database& db, std::string_view session_id,
                                                           std::span<const db::NewSegment> rows, WriteSource source);

// Splits a row; every piece is recorded under the parent's sequence number.
Result<db::SegmentSplit> route_apply_segment_split(db::Database& db, std::string_view session_id,
                                                   std::int32_t parent_sequence,
                                                   std::span<const db::SegmentPiece> pieces, WriteSource source);
Result<db::SegmentSplit> route_apply_segment_split_by_id(db::Database& db, std::string_view session_id,
                                                         std::int64_t parent_id,
                                                         std::span<const db::SegmentPiece> pieces, WriteSource source);

// Writes one row's label unless a writer of higher priority set it (equal priority writes).
// Only a database error is an error.
Result<WriteOutcome> route_update_segment_speaker(db::Database& db, std::string_view session_id,
                                                  std::int32_t sequence_number, std::string_view speaker,
                                                  std::int32_t speaker_index, WriteSource source);

// The bulk routes refuse index 0 on either side (0 rows, reported as SkippedLowerPriority) and
// leave alone rows a writer of higher priority set.
Result<int> route_relabel_segments_speaker(db::Database& db, std::string_view session_id, std::int32_t from_index,
                                           std::int32_t to_index, WriteSource source);
Result<std::vector<std::int32_t>> route_reassign_all_speaker_segments(db::Database& db, std::string_view session_id,
                                                                      std::int32_t from_index,
                                                                      std::string_view speaker,
                                                                      std::int32_t to_index, WriteSource source);
Result<int> route_update_pending_segments_in_range(db::Database& db, std::string_view session_id,
                                                   std::int32_t speaker_index, std::string_view speaker,
                                                   WriteSource source, double range_start, double range_end);
// Renames every row of the index on its lane (0 renames the microphone); no check, no record.
Result<int> route_update_all_segments_speaker(db::Database& db, std::string_view session_id,
                                              std::int32_t speaker_index, std::string_view speaker,
                                              WriteSource source);

// For tests and the end-of-session line: sizes of the two tables (0, 0 without a session).
struct TrackedCounts {
    std::size_t segments = 0;
    std::size_t clusters = 0;
};
TrackedCounts tracked_counts();

}  // namespace oracle
}  // namespace qv::diarization

/*
 * Carries out edits of stored `segments` rows. A split looks up the row to replace, settles its
 * lane and checks every piece against that lane, and only then opens a transaction that inserts
 * the pieces and deletes the replaced row. The two kinds of split share the helpers for these
 * steps and differ in how they find the row and in the split_index their pieces start from.
 * Look-up and writes of a split run under one hold of the handle's lock, so the row that was found
 * is the row that is replaced. Text corrections are single UPDATE statements.
 */
#include "db/segment_edits.h"

#include <fmt/format.h>

#include "db/database.h"
#include "db/row_reads.h"
#include "db/segment_sql.h"
#include "db/segments.h"

namespace qv::db {

namespace {

// The lane a row on no recognised lane falls back to: the microphone for index 0.
std::string_view edit_fallback_lane(std::span<const SegmentPiece> pieces) {
    // Reads the first piece unchecked, so `pieces` must not be empty; both splits reject an empty
    // span before they call this.
    return pieces.front().speaker_index == 0 ? kMicrophoneLane : kSystemLane;
}

// Stops at the first piece that does not fit and returns its error. Speaker indices 1, 0 on the
// system lane fail at the second piece, because 0 belongs to the microphone. Both splits call this
// ahead of their transaction, so a rejected split has written nothing.
Status edit_check_pieces(std::string_view lane, std::span<const SegmentPiece> pieces) {
    for (const auto& p : pieces) {
        if (auto ok = validate_speaker_lane(lane, p.speaker_index); !ok) return std::unexpected(ok.error());
    }
    return {};
}

// Inserts the pieces as rows k, k+1, ... of the parent's sequence number; returns their ids.
Result<std::vector<std::int64_t>> edit_insert_pieces(Database& db, std::string_view session_id,
                                                     std::int32_t sequence_number, std::string_view lane,
                                                     std::int64_t parent_id, std::int64_t first_index,
                                                     std::span<const SegmentPiece> pieces) {
    // Prepared once and run once per piece. This must be called inside a transaction: a failure at
    // the third piece returns with two rows already inserted, and only a rollback takes them back.
    auto st = db.prepare(
        "INSERT INTO segments (session_id, sequence_number, speaker, speaker_index, audio_source, text, start_time, "
        "end_time, confidence, is_final, parent_segment_id, split_index, discourse_start_marker, punct_density, "
        "is_question, mean_token_len, bpe_split_ratio) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)");
    if (!st) return std::unexpected(st.error());
    std::vector<std::int64_t> ids;
    ids.reserve(pieces.size());
    // Counts up by one per piece: three pieces from first_index 2 are stored with split_index 2, 3
    // and 4.
    std::int64_t index = first_index;
    for (const auto& p : pieces) {
        const auto& f = p.features;
        // SQLite refuses new bindings on a statement that was stepped and not reset, so the reset
        // has to come before the binding.
        st->reset();
        // The values follow the column list by position. The lane is the replaced row's, not the
        // piece's own audio_source, and parent_id is the same for every piece.
        st->bind_all({session_id, sequence_number, p.speaker, p.speaker_index, lane, p.text, p.start_time, p.end_time,
                      p.confidence, p.is_final, parent_id, index++, f.discourse_start_marker,
                      detail::finite_f32_param(f.punct_density), f.is_question,
                      detail::finite_f32_param(f.mean_token_len), detail::finite_f32_param(f.bpe_split_ratio)});
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        // Must directly follow the insert: the handle reports only its latest row id, so another
        // insert in between would put a wrong id into the list.
        ids.push_back(db.last_insert_rowid());
    }
    return ids;
}

// Two separate deletes, so callers wrap them in a transaction; otherwise a failure of the second
// would leave a row stripped of its tokens. Both conditions include the session, so a row id that
// belongs to another session deletes nothing.
Status edit_delete_row(Database& db, std::string_view session_id, std::int64_t segment_id) {
    auto tokens = db.execute("DELETE FROM segment_tokens WHERE session_id = ?1 AND segment_id = ?2",
                             {session_id, segment_id});
    if (!tokens) return std::unexpected(tokens.error());
    return detail::execute_status(db, "DELETE FROM segments WHERE session_id = ?1 AND id = ?2",
                                  {session_id, segment_id});
}

// What the split by id keeps of the row it replaces. `lane` is the text as the query gives it and
// still has to be normalised.
struct EditParent {
    std::int64_t id = 0;
    std::int32_t sequence_number = 0;
    std::int64_t split_index = 0;
    std::string lane;
};

}  // namespace

// Both lanes can hold a row with the same sequence number, so the first piece decides which one is
// meant. An audio_source that names no lane, say "line-in", with speaker index 2 makes the search
// use the system lane.
Result<SegmentSplit> apply_segment_split(Database& db, std::string_view session_id, std::int32_t sequence_number,
                                         std::span<const SegmentPiece> pieces) {
    if (pieces.empty()) return std::unexpected(Error("apply_segment_split requires children", ErrorKind::InvalidArgument));
    auto guard = db.lock();
    std::string_view hint = normalize_audio_source(pieces.front().audio_source).value_or(edit_fallback_lane(pieces));
    // Pieces of an earlier split carry a parent id and are left out here. Splitting the same
    // sequence number and lane a second time therefore finds no row, unless another unsplit row
    // shares them.
    auto found = db.query_one(
        fmt::format("SELECT id, {0} FROM segments WHERE session_id = ?1 AND sequence_number = ?2 "
                    "AND parent_segment_id IS NULL AND {0} = ?3 LIMIT 1",
                    kSegmentLane),
        {session_id, sequence_number, hint}, [](const Statement& row) {
            return detail::read_columns<std::int64_t, std::string>(row);
        });
    // Two levels: the outer result is a failed query, the inner optional is a query that matched
    // no row.
    if (!found) return std::unexpected(found.error());
    if (!*found) {
        return std::unexpected(detail::no_row_error(
            "segments", fmt::format("sequence_number {} on the {} lane that is not a piece", sequence_number, hint)));
    }
    const std::int64_t parent_id = std::get<0>(**found);
    std::string_view lane = normalize_audio_source(std::get<1>(**found)).value_or(edit_fallback_lane(pieces));
    if (auto ok = edit_check_pieces(lane, pieces); !ok) return std::unexpected(ok.error());

    return db.transaction([&]() -> Result<SegmentSplit> {
        auto ids = edit_insert_pieces(db, session_id, sequence_number, lane, parent_id, 0, pieces);
        if (!ids) return std::unexpected(ids.error());
        // Deleted last: while the replaced row exists, no new row can be given its id, so a piece
        // cannot end up naming itself as its parent.
        if (auto gone = edit_delete_row(db, session_id, parent_id); !gone) return std::unexpected(gone.error());
        return SegmentSplit{parent_id, std::move(*ids)};
    });
}

// Works on pieces as well as unsplit rows, so a piece can be split again. A NULL split_index is
// read as 0, both in the look-up and in the shift below.
Result<SegmentSplit> apply_segment_split_by_id(Database& db, std::string_view session_id, std::int64_t segment_id,
                                               std::span<const SegmentPiece> pieces) {
    if (pieces.empty()) {
        return std::unexpected(Error("apply_segment_split_by_id requires children", ErrorKind::InvalidArgument));
    }
    auto guard = db.lock();
    auto found = db.query_one(
        fmt::format("SELECT sequence_number, COALESCE(split_index, 0), {} FROM segments WHERE id = ?1 AND session_id = ?2",
                    kSegmentLane),
        {segment_id, session_id}, [&](const Statement& row) -> Result<EditParent> {
            auto c = detail::read_columns<std::int32_t, std::int64_t, std::string>(row);
            if (!c) return std::unexpected(c.error());
            auto& [sequence, split_index, lane] = *c;
            return EditParent{segment_id, sequence, split_index, std::move(lane)};
        });
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(detail::no_row_error("segments", fmt::format("id {}", segment_id)));
    const EditParent& parent = **found;
    // A stored lane that is neither known name passes through the SQL unchanged and fails to
    // normalise; the first piece's speaker index then decides.
    std::string_view lane = normalize_audio_source(parent.lane).value_or(edit_fallback_lane(pieces));
    if (auto ok = edit_check_pieces(lane, pieces); !ok) return std::unexpected(ok.error());

    return db.transaction([&]() -> Result<SegmentSplit> {
        // Makes room before inserting. With pieces at 0, 1, 2, splitting the one at 1 into three
        // moves 2 to 4, and the new rows take 1, 2 and 3. The comparison is strict, so the
        // replaced row itself stays put. A single piece takes over the old place and nothing has
        // to move.
        if (pieces.size() > 1) {
            auto moved = db.execute(
                "UPDATE segments SET split_index = COALESCE(split_index, 0) + ?1 "
                "WHERE session_id = ?2 AND sequence_number = ?3 AND COALESCE(split_index, 0) > ?4",
                {static_cast<std::int64_t>(pieces.size() - 1), session_id, parent.sequence_number, parent.split_index});
            if (!moved) return std::unexpected(moved.error());
        }
        // Until the delete below, the first piece and the replaced row hold the same split_index.
        auto ids = edit_insert_pieces(db, session_id, parent.sequence_number, lane, parent.id, parent.split_index,
                                      pieces);
        if (!ids) return std::unexpected(ids.error());
        if (auto gone = edit_delete_row(db, session_id, parent.id); !gone) return std::unexpected(gone.error());
        return SegmentSplit{parent.id, std::move(*ids)};
    });
}

Result<int> update_segment_text(Database& db, std::string_view session_id, const SegmentRowKey& key,
                                std::string_view text) {
    auto lane = normalize_audio_source(key.audio_source);
    if (!lane) {
        return std::unexpected(Error(fmt::format("invalid audio_source for text edit: \"{}\"", key.audio_source),
                                     ErrorKind::InvalidArgument));
    }
    // The lane is compared through the shared expression and not the bare column, so a row with a
    // NULL audio_source is found too: one with speaker index 3 answers to "system".
    return db.execute(fmt::format("UPDATE segments SET text = ?1 WHERE session_id = ?2 AND sequence_number = ?3 "
                                  "AND {} = ?4 AND COALESCE(split_index, 0) = ?5",
                                  kSegmentLane),
                      {text, session_id, key.sequence_number, *lane, key.split_index});
}

Result<int> update_segment_text_by_id(Database& db, std::string_view session_id, std::int64_t segment_id,
                                      std::string_view text) {
    // An id that matches nothing is a success with 0 rows changed; a caller that needs the row to
    // exist has to look at the count.
    return db.execute("UPDATE segments SET text = ?1 WHERE session_id = ?2 AND id = ?3", {text, session_id, segment_id});
}

// Matches on the id alone, without a session, and passes no count of changed rows on.
Status update_segment_text_time_by_id(Database& db, std::int64_t segment_id, std::string_view text,
                                      double start_time, double end_time) {
    return detail::execute_status(db, "UPDATE segments SET text = ?1, start_time = ?2, end_time = ?3 WHERE id = ?4",
                                  {text, start_time, end_time, segment_id});
}

Status delete_segment_and_tokens_by_id(Database& db, std::string_view session_id, std::int64_t segment_id) {
    return db.transaction([&] { return edit_delete_row(db, session_id, segment_id); });
}

Result<std::int64_t> delete_segments_for_session(Database& db, std::string_view session_id) {
    auto r = db.execute("DELETE FROM segments WHERE session_id = ?1", {session_id});
    if (!r) return std::unexpected(r.error());
    return static_cast<std::int64_t>(*r);
}

Result<std::int64_t> delete_system_segments_for_session(Database& db, std::string_view session_id) {
    // A row stored without a lane is system audio unless it is speaker 0.
    static constexpr std::string_view kSystemRows =
        "session_id = ?1 AND (audio_source = 'system' OR (COALESCE(audio_source, '') = '' AND speaker_index != 0))";
    // Both statements use the same condition, and tokens must go first: their subquery finds them
    // through the `segments` rows and would match nothing once those are gone. A row without a
    // lane whose speaker_index is NULL stays, since NULL != 0 is not true in SQL.
    return db.transaction([&]() -> Result<std::int64_t> {
        auto tokens = db.execute(fmt::format("DELETE FROM segment_tokens WHERE session_id = ?1 AND segment_id IN "
                                             "(SELECT id FROM segments WHERE {})",
                                             kSystemRows),
                                 {session_id});
        if (!tokens) return std::unexpected(tokens.error());
        auto rows = db.execute(fmt::format("DELETE FROM segments WHERE {}", kSystemRows), {session_id});
        if (!rows) return std::unexpected(rows.error());
        return static_cast<std::int64_t>(*rows);
    });
}

}  // namespace qv::db

/*
 * Lists, accepts and dismisses the pending suggestions for a meeting's transcript, refusing or
 * hiding those of sessions outside the active scope. Accepting runs in a fixed order: find the
 * suggestion, write the transcript rows, mark it accepted, announce the change. A returned error
 * stops that chain, so a suggestion whose write failed is not marked. Dismissing only marks the
 * suggestion and leaves the rows alone.
 */
#include "meeting/transcript_suggestions.h"

#include <algorithm>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/log_failure.h"
#include "core/json_parse.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "diarization/oracle.h"

namespace qv::meeting {
namespace {

namespace oracle = diarization::oracle;
using diarization::WriteSource;

// Whether the session belongs to the active scope.
Result<bool> suggestion_session_in_scope(db::Database& db, std::string_view sid) {
    // The scope test is the lookup itself: no info for the session means false, while a database
    // error stays an error.
    auto info = db::get_session_info(db, sid);
    if (!info) return std::unexpected(info.error());
    return info->has_value();
}

// The first piece of the session's row with this sequence number; none when it has none.
Result<std::optional<db::TranscriptSegment>> suggestion_row(db::Database& db, std::string_view sid,
                                                            std::int32_t sequence) {
    // Asks for the rows after the number before, so the wanted row can only come first. For
    // sequence 7 it asks since 6; a first row numbered 9 means there is no row 7. The subtraction
    // would overflow for the smallest int32, which apply_suggestion keeps out.
    auto rows = db::get_segments_since(db, sid, sequence - 1);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty() || rows->front().sequence_number != sequence) return std::nullopt;
    return std::move(rows->front());
}

// A user's speaker write of one row, on the row's own lane: the microphone keeps index 0, a
// system row takes the index a "Speaker N" label names, else keeps its own.
Status suggestion_rename_row(db::Database& db, std::string_view sid, const db::TranscriptSegment& row,
                             const std::string& speaker) {
    std::int32_t index = 0;
    if (row.audio_source != db::kMicrophoneLane) {
        index = db::display_index_from_label(speaker, row.speaker_index);
        // Index 0 belongs to the microphone, so a system row that would end up with it becomes -1,
        // pending, instead of moving to the user's own lane.
        if (index == 0) index = -1;
    }
    auto written = oracle::route_update_segment_speaker(db, sid, row.sequence_number, speaker, index,
                                                        WriteSource::user_rename);
    if (!written) return std::unexpected(written.error());
    return {};
}

// Writes one suggestion into the transcript, by row number when it has one, else by speaker name.
// A suggestion of another type, or without its suggested value, returns success with no row
// touched.
Status apply_suggestion(db::Database& db, std::string_view sid, const db::PendingSuggestion& s) {
    std::optional<std::int32_t> sequence;
    // A number outside int32 counts as no number. The minimum itself is left out too, because
    // suggestion_row subtracts one from it.
    if (s.sequence_number && *s.sequence_number > std::numeric_limits<std::int32_t>::min() &&
        *s.sequence_number <= std::numeric_limits<std::int32_t>::max())
        sequence = static_cast<std::int32_t>(*s.sequence_number);
    // An empty corrected text still counts as a correction, whereas an empty speaker name below
    // does not count as a name.
    const bool text = s.type == "text_correction" && s.suggested_text;
    const bool speaker = s.type == "speaker_identification" && s.suggested_speaker && !s.suggested_speaker->empty();
    if (!text && !speaker) return {};

    if (sequence) {
        auto row = suggestion_row(db, sid, *sequence);
        if (!row) return std::unexpected(row.error());
        // Failing here, rather than returning quietly, keeps accept_suggestion from marking a
        // suggestion accepted when its row is gone.
        if (!*row) return fail("Suggestion row not found");
        if (text) {
            // Edits by row id, not by sequence number, so just the piece that was found changes.
            auto edited = db::update_segment_text_by_id(db, sid, (*row)->id, *s.suggested_text);
            if (!edited) return std::unexpected(edited.error());
            return {};
        }
        return suggestion_rename_row(db, sid, **row, *s.suggested_speaker);
    }
    // Without a row number a speaker suggestion names the rows by their shown speaker.
    if (!speaker || !s.original_speaker || s.original_speaker->empty()) return {};
    auto rows = db::get_segments(db, sid);
    if (!rows) return std::unexpected(rows.error());
    // The shown label must match exactly. A failed rename is logged and the loop goes on, so the
    // suggestion can be accepted with some rows unchanged.
    for (const auto& row : *rows)
        if (row.speaker == *s.original_speaker)
            log_if_failed(suggestion_rename_row(db, sid, row, *s.suggested_speaker),
                          fmt::format("[suggestions] Renaming row {}", row.id));
    return {};
}

}  // namespace

Result<std::vector<db::PendingSuggestion>> pending_suggestions(db::Database& db, std::string_view session_id) {
    auto in_scope = suggestion_session_in_scope(db, session_id);
    if (!in_scope) return std::unexpected(in_scope.error());
    // Out of scope reads as an empty list here, not as the NotFound error that accepting and
    // dismissing give.
    if (!*in_scope) return std::vector<db::PendingSuggestion>{};
    return db::get_pending_suggestions(db, session_id);
}

Status accept_suggestion(db::Database& db, EventSink& events, std::string_view session_id,
                         std::string_view suggestion_id) {
    auto in_scope = suggestion_session_in_scope(db, session_id);
    if (!in_scope) return std::unexpected(in_scope.error());
    if (!*in_scope) return fail("Suggestion not found", ErrorKind::NotFound);
    auto pending = db::get_pending_suggestions(db, session_id);
    if (!pending) return std::unexpected(pending.error());
    // Searches only this session's pending suggestions, so an id from another session is not
    // found.
    auto found = std::ranges::find(*pending, suggestion_id, &db::PendingSuggestion::id);
    if (found == pending->end()) return fail("Suggestion not found", ErrorKind::NotFound);

    // The rows are written before the suggestion is marked; the other way round, a failed write
    // would leave it accepted with the transcript unchanged.
    if (auto applied = apply_suggestion(db, session_id, *found); !applied) return std::unexpected(applied.error());
    if (auto resolved = db::resolve_suggestion(db, suggestion_id, "accepted"); !resolved)
        return std::unexpected(resolved.error());
    // Sent only after both writes went through. It carries the session id alone, so a listener
    // learns which transcript changed but not which row.
    events.emit("transcript:corrected", dump_json(nlohmann::json{{"session_id", session_id}}));
    return {};
}

// Takes no session from the caller, so the session is looked up from the suggestion first and then
// put through the same scope check. No event is sent, as no transcript row changes.
Status dismiss_suggestion(db::Database& db, std::string_view suggestion_id) {
    auto sid = db::get_suggestion_session(db, suggestion_id);
    if (!sid) return std::unexpected(sid.error());
    // As accept answers: a dismissal of nothing is no dismissal.
    if (!*sid) return fail("Suggestion not found", ErrorKind::NotFound);
    auto in_scope = suggestion_session_in_scope(db, **sid);
    if (!in_scope) return std::unexpected(in_scope.error());
    if (!*in_scope) return fail("Suggestion not found", ErrorKind::NotFound);
    return db::resolve_suggestion(db, suggestion_id, "dismissed");
}

}  // namespace qv::meeting

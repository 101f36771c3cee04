#include "commands/transcript_commands.h"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "commands/command_args.h"
#include "core/events.h"
#include "core/json_parse.h"
#include "core/page_event_counters.h"
#include "db/segment_edits.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/suggestions.h"
#include "diarization/oracle.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace oracle = diarization::oracle;
using diarization::WriteSource;

Result<std::string> rows_answer(Result<std::vector<db::TranscriptSegment>> rows, std::string_view failure) {
    if (!rows) return fail(fmt::format(fmt::runtime(failure), rows.error().message()));
    return dump_json(ordered_json(*rows));
}

int lane_rank(const std::string& source) {
    if (source == db::kMicrophoneLane) return 0;
    return source == db::kSystemLane ? 1 : 2;
}

// The transcript's row order: start time, the microphone before system audio, then row id.
void sort_in_time_order(std::vector<db::TranscriptSegment>& rows) {
    std::ranges::sort(rows, [](const db::TranscriptSegment& a, const db::TranscriptSegment& b) {
        return std::tuple(a.start_time_seconds, lane_rank(a.audio_source), a.id) <
               std::tuple(b.start_time_seconds, lane_rank(b.audio_source), b.id);
    });
}

Result<std::string> get_transcript_segments(db::Database& db, const json& args) {
    const std::string& sid = arg_text(args, "sessionId");
    constexpr std::string_view failure = "Failed to get segments: {}";
    if (auto after_row = arg_optional<std::int64_t>(args, "afterRowId"))
        return rows_answer(db::get_segments_after(db, sid, *after_row), failure);
    // A sequence cursor alone is a sequence number: row ids and sequence numbers diverge as soon
    // as the other lane or a split row has taken ids.
    if (auto after_seq = arg_optional<std::int32_t>(args, "afterSequence")) {
        auto rows = db::get_segments_since(db, sid, *after_seq);
        if (rows) sort_in_time_order(*rows);
        return rows_answer(std::move(rows), failure);
    }
    return rows_answer(db::get_segments_after(db, sid, 0), failure);
}

// Whether the session belongs to the active scope; suggestion and topic rows carry no scope of
// their own.
Result<bool> session_in_scope(db::Database& db, const std::string& sid) {
    auto info = db::get_session_info(db, sid);
    if (!info) return std::unexpected(info.error());
    return info->has_value();
}

Result<std::string> get_transcript_suggestions(db::Database& db, const std::string& sid) {
    auto in_scope = session_in_scope(db, sid);
    if (!in_scope) return failf("Failed to get suggestions: {}", in_scope.error().message());
    if (!*in_scope) return std::string("[]");
    auto pending = db::get_pending_suggestions(db, sid);
    if (!pending) return failf("Failed to get suggestions: {}", pending.error().message());
    return dump_json(json(*pending));
}

// The first piece of the session's row with this sequence number; none when it has none.
Result<std::optional<db::TranscriptSegment>> suggestion_row(db::Database& db, const std::string& sid,
                                                            std::int32_t sequence) {
    auto rows = db::get_segments_since(db, sid, sequence - 1);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty() || rows->front().sequence_number != sequence) return std::nullopt;
    return std::move(rows->front());
}

// A user's speaker write of one row, on the row's own lane: the microphone keeps index 0, a
// system row takes the index a "Speaker N" label names, else keeps its own.
Status rename_row(db::Database& db, const std::string& sid, const db::TranscriptSegment& row,
                  const std::string& speaker) {
    std::int32_t index = 0;
    if (row.audio_source != db::kMicrophoneLane) {
        index = db::display_index_from_label(speaker, row.speaker_index);
        if (index == 0) index = -1;
    }
    auto written = oracle::route_update_segment_speaker(db, sid, row.sequence_number, speaker, index,
                                                        WriteSource::user_rename);
    if (!written) return std::unexpected(written.error());
    return {};
}

Status apply_suggestion(db::Database& db, const std::string& sid, const db::PendingSuggestion& s) {
    std::optional<std::int32_t> sequence;
    if (s.sequence_number && *s.sequence_number > std::numeric_limits<std::int32_t>::min() &&
        *s.sequence_number <= std::numeric_limits<std::int32_t>::max())
        sequence = static_cast<std::int32_t>(*s.sequence_number);
    const bool text = s.type == "text_correction" && s.suggested_text;
    const bool speaker = s.type == "speaker_identification" && s.suggested_speaker && !s.suggested_speaker->empty();
    if (!text && !speaker) return {};

    if (sequence) {
        auto row = suggestion_row(db, sid, *sequence);
        if (!row) return std::unexpected(row.error());
        if (!*row) return fail("Suggestion row not found");
        if (text) {
            auto edited = db::update_segment_text_by_id(db, sid, (*row)->id, *s.suggested_text);
            if (!edited) return std::unexpected(edited.error());
            return {};
        }
        return rename_row(db, sid, **row, *s.suggested_speaker);
    }
    // Without a row number a speaker suggestion names the rows by their shown speaker.
    if (!speaker || !s.original_speaker || s.original_speaker->empty()) return {};
    auto rows = db::get_segments(db, sid);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows)
        if (row.speaker == *s.original_speaker) (void)rename_row(db, sid, row, *s.suggested_speaker);
    return {};
}

Result<std::string> accept_suggestion(session::AppState& state, const json& args) {
    const std::string& sid = arg_text(args, "sessionId");
    const std::string& id = arg_text(args, "suggestionId");
    auto in_scope = session_in_scope(state.db, sid);
    if (!in_scope) return std::unexpected(in_scope.error());
    if (!*in_scope) return fail("Suggestion not found");
    auto pending = db::get_pending_suggestions(state.db, sid);
    if (!pending) return std::unexpected(pending.error());
    auto found = std::ranges::find(*pending, id, &db::PendingSuggestion::id);
    if (found == pending->end()) return fail("Suggestion not found");

    if (auto applied = apply_suggestion(state.db, sid, *found); !applied) return std::unexpected(applied.error());
    if (auto resolved = db::resolve_suggestion(state.db, id, "accepted"); !resolved)
        return std::unexpected(resolved.error());
    page_events::EMIT_TRANSCRIPT_CORRECTED.fetch_add(1, std::memory_order_relaxed);
    state.events().emit("transcript:corrected", dump_json(json{{"session_id", sid}}));
    return std::string("null");
}

Result<std::string> dismiss_suggestion(db::Database& db, const std::string& id) {
    auto sid = db::get_suggestion_session(db, id);
    if (!sid) return std::unexpected(sid.error());
    // An unknown id, or one of another account's session, changes nothing.
    if (!*sid) return std::string("null");
    auto in_scope = session_in_scope(db, **sid);
    if (!in_scope) return std::unexpected(in_scope.error());
    if (!*in_scope) return std::string("null");
    if (auto resolved = db::resolve_suggestion(db, id, "dismissed"); !resolved)
        return std::unexpected(resolved.error());
    return std::string("null");
}

}  // namespace

std::vector<NamedBody> transcript_command_bodies(session::AppState& state) {
    db::Database& db = state.db;
    return {
        {"get_transcript_segments", [&db](const CommandCall& c) { return get_transcript_segments(db, c.args); }},
        {"get_session_transcript",
         [&db](const CommandCall& c) {
             return rows_answer(db::get_segments(db, arg_text(c.args, "sessionId")), "Failed to get transcript: {}");
         }},
        {"get_transcript_suggestions",
         [&db](const CommandCall& c) { return get_transcript_suggestions(db, arg_text(c.args, "sessionId")); }},
        {"accept_suggestion", [&state](const CommandCall& c) { return accept_suggestion(state, c.args); }},
        {"dismiss_suggestion",
         [&db](const CommandCall& c) { return dismiss_suggestion(db, arg_text(c.args, "suggestionId")); }},
    };
}

}  // namespace qv::commands

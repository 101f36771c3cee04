#include "commands/transcript_commands.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "db/segments.h"
#include "meeting/transcript_suggestions.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

Result<Json> rows_answer(Result<std::vector<db::TranscriptSegment>> rows, std::string_view failure) {
    if (!rows) return fail(fmt::format(fmt::runtime(failure), rows.error().message()));
    return Json(*rows);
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

}  // namespace

Result<Json> get_transcript_segments(db::Database& db, const Args& args) {
    const std::string& sid = args.text("sessionId");
    constexpr std::string_view failure = "Failed to get segments: {}";
    if (auto after_row = args.opt_int64("afterRowId"))
        return rows_answer(db::get_segments_after(db, sid, *after_row), failure);
    // A sequence cursor alone is a sequence number: row ids and sequence numbers diverge as soon
    // as the other lane or a split row has taken ids.
    if (auto after_seq = args.opt_int32("afterSequence")) {
        auto rows = db::get_segments_since(db, sid, *after_seq);
        if (rows) sort_in_time_order(*rows);
        return rows_answer(std::move(rows), failure);
    }
    return rows_answer(db::get_segments_after(db, sid, 0), failure);
}

Result<Json> get_session_transcript(db::Database& db, const Args& args) {
    return rows_answer(db::get_segments(db, args.text("sessionId")), "Failed to get transcript: {}");
}

Result<Json> get_transcript_suggestions(db::Database& db, const Args& args) {
    auto pending = meeting::pending_suggestions(db, args.text("sessionId"));
    if (!pending) return failf("Failed to get suggestions: {}", pending.error().message());
    // Suggestions are built key by key: alphabetical.
    return Json(nlohmann::json(*pending));
}

Result<Json> accept_suggestion(session::AppState& state, const Args& args) {
    if (auto accepted =
            meeting::accept_suggestion(state.db, state.events(), args.text("sessionId"), args.text("suggestionId"));
        !accepted)
        return std::unexpected(accepted.error());
    return Json();
}

Result<Json> dismiss_suggestion(db::Database& db, const Args& args) {
    if (auto dismissed = meeting::dismiss_suggestion(db, args.text("suggestionId")); !dismissed)
        return std::unexpected(dismissed.error());
    return Json();
}

}  // namespace qv::commands

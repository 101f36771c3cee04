/*
 * Answers the page's session and stream requests by calling the store and turning its result into
 * JSON or a worded error. Most handlers end in session_answer or null_answer, which share the
 * error handling: the first sends a value, the second null. delete_session alone takes the
 * application state, because it must check which session is being recorded; the others need just
 * the database.
 */
#include "commands/session_commands.h"

#include <nlohmann/json.hpp>

#include "core/unicode.h"
#include "db/sessions.h"
#include "db/streams.h"
#include "db/topics.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// `failure` holds one "{}" for the cause's own message ("{}" alone passes it through). Session
// records keep their field order; everything else is built key by key.
template <class T>
Result<Json> session_answer(Result<T> value, std::string_view failure) {
    // The template arrives as a run-time value, hence fmt::runtime. The cause's kind is carried
    // over with the new text: a NotFound saying "x" under "Failed to list sessions: {}" becomes
    // "Failed to list sessions: x", still NotFound.
    if (!value) return fail(fmt::format(fmt::runtime(failure), value.error().message()), value.error().kind());
    // Plain nlohmann::json sorts object keys, so session lists skip that step and go straight to
    // Json.
    if constexpr (std::is_same_v<T, std::vector<db::SessionInfo>>) return Json(std::move(*value));
    else return Json(json(std::move(*value)));
}

Result<Json> null_answer(Status status, std::string_view failure) {
    if (!status) return fail(fmt::format(fmt::runtime(failure), status.error().message()), status.error().kind());
    return Json();
}

}  // namespace

Result<Json> get_sessions(db::Database& db, const Args&) {
    return session_answer(db::list_sessions(db), "Failed to list sessions: {}");
}

Result<Json> search_sessions(db::Database& db, const Args& args) {
    const auto& query = args.text("query");
    // The trim only decides whether the query is blank; a query with other text goes to the search
    // with its spaces intact.
    if (trim_unicode(query).empty()) return session_answer(db::list_sessions(db), "{}");
    auto rows = db::search_sessions(db, query);
    if (!rows) return failf("Search failed: {}", rows.error().message());
    // The search reads no stream id, so none is sent.
    std::vector<db::SessionInfo> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
        // The search row's title is a plain string, and an empty one is turned into an absent
        // title. The emptiness test runs before the move.
        out.push_back({.id = std::move(r.id),
                       .title = r.title.empty() ? std::nullopt : std::optional(std::move(r.title)),
                       .started_at = std::move(r.started_at),
                       .ended_at = std::move(r.ended_at),
                       .total_segments = static_cast<std::int32_t>(r.total_segments)});
    }
    return Json(out);
}

Result<Json> get_session_info(db::Database& db, const Args& args) {
    auto info = db::get_session_info(db, args.text("sessionId"));
    if (!info) return failf("Failed to load session: {}", info.error().message());
    // Two layers: a failed read was answered above, while a read that found no session gives null,
    // not an error.
    return *info ? Json(**info) : Json();
}

Result<Json> update_session_title(db::Database& db, const Args& args) {
    return null_answer(db::update_session_title(db, args.text("sessionId"), args.text("title")),
                       "Failed to update title: {}");
}

Result<Json> delete_session(session::AppState& state, const Args& args) {
    const auto& sid = args.text("sessionId");
    // Held across the delete, so a start cannot take up the session half way.
    return state.current_session_id.with([&](const std::optional<std::string>& current) -> Result<Json> {
        // With nothing recording, current is empty and equals no id, so the delete goes ahead.
        if (current == sid) return failf("Failed to delete session: Session is being recorded: {}", sid);
        return null_answer(db::delete_session(state.db, sid), "Failed to delete session: {}");
    });
}

Result<Json> get_archived_sessions(db::Database& db, const Args&) {
    auto rows = db::list_archived_sessions(db);
    if (!rows) return std::unexpected(rows.error());
    // A missing value keeps its key and is sent as null; both arms are made json because the
    // conditional needs one type.
    auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    json out = json::array();
    for (const auto& r : *rows) {
        out.push_back({{"archive_reason", or_null(r.archive_reason)},
                       {"id", r.id},
                       {"started_at", r.started_at},
                       {"title", or_null(r.title)},
                       {"total_segments", r.total_segments}});
    }
    return out;
}

Result<Json> get_archived_count(db::Database& db, const Args&) {
    return session_answer(db::archived_session_count(db), "{}");
}

Result<Json> unarchive_session(db::Database& db, const Args& args) {
    return session_answer(db::unarchive_session(db, args.text("sessionId")), "{}");
}

Result<Json> list_meeting_streams(db::Database& db, const Args&) { return session_answer(db::list_streams(db), "{}"); }

Result<Json> create_meeting_stream(db::Database& db, const Args& args) {
    return session_answer(
        db::create_stream(db, args.text("name"), args.opt_text("description"), args.opt_text("streamType")), "{}");
}

Result<Json> add_session_to_stream(db::Database& db, const Args& args) {
    return null_answer(db::add_session_to_stream(db, args.text("sessionId"), args.text("streamId")), "{}");
}

Result<Json> get_stream_sessions(db::Database& db, const Args& args) {
    return session_answer(db::get_stream_sessions(db, args.text("streamId")), "{}");
}

Result<Json> get_session_topics(db::Database& db, const Args& args) {
    const auto& sid = args.text("sessionId");
    // The row's contents are not used, just whether the active account has such a session.
    auto info = db::get_session_info(db, sid);
    if (!info) return failf("Failed to get topics: {}", info.error().message());
    // Topic rows carry no scope: another account's session reads as having none.
    if (!*info) return Json::array();
    return session_answer(db::get_topics(db, sid), "Failed to get topics: {}");
}

}  // namespace qv::commands

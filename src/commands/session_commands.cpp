#include "commands/session_commands.h"

#include <nlohmann/json.hpp>

#include "commands/command_args.h"
#include "core/json_parse.h"
#include "core/unicode.h"
#include "db/sessions.h"
#include "db/streams.h"
#include "db/topics.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// `failure` holds one "{}" for the cause's own message ("{}" alone passes it through).
template <class T>
Result<std::string> answer(Result<T> value, std::string_view failure) {
    if (!value) return fail(fmt::format(fmt::runtime(failure), value.error().message()));
    if constexpr (std::is_same_v<T, std::vector<db::SessionInfo>>) return dump_json(ordered_json(*value));
    else return dump_json(json(*value));
}

Result<std::string> null_answer(Status status, std::string_view failure) {
    if (!status) return fail(fmt::format(fmt::runtime(failure), status.error().message()));
    return std::string("null");
}

Result<std::string> search_sessions(db::Database& db, const std::string& query) {
    if (trim_unicode(query).empty()) return answer(db::list_sessions(db), "{}");
    auto rows = db::search_sessions(db, query);
    if (!rows) return failf("Search failed: {}", rows.error().message());
    // The search reads no stream id, so none is sent.
    std::vector<db::SessionInfo> out;
    out.reserve(rows->size());
    for (auto& r : *rows) {
        out.push_back({.id = std::move(r.id),
                       .title = r.title.empty() ? std::nullopt : std::optional(std::move(r.title)),
                       .started_at = std::move(r.started_at),
                       .ended_at = std::move(r.ended_at),
                       .total_segments = static_cast<std::int32_t>(r.total_segments)});
    }
    return dump_json(ordered_json(out));
}

Result<std::string> get_session_info(db::Database& db, const std::string& sid) {
    auto info = db::get_session_info(db, sid);
    if (!info) return failf("Failed to load session: {}", info.error().message());
    return *info ? dump_json(ordered_json(**info)) : std::string("null");
}

Result<std::string> delete_session(session::AppState& state, const std::string& sid) {
    // Held across the delete, so a start cannot take up the session half way.
    return state.current_session_id.with([&](const std::optional<std::string>& current) -> Result<std::string> {
        if (current == sid) return failf("Failed to delete session: Session is being recorded: {}", sid);
        return null_answer(db::delete_session(state.db, sid), "Failed to delete session: {}");
    });
}

Result<std::string> get_archived_sessions(db::Database& db) {
    auto rows = db::list_archived_sessions(db);
    if (!rows) return std::unexpected(rows.error());
    auto or_null = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    json out = json::array();
    for (const auto& r : *rows) {
        out.push_back({{"archive_reason", or_null(r.archive_reason)},
                       {"id", r.id},
                       {"started_at", r.started_at},
                       {"title", or_null(r.title)},
                       {"total_segments", r.total_segments}});
    }
    return dump_json(out);
}

Result<std::string> get_session_topics(db::Database& db, const std::string& sid) {
    auto info = db::get_session_info(db, sid);
    if (!info) return failf("Failed to get topics: {}", info.error().message());
    // Topic rows carry no scope: another account's session reads as having none.
    if (!*info) return std::string("[]");
    return answer(db::get_topics(db, sid), "Failed to get topics: {}");
}

}  // namespace

std::vector<NamedBody> session_command_bodies(session::AppState& state) {
    db::Database& db = state.db;
    return {
        {"get_sessions", [&db](const CommandCall&) { return answer(db::list_sessions(db), "Failed to list sessions: {}"); }},
        {"search_sessions", [&db](const CommandCall& c) { return search_sessions(db, arg_text(c.args, "query")); }},
        {"get_session_info", [&db](const CommandCall& c) { return get_session_info(db, arg_text(c.args, "sessionId")); }},
        {"update_session_title",
         [&db](const CommandCall& c) {
             return null_answer(db::update_session_title(db, arg_text(c.args, "sessionId"), arg_text(c.args, "title")),
                                "Failed to update title: {}");
         }},
        {"delete_session", [&state](const CommandCall& c) { return delete_session(state, arg_text(c.args, "sessionId")); }},
        {"get_archived_sessions", [&db](const CommandCall&) { return get_archived_sessions(db); }},
        {"get_archived_count", [&db](const CommandCall&) { return answer(db::archived_session_count(db), "{}"); }},
        {"unarchive_session",
         [&db](const CommandCall& c) { return answer(db::unarchive_session(db, arg_text(c.args, "sessionId")), "{}"); }},
        {"list_meeting_streams", [&db](const CommandCall&) { return answer(db::list_streams(db), "{}"); }},
        {"create_meeting_stream",
         [&db](const CommandCall& c) {
             return answer(db::create_stream(db, arg_text(c.args, "name"), arg_optional<std::string>(c.args, "description"),
                                             arg_optional<std::string>(c.args, "streamType")),
                           "{}");
         }},
        {"add_session_to_stream",
         [&db](const CommandCall& c) {
             return null_answer(
                 db::add_session_to_stream(db, arg_text(c.args, "sessionId"), arg_text(c.args, "streamId")), "{}");
         }},
        {"get_stream_sessions",
         [&db](const CommandCall& c) { return answer(db::get_stream_sessions(db, arg_text(c.args, "streamId")), "{}"); }},
        {"get_session_topics",
         [&db](const CommandCall& c) { return get_session_topics(db, arg_text(c.args, "sessionId")); }},
    };
}

}  // namespace qv::commands

#include "commands/meeting_note_commands.h"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/sessions.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const std::string& note_arg(const json& args, const char* key) { return args.at(key).get_ref<const std::string&>(); }

template <class T>
std::optional<T> note_optional(const json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

Result<std::string> notes_answer(Result<std::vector<db::MeetingNote>> notes, std::string_view failure) {
    if (!notes) return fail(fmt::format(fmt::runtime(failure), notes.error().message()));
    return dump_json(ordered_json(*notes));
}

Result<std::string> add_meeting_note(db::Database& db, const json& args) {
    const std::string id = new_uuid_v4();
    const auto tags = note_optional<std::string>(args, "tags").value_or("[]");
    auto added = db::add_note(db, id, note_arg(args, "sessionId"), note_arg(args, "text"),
                              note_optional<double>(args, "timestampSeconds"),
                              note_optional<std::int32_t>(args, "linkedSegmentSeq"), tags);
    if (!added) return failf("Failed to add note: {}", added.error().message());
    return dump_json(json(id));
}

std::string get_prior_meeting_notes(db::Database& db, const std::string& session_id) {
    return dump_json(ordered_json(db::get_prior_notes(db, session_id, kPriorMeetingLimit)));
}

// Seconds to milliseconds, held at the ends of the range instead of overflowing.
std::int64_t note_ms(std::int64_t seconds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
    if (seconds > kMax) return std::numeric_limits<std::int64_t>::max();
    if (seconds < -kMax) return std::numeric_limits<std::int64_t>::min();
    return seconds * 1000;
}

Result<std::string> add_highlight(session::AppState& state, const json& args) {
    const std::string id = new_uuid_v4();
    const auto& type = note_arg(args, "highlightType");
    const auto& text = note_arg(args, "text");
    const auto start = args.at("segmentStart").get<std::int64_t>();
    if (auto stored = db::insert_highlight(state.db, id, note_arg(args, "sessionId"), type, text, start,
                                           args.at("segmentEnd").get<std::int64_t>());
        !stored)
        return failf("Failed to add highlight: {}", stored.error().message());
    state.sync_client.with([&](const std::shared_ptr<session::WorkspaceSync>& client) {
        // The client answers "Not connected" while no realtime connection is open; the highlight
        // is kept either way.
        if (client) {
            (void)client->send_highlight(type, text, std::nullopt, note_ms(start));
            return;
        }
        static std::once_flag said;
        std::call_once(said,
                       [] { log("[highlight] no realtime workspace client in this build; highlights stay local"); });
    });
    return dump_json(json(id));
}

Result<std::string> get_session_highlights(db::Database& db, const std::string& session_id) {
    auto rows = db::get_highlights(db, session_id);
    if (!rows) return failf("Failed to get highlights: {}", rows.error().message());
    // Objects built here have their keys in alphabetical order.
    json out = json::array();
    for (const auto& h : *rows) {
        out.push_back({{"created_at", h.created_at},
                       {"highlight_type", h.type},
                       {"id", h.id},
                       {"segment_end", h.segment_end},
                       {"segment_start", h.segment_start},
                       {"text", h.text}});
    }
    return dump_json(out);
}

// The three note edits: a note that is missing or of another scope changes nothing and is no error.
NamedBody note_edit(std::string_view name, db::Database& db, std::string_view failure,
                    Status (*edit)(db::Database&, const json&)) {
    return {name, [&db, failure, edit](const CommandCall& c) -> Result<std::string> {
                if (auto done = edit(db, c.args); !done)
                    return fail(fmt::format(fmt::runtime(failure), done.error().message()));
                return std::string("null");
            }};
}

}  // namespace

std::vector<NamedBody> meeting_note_command_bodies(session::AppState& state) {
    db::Database& db = state.db;
    return {
        {"get_meeting_notes",
         [&db](const CommandCall& c) {
             return notes_answer(db::get_notes(db, note_arg(c.args, "sessionId")), "Failed to get notes: {}");
         }},
        {"add_meeting_note", [&db](const CommandCall& c) { return add_meeting_note(db, c.args); }},
        note_edit("update_meeting_note", db, "Failed to update note: {}",
                  [](db::Database& d, const json& a) {
                      return db::update_note(d, note_arg(a, "noteId"), note_arg(a, "text"));
                  }),
        note_edit("delete_meeting_note", db, "Failed to delete note: {}",
                  [](db::Database& d, const json& a) { return db::delete_note(d, note_arg(a, "noteId")); }),
        note_edit("dismiss_meeting_note", db, "Failed to dismiss note: {}",
                  [](db::Database& d, const json& a) {
                      return db::set_note_status(d, note_arg(a, "noteId"), "dismissed");
                  }),
        {"get_prior_meeting_notes",
         [&db](const CommandCall& c) -> Result<std::string> {
             return get_prior_meeting_notes(db, note_arg(c.args, "sessionId"));
         }},
        {"add_highlight", [&state](const CommandCall& c) { return add_highlight(state, c.args); }},
        {"get_session_highlights",
         [&db](const CommandCall& c) { return get_session_highlights(db, note_arg(c.args, "sessionId")); }},
    };
}

}  // namespace qv::commands

#include "commands/meeting_note_commands.h"

#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/uuid.h"
#include "db/highlights.h"
#include "db/notes.h"
#include "db/sessions.h"
#include "session/app_state.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// `failure` holds one "{}" for the store's error text.
Result<Json> note_answer(Result<std::vector<db::MeetingNote>> notes, std::string_view failure) {
    if (!notes) return fail(fmt::format(fmt::runtime(failure), notes.error().message()), notes.error().kind());
    return Json(*notes);
}

Result<Json> note_edit(Status done, std::string_view failure) {
    if (!done) return fail(fmt::format(fmt::runtime(failure), done.error().message()), done.error().kind());
    return Json();
}

// Seconds to milliseconds, held at the ends of the range instead of overflowing.
std::int64_t note_ms(std::int64_t seconds) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1000;
    if (seconds > kMax) return std::numeric_limits<std::int64_t>::max();
    if (seconds < -kMax) return std::numeric_limits<std::int64_t>::min();
    return seconds * 1000;
}

}  // namespace

Result<Json> get_meeting_notes(db::Database& db, const Args& args) {
    return note_answer(db::get_notes(db, args.text("sessionId")), "Failed to get notes: {}");
}

Result<Json> add_meeting_note(db::Database& db, const Args& args) {
    std::string id = new_uuid_v4();
    const auto tags = args.opt_text("tags").value_or("[]");
    auto added = db::add_note(db, id, args.text("sessionId"), args.text("text"), args.opt_number("timestampSeconds"),
                              args.opt_int32("linkedSegmentSeq"), tags);
    if (!added) return failf_as(added.error(), "Failed to add note: {}", added.error().message());
    return Json(std::move(id));
}

Result<Json> update_meeting_note(db::Database& db, const Args& args) {
    return note_edit(db::update_note(db, args.text("noteId"), args.text("text")), "Failed to update note: {}");
}

Result<Json> delete_meeting_note(db::Database& db, const Args& args) {
    return note_edit(db::delete_note(db, args.text("noteId")), "Failed to delete note: {}");
}

Result<Json> dismiss_meeting_note(db::Database& db, const Args& args) {
    return note_edit(db::set_note_status(db, args.text("noteId"), "dismissed"), "Failed to dismiss note: {}");
}

Result<Json> get_prior_meeting_notes(db::Database& db, const Args& args) {
    return Json(db::get_prior_notes(db, args.text("sessionId"), kPriorMeetingLimit));
}

Result<Json> add_highlight(session::AppState& state, const Args& args) {
    std::string id = new_uuid_v4();
    const auto& type = args.text("highlightType");
    const auto& text = args.text("text");
    const auto start = args.int64("segmentStart");
    if (auto stored = db::insert_highlight(state.db, id, args.text("sessionId"), type, text, start,
                                           args.int64("segmentEnd"));
        !stored)
        return failf_as(stored.error(), "Failed to add highlight: {}", stored.error().message());
    state.sync_client.with([&](const std::shared_ptr<session::WorkspaceSync>& client) {
        // The client answers "Not connected" while no realtime connection is open (not logged);
        // the highlight is kept either way.
        if (client) {
            if (auto sent = client->send_highlight(type, text, std::nullopt, note_ms(start));
                !sent && client->is_connected())
                qv::log("[sync] Sending a highlight failed: {}", sent.error().describe());
            return;
        }
        static std::once_flag said;
        std::call_once(said,
                       [] { log("[highlight] no realtime workspace client in this build; highlights stay local"); });
    });
    return Json(std::move(id));
}

Result<Json> get_session_highlights(db::Database& db, const Args& args) {
    auto rows = db::get_highlights(db, args.text("sessionId"));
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
    return out;
}

}  // namespace qv::commands

/*
 * Carries the page's commitment calls to the commitment store and shapes the answers. Each body
 * reads its arguments by key, calls the store and answers either the JSON form of what came back
 * or an error with the command's own words before the store's text. Adding also looks up the named
 * session first and draws the new id itself, so the id is answered without reading the row back.
 * The database is the one state the calls share.
 */
#include "commands/commitment_commands.h"

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "db/commitments.h"
#include "db/sessions.h"

namespace qv::commands {
namespace {

// `failure` holds one "{}" for the store's error text.
template <class T>
Result<Json> commitment_answer(Result<T> r, std::string_view failure) {
    // The pattern arrives at run time, so fmt cannot check it while compiling: a second
    // placeholder would throw here, and bodies must not throw. The store's error kind goes along
    // because it picks the HTTP status.
    if (!r) return fail(fmt::format(fmt::runtime(failure), r.error().message()), r.error().kind());
    return Json(std::move(*r));
}

}  // namespace

Result<Json> add_commitment(db::Database& db, const Args& args) {
    // A commitment tied to a meeting that is not there would be listed under no meeting.
    if (const auto& session = args.opt_text("sessionId")) {
        if (auto found = db::require_session(db, *session); !found)
            return failf_as(found.error(), "Failed to add commitment: {}", found.error().message());
    }
    // Copied into the record below and moved out only in the answer, since both need it.
    std::string id = new_uuid_v4();
    if (auto added = db::add_commitment_with_assignment(db, {.id = id,
                                                             .session_id = args.opt_text("sessionId"),
                                                             .type = args.text("ctype"),
                                                             .owner = args.text("owner"),
                                                             .description = args.text("description"),
                                                             .assignee = args.opt_text("assignee"),
                                                             .deadline = args.opt_text("deadline")});
        !added)
        return failf_as(added.error(), "Failed to add commitment: {}", added.error().message());
    return Json(std::move(id));
}

Result<Json> get_commitments(db::Database& db, const Args& args) {
    return commitment_answer(db::get_commitments(db, args.opt_text("status")), "Failed to get commitments: {}");
}

Result<Json> get_session_commitments(db::Database& db, const Args& args) {
    return commitment_answer(db::get_session_commitments(db, args.text("sessionId"), args.opt_text("status")),
                             "Failed to get session commitments: {}");
}

Result<Json> resolve_commitment(db::Database& db, const Args& args) {
    if (auto done = db::resolve_commitment(db, args.text("id"), args.opt_text("sessionId")); !done)
        return failf("Failed to resolve commitment: {}", done.error().message());
    return Json();
}

Result<Json> set_commitment_mine(db::Database& db, const Args& args) {
    // An absent or null `mine` reaches the store as an empty optional, so it stays distinct from
    // false.
    return commitment_answer(db::update_commitment_mine(db, args.text("commitmentId"), args.opt_flag("mine")),
                             "Failed to update commitment ownership: {}");
}

Result<Json> update_commitment_assignee(db::Database& db, const Args& args) {
    return commitment_answer(db::update_commitment_assignee(db, args.text("commitmentId"),
                                                            args.text("assigneePersonId"), args.text("assigneeName")),
                             "Failed to update commitment assignee: {}");
}

}  // namespace qv::commands

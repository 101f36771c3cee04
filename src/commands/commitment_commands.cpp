#include "commands/commitment_commands.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/uuid.h"
#include "db/commitments.h"

namespace qv::commands {
namespace {

using nlohmann::json;

const std::string& commitment_arg(const CommandCall& call, const char* key) {
    return call.args.at(key).get_ref<const std::string&>();
}

// An optional argument: absent and null alike are none.
std::optional<std::string> commitment_opt(const CommandCall& call, const char* key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::nullopt;
    return it->get<std::string>();
}

// `failure` holds one "{}" for the store's error text.
template <class T>
Result<std::string> commitment_answer(const Result<T>& r, std::string_view failure) {
    if (!r) return fail(fmt::format(fmt::runtime(failure), r.error().message()));
    return dump_json(json(*r));
}

Result<std::string> add_commitment(db::Database& db, const CommandCall& call) {
    const std::string id = new_uuid_v4();
    if (auto added = db::add_commitment_with_assignment(db, {.id = id,
                                                             .session_id = commitment_opt(call, "sessionId"),
                                                             .type = commitment_arg(call, "ctype"),
                                                             .owner = commitment_arg(call, "owner"),
                                                             .description = commitment_arg(call, "description"),
                                                             .assignee = commitment_opt(call, "assignee"),
                                                             .deadline = commitment_opt(call, "deadline")});
        !added)
        return failf("Failed to add commitment: {}", added.error().message());
    return dump_json(json(id));
}

}  // namespace

std::vector<NamedBody> commitment_command_bodies(db::Database& db) {
    return {
        {"add_commitment", [&db](const CommandCall& call) { return add_commitment(db, call); }},
        {"get_commitments",
         [&db](const CommandCall& call) {
             return commitment_answer(db::get_commitments(db, commitment_opt(call, "status")),
                                      "Failed to get commitments: {}");
         }},
        {"get_session_commitments",
         [&db](const CommandCall& call) {
             return commitment_answer(db::get_session_commitments(db, commitment_arg(call, "sessionId"),
                                                                  commitment_opt(call, "status")),
                                      "Failed to get session commitments: {}");
         }},
        {"resolve_commitment",
         [&db](const CommandCall& call) -> Result<std::string> {
             if (auto done = db::resolve_commitment(db, commitment_arg(call, "id"), commitment_opt(call, "sessionId"));
                 !done)
                 return failf("Failed to resolve commitment: {}", done.error().message());
             return std::string("null");
         }},
        {"set_commitment_mine",
         [&db](const CommandCall& call) {
             auto mine = call.args.find("mine");
             const std::optional<bool> value =
                 mine == call.args.end() || mine->is_null() ? std::nullopt : std::optional(mine->get<bool>());
             return commitment_answer(db::update_commitment_mine(db, commitment_arg(call, "commitmentId"), value),
                                      "Failed to update commitment ownership: {}");
         }},
        {"update_commitment_assignee",
         [&db](const CommandCall& call) {
             return commitment_answer(db::update_commitment_assignee(db, commitment_arg(call, "commitmentId"),
                                                                     commitment_arg(call, "assigneePersonId"),
                                                                     commitment_arg(call, "assigneeName")),
                                      "Failed to update commitment assignee: {}");
         }},
    };
}

}  // namespace qv::commands

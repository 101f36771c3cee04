// Commitments: what someone in a meeting undertook to do, one row of `commitments` each, open
// until resolved, shared by every account on the machine.
//
// The commitment object: id, type, owner, description, status, created_at (strings; a row with
// one of them NULL is unreadable), session_id, assignee, assignee_person_id, assignee_source,
// deadline (strings or null), assignee_confidence (a number or null), and in the 13-key form
// also mine (true, false, or null when never set). get_commitments gives the 12-key form.
//
// assignee_source "user" marks an assignment the user made (update_commitment_assignee); the
// action-item store never overwrites it. Status: "open" --resolve_commitment--> "completed";
// adding the same id again reopens it with everything but the new values reset.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {

class Database;

struct NewCommitment {
    std::string id;
    std::optional<std::string> session_id;
    std::string type;  // "action_item", ...
    std::string owner;
    std::string description;
    std::optional<std::string> assignee;
    std::optional<std::string> deadline;  // free text, as heard
    std::optional<std::string> assignee_person_id;
    std::optional<std::string> assignee_source;  // "ai", "user", ...
    std::optional<double> assignee_confidence;
};

// INSERT OR REPLACE: an existing id is replaced whole (status "open", mine and the resolution
// columns cleared, created_at now).
Status add_commitment_with_assignment(Database& db, const NewCommitment& c);
// Every commitment with that status (every one for none), newest first; 12-key objects.
Result<std::vector<nlohmann::json>> get_commitments(Database& db, std::optional<std::string_view> status);
// The session's commitments, optionally of one status, newest first; 13-key objects.
Result<std::vector<nlohmann::json>> get_session_commitments(Database& db, std::string_view session_id,
                                                            std::optional<std::string_view> status);
// None when no row has the id; an unreadable row is the error.
Result<std::optional<nlohmann::json>> get_commitment_by_id(Database& db, std::string_view id);
// Status "completed", resolved now in `session_id`; an unknown id changes nothing and succeeds.
Status resolve_commitment(Database& db, std::string_view id, std::optional<std::string_view> session_id);
// Sets mine (none clears it) and returns the row after the change; "commitment not found".
Result<nlohmann::json> update_commitment_mine(Database& db, std::string_view id, std::optional<bool> mine);
// The user's assignment: assignee and owner become the trimmed name, source "user", confidence
// 1.0. "assignee name cannot be empty" before any write; "commitment not found".
Result<nlohmann::json> update_commitment_assignee(Database& db, std::string_view id,
                                                  std::string_view assignee_person_id, std::string_view assignee_name);

// The id of the session's first open commitment whose description matches, SQLite's TRIM
// (spaces only) and LOWER (A-Z only) applied to both sides; none when there is none.
Result<std::optional<std::string>> find_open_commitment_by_description(Database& db, std::string_view session_id,
                                                                       std::string_view description);
// A model-made assignment of the row (owner and assignee = `name`, source "ai"), written only
// while the row's assignee is blank or came from the model: never over the user's or another
// writer's. Returns the rows changed (0 or 1).
Result<int> refresh_ai_commitment_assignee(Database& db, std::string_view id, std::string_view name,
                                           std::optional<std::string_view> person_id, double confidence);

}  // namespace qv::db

// What someone owes after a meeting: add_commitment, get_commitments, get_session_commitments,
// resolve_commitment, set_commitment_mine and update_commitment_assignee, thin over the
// commitment rows of the memory store (db/commitments.h). Commitments are shared by every
// account on the machine, so none of these filters by scope.
#pragma once

#include <vector>

#include "commands/command_body.h"

namespace qv::db {
class Database;
}

namespace qv::commands {

// The six bodies; `db` must outlive every call.
std::vector<NamedBody> commitment_command_bodies(db::Database& db);

}  // namespace qv::commands

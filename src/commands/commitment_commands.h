// What someone owes after a meeting: add_commitment, get_commitments, get_session_commitments,
// resolve_commitment, set_commitment_mine and update_commitment_assignee, thin over the
// commitment rows of the memory store (db/commitments.h). Commitments are shared by every
// account on the machine, so none of these filters by scope.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> add_commitment(db::Database& db, const Args& args);   // the new commitment's id
Result<Json> get_commitments(db::Database& db, const Args& args);
Result<Json> get_session_commitments(db::Database& db, const Args& args);
Result<Json> resolve_commitment(db::Database& db, const Args& args);
Result<Json> set_commitment_mine(db::Database& db, const Args& args);
Result<Json> update_commitment_assignee(db::Database& db, const Args& args);

}  // namespace qv::commands

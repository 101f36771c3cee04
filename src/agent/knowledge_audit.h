// The knowledge audit: a plain-text health report of the local memory that the assistant reads
// before it answers or proposes clean-up: how much is known, thin entities, names that look
// like duplicates, important facts that are vague, the state of recent meetings, what waits for
// the user's approval and how much background work is queued. It only reads.
//
// Its reads are bounded whatever the store holds: 100 entities' facts, 80 names compared pair
// by pair (3,160 pairs), 10 vague facts, 50 meetings.
#pragma once

#include <string>

#include "agent/tool_exec.h"

namespace qv::db {
class Database;
}

namespace qv::agent {

// The report; every read failure only empties its section (the header and the meetings line
// always appear), so it never fails.
std::string execute_audit_knowledge(db::Database& db);

namespace tools {
ToolResult audit_knowledge(const ToolCall& call);
}  // namespace tools

}  // namespace qv::agent

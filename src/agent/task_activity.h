// The background-activity view: the agent-task queue as the page shows it. A snapshot groups
// the recent tasks by what they are about (an entity, a meeting, or nothing) with four counters
// for the header; older pages come from the archive. Both hide research-confusion items: review
// questions in which the agent only says a subject is too broad or too vague to research.
//
//   auto snapshot = agent::activity_snapshot(db);        // the page polls this every 10 s
//   auto page = agent::older_activity(db, 30, 30);
//
// Every object is written with its keys in ascending order. Nothing here writes.
// Thread rule: any thread that may use the handle; each query takes the lock for itself only,
// so the counters and the list of one snapshot may come from slightly different moments.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
struct AgentTask;
}  // namespace qv::db

namespace qv::agent {

// How many recent tasks a snapshot reads (fewer are shown when some are hidden).
inline constexpr std::int64_t kRecentActivityLimit = 30;

// id, task_type, description, status, activity_status (the short label), result,
// facts_affected, created_at, completed_at.
nlohmann::json activity_task_json(const db::AgentTask& task);
// A "user_review" task whose description or result says the subject cannot be researched.
bool is_internal_research_confusion_task(const db::AgentTask& task);

// {facts_today, groups, needs_approval, older_count, pending, ungrouped}. Fails only when the
// recent-task read fails; a failed counter is 0, a failed setting read its default. The groups
// come in the order their first task appears.
Result<nlohmann::json> activity_snapshot(db::Database& db);
// Archived tasks, newest first, `limit` after skipping `offset`, hidden ones dropped after
// paging (so a page may be short).
Result<nlohmann::json> older_activity(db::Database& db, std::int64_t offset, std::int64_t limit);

}  // namespace qv::agent

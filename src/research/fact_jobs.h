// The fact upkeep jobs of the idle worker, each on one entity (or pair) named in its context:
//
//   "validate"     {"entity", "attribute", "value"}: a transcript fact is confirmed as is; a web
//                  fact is compared with its page (or a search when the page is gone), any other
//                  with a search. CONFIRMED raises confidence, OUTDATED: new writes the new value,
//                  or asks the user when the fact is locked or theirs.
//   "consolidate"  {"entity"}: the model's PRUNE / LOCK / CONFLICT lines on the numbered facts.
//   "prune_noise"  {"entity", "meeting_title"?, "goal"?}: NOISE deletes, STALE halves the
//                  confidence, ENRICH queues a "deepen" job.
//   "clean"        {"entity_a", "entity_b"}: MERGE: name merges the pair, B into A only when the
//                  model names A.
//   "deepen"       {"entity", "attribute", "value"}: a vague fact rewritten from its page or a
//                  search.
// Locked facts are never changed by the model; only a write that took effect is counted.
// Validation's and deepening's page reads and searches wait for the user's approval
// (agent/background_requests.h): the job is held, and the approved run sends what was shown.
//
// JobHandlers of the dispatch table (idle_jobs.h). Thread rule: the idle cycle's thread and
// Database; model calls and page reads block.
#pragma once

#include <string_view>

#include "core/error.h"

namespace qv::db {
class Database;
struct AgentTask;
}  // namespace qv::db
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

Status exec_validate(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);
// Applies the model's verdict on (entity, attribute, value) and completes the task.
Status handle_validation_result(db::Database& db, std::string_view entity, std::string_view attribute,
                                std::string_view value, std::string_view reply, std::string_view task_id);
Status exec_consolidate(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);
Status exec_prune_noise(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);
Status exec_clean(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);
Status exec_deepen(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);

}  // namespace qv::research

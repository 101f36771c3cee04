// The research review of a meeting prep ("review_research"): the model sees the prep, what the
// user said in its chat, the research already done and the stored knowledge, and answers with
// action lines that the job carries out:
//   SEARCH: query — why     settled against local knowledge, queued as research when worth it
//   STORE: entity.attribute = value   a fact from the chat that was never stored
//   CLEANUP: entity         a "prune_noise" job for an entity whose data looks wrong
//   ENOUGH                  stop reading
// The job completes with one summary text per action that had an effect; their number is the
// facts-affected count. Only facts the store actually wrote count (a locked fact is refused).
//
// A JobHandler of the dispatch table (idle_jobs.h). Thread rule: the idle cycle's thread and
// Database.
#pragma once

#include "core/error.h"

namespace qv::db {
class Database;
struct AgentTask;
}  // namespace qv::db
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

Status exec_review_research(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);

}  // namespace qv::research

// The kinds of job the idle worker runs and the handler of each: the dispatch table. A job is a
// row of `agent_tasks` (db/agent_tasks.h); its exact `task_type` picks the row here.
//
// The handler contract, the same for every kind:
//   - the cycle has claimed the job ("in_progress") before it calls the handler;
//   - the handler ends the job itself: db::complete_task, db::skip_task, or a quality-checked
//     finish; while it works it may publish progress with db::update_task_progress;
//   - an error it returns leaves the ending to the cycle, which skips the job with
//     "error: <message>"; success without an ending leaves the job running until the stuck-job
//     release skips it.
// Handlers that need less than the database, the engine and the job take what they need and
// ignore the rest.
//
// Adding a kind's handler: write `Status exec_<kind>(db::Database&, const llm::SharedLlmEngine&,
// const db::AgentTask&)` in its own file and give it a row in idle_jobs.cpp; nothing else
// changes. A kind with no row is skipped as unknown;
// "user_review" has none, on purpose: it waits for the user and is never run.
//
// Thread rule: the table is built once and read-only; handlers run on the cycle's thread with
// the cycle's Database.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::db {
class Database;
struct AgentTask;
}  // namespace qv::db
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

using JobHandler = std::function<Status(db::Database&, const llm::SharedLlmEngine&, const db::AgentTask&)>;

struct JobKind {
    std::string_view task_type;
    JobHandler run;
};
using JobTable = std::vector<JobKind>;

// Every runnable kind of the program, each with its handler.
const JobTable& idle_job_table();
// The row of exactly that kind; null when the table has none.
const JobKind* find_job(const JobTable& table, std::string_view task_type);

// The string member `key` of the job's context (JSON text); "" when the context is missing,
// not a JSON object, or the member is missing or not a string.
std::string job_context_text(const db::AgentTask& task, std::string_view key);

// The prep a job is about: the context's string "prep_id" when it has one (even ""), else the
// job's own prep; "" for none.
std::string job_prep_id(const db::AgentTask& task);

}  // namespace qv::research

// The "research" job: one research pass on one entity or topic for an upcoming meeting.
//
//   context {"entity": "acme_corp", "meeting_title": "...", "goal": "...", "search_query": "..."}
//   -> what is known -> the model decides whether and what to search (and, the first time for a
//      prep and entity, authors the research target, kept under "research" / "<prep>|<entity>")
//   -> one background search -> one chosen page read -> web_facts.h checks, extracts, stores,
//      measures, may queue one follow-up and completes the job.
//
// The search and the page read go out only on the user's yes, unless the query is a line the user
// typed (agent/background_requests.h): the job is held with its query, and the approved run
// searches exactly that (and reads one page of its results) without deciding again.
//
// Other endings: no entity skips the job ("missing entity"); an entity the model cannot search
// accurately, with no meeting knowledge that makes it specific, is done as "Skipped: <reason>";
// a search that finds nothing falls back to the model's own knowledge at 0.5 confidence. A prep's
// job keeps its research ledger row current (adopting the job into the ledger when it has none).
//
// Settings read: "entity_kind:<entity>" (written once: person, company, project or topic), the
// web reading settings of agent/web_tools.h, among them the two hosts whose links are never read.
//
// A JobHandler of the dispatch table (idle_jobs.h). Thread rule: the idle cycle's thread and
// Database; model calls and page reads block.
#pragma once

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

Status exec_research(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);

// The links of a results text worth reading, in order: per line the first "https://" up to a
// blank, '"', ')' or ']'; at least 16 bytes, naming no excluded host and no "accounts.", no
// repeats, at most 5.
std::vector<std::string> research_url_candidates(std::string_view results, const std::vector<std::string>& excluded_hosts);

}  // namespace qv::research

// Maintenance job generation: what an idle cycle that found the queue empty asks to refill it.
// The jobs it queues run in later cycles, never in the cycle that asked. Rules, in order (a
// rule marked 15 ends the whole pass once 15 jobs are counted):
//   0  more than 50 jobs pending or running: nothing at all
//   1  scan_transcript per unscanned ended meeting (15)
//   2  notes_ingest_meeting per recent ended meeting with notes, insights, highlights or topics (15)
//   3  notes_ai_block_refresh per due living note work (15)
//   4  prep research through the planner for the 3 soonest preps (15)
//   5  review_research and generate_notes or refine_notes for the same preps
//   6  meeting_audit
//   7  clean per pair of entity names at most 2 edits apart (15)
//   8  deepen per fact the model calls too vague
//   9  prune_noise per entity holding facts from the web or research (15)
//   10 review_commitments from 4 open commitments
//   11 user_review proposing streams of related meetings the model groups
// Rules 2 and 3 need the notes assistant (idle_notes_hooks.h): without it their jobs could only
// be skipped, so they queue none. Each job is deduplicated against open ones and those done in
// the last 24 hours (db::task_exists, or the prep's own jobs for rule 5).
//
// The counter counts every job tried, a failed insert included, plus what the note works and the
// planner report. Failed reads of sessions and preps skip their rule, a failed model request
// ends its rule; other store failures end the pass with the error (jobs queued stay queued).
//
// Thread rule: the idle cycle's thread and Database.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

// Queues the maintenance jobs that are due; returns how many were counted.
Result<std::int64_t> generate_maintenance_tasks(db::Database& db, const llm::SharedLlmEngine& engine);

}  // namespace qv::research

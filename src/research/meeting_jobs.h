// The meeting housekeeping jobs of the idle worker:
//
//   "scan_transcript"  {"session_id", "title"}: the first two ~3000-byte chunks of a finished
//       meeting go to the model twice each (fact lines; DECISION / ACTION / QUESTION lines), its
//       notes are mined for facts, and entities known only by one or two facts get "research".
//   "meeting_audit"    archives empty and old near-empty recordings of the active scope, closes
//       sessions left open (never while recording), queues scans of unscanned meetings, asks the
//       user about preps unused for 7 days, queues "scan_prep" for preps with a chat, and
//       archives old finished jobs.
//   "review_commitments"  the model names stale open action items; each becomes a user review
//       whose approval resolves it.
//   "scan_prep"        {"prep_id"}: fact lines the user typed in a prep chat, stored as theirs.
//
// JobHandlers of the dispatch table (idle_jobs.h). Thread rule: the idle cycle's thread and
// Database; the model calls block.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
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

// Numbers the transcript scans of this process in their telemetry lines.
inline std::atomic<std::uint64_t> IDLE_CYCLE_COUNT{0};

Status exec_scan_transcript(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task);
Status exec_meeting_audit(db::Database& db, const db::AgentTask& task);
Status exec_review_commitments(db::Database& db, const llm::SharedLlmEngine& engine, std::string_view task_id);
Status exec_scan_prep(db::Database& db, const db::AgentTask& task);

// This process's resident memory in whole megabytes; none when it cannot be read.
std::optional<std::uint64_t> read_rss_mb_idle();

// Line chunks of at most ~3000 bytes; each later chunk starts with the last two lines of the
// one before. A line is never split, so a single long line is one chunk.
std::vector<std::string> chunk_transcript(std::string_view transcript);

}  // namespace qv::research

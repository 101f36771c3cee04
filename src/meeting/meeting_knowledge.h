// Meeting knowledge extraction: after a recording, the meeting's decisions, facts, numbers and
// commitments and its people, asked of the local model as background work and stored.
//
//   gate -> model ready -> transcript (its first 6,000 bytes)
//        -> knowledge request (JSON)  -> `knowledge` rows, facts, commitments
//        -> people request (JSON)     -> `people` rows, found by name or added
//        -> the report
//        -> relationships between the fact entities, stale domains rebuilt (background only)
//
// Every run re-reads the whole transcript; the 50 newest knowledge rows are the model's guard
// against storing an item twice. The counts are of rows written.
//
// Thread rule: blocks the calling thread on the database and on up to three model requests.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
struct LlmHost;
}

namespace qv::meeting {

inline constexpr std::size_t kKnowledgeTranscriptBytes = 6000;
// Rows read first for that text; a meeting whose first rows do not fill it is read whole.
inline constexpr std::int64_t kKnowledgeHeadRows = 256;

// {"status": "skipped", "reason"}, {"status": "empty", "message"} or {"status": "complete",
// "session_id", "extracted": {"decisions", "facts", "numbers", "commitments", "people"}}.
// Errors: the model start's text, "Failed to load transcript: …".
Result<nlohmann::ordered_json> extract_meeting_knowledge(db::Database& db, const llm::LlmHost& host,
                                                         std::string_view session_id);

}  // namespace qv::meeting

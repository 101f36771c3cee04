// The prep-deep run: chat that belongs to one meeting prep. It runs the agent loop in Prep mode
// with the larger budget while the web tools use their prep caps, then has the research
// planner queue the prep's background research.
//
//   auto answer = agent::agent_loop_prep_deep(engine, db, prep_id, "Research their pricing", history);
//
// PREP_MODE is set from the start until after the planning, and the web counters start again
// from 0: both are process-wide, so a run that overlaps this one sees the prep caps, and the
// first prep-deep run to end clears the flag for all. Runs on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::agent {

// At most this many research items are planned after a run.
inline constexpr std::size_t kPrepResearchAfterChat = 5;

// The loop's answer or its error; planning runs either way and its failure changes neither.
// `user_words` is what the user typed when `message` carries more (a routing note, documents);
// `message` itself when absent.
Result<std::string> agent_loop_prep_deep(const llm::SharedLlmEngine& engine, db::Database& db,
                                         std::string_view prep_id, std::string_view message,
                                         std::optional<std::string_view> history,
                                         std::optional<std::string_view> user_words = std::nullopt);

}  // namespace qv::agent

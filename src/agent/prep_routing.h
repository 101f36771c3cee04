// Where the assistant's chat meets the meeting preps: routing a message into an existing prep
// (the model picks from a short candidate list; when its reply cannot be read, a keyword gate
// and title-word overlap decide), and the background research a prep run queues for the idle
// worker once it has its answer.
//
//   auto route = agent::prep_routing::resolve_existing_prep(engine, db, message);
//   if (route && *route) ... agent_loop_prep_deep(engine, db, (*route)->prep_id, ...);
//
// Neither keeps state; both run on the caller's thread, one or two model calls each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::agent {

namespace prep_routing {

struct PrepRoute {
    std::string prep_id;
    std::string title;
    bool operator==(const PrepRoute&) const = default;
};

// At most this many preps are offered to the model and to the fallback.
inline constexpr std::size_t kMaxCandidates = 12;

// A route, none, or the error of the prep listing or the model call.
Result<std::optional<PrepRoute>> resolve_existing_prep(const llm::SharedLlmEngine& engine, db::Database& db,
                                                       std::string_view message);

// The decision read from the model's reply: the candidate it names, none when it declines or
// names no candidate, nullopt-of-nullopt when the reply cannot be read at all.
std::optional<std::optional<PrepRoute>> read_route_reply(std::string_view reply,
                                                         const std::vector<PrepRoute>& candidates);
// The fallback for an unreadable reply: the keyword gate, then the best title-word overlap.
std::optional<PrepRoute> keyword_route(std::string_view message, const std::vector<PrepRoute>& candidates);

}  // namespace prep_routing

// Asks the model what to research next for the prep and queues each new suggestion as a
// "research" task. Every failure ends it quietly.
void spawn_research_from_conversation(const llm::SharedLlmEngine& engine, db::Database& db, std::string_view prep_id,
                                      std::string_view message);

}  // namespace qv::agent

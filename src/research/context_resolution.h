// Whether a research angle is worth a web search, settled against what is known locally: the
// facts that match it, the prep's own fields and the user's profile become its local evidence;
// the angle gets its search query, its scores and one of four decisions. Reads the store and
// writes nothing; the planner and the research review record the outcome.
//
//   auto r = resolve_candidate(db, *prep, frame, candidate);
//   if (r.should_research) queue_research_task(db, prep_id, std::nullopt, candidate, r.search_query, ...);
//
// Thread rule: the caller's Database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "research/scoring.h"

namespace qv::db {
class Database;
}
namespace qv::memory {
class FactSearchSnapshot;
}

namespace qv::research {

struct MeetingFrame;
struct ResearchCandidate;

struct ContextResolution {
    std::string semantic_key;     // from [prep id, objective id, topic, search query]
    std::string local_evidence;   // "" when nothing local was found
    std::string search_query;
    // "resolved_from_context", "watching_for_context", "skipped_low_value" or "researching".
    std::string decision;
    std::string reason;
    UsefulnessScore scores;
    bool should_research = false;   // only for "researching"
};

// Settles one candidate of the prep. Never fails: a failed store read leaves out the evidence it
// would have added.
ContextResolution resolve_candidate(db::Database& db, const nlohmann::json& prep, const MeetingFrame& frame,
                                    const ResearchCandidate& candidate);
// The same with the facts searched in a snapshot the caller took, for many candidates in a row.
ContextResolution resolve_candidate(db::Database& db, const nlohmann::json& prep, const MeetingFrame& frame,
                                    const ResearchCandidate& candidate, const memory::FactSearchSnapshot& facts);

// "User profile:\n" and one "key: value" line per profile row; none when the profile is empty
// or cannot be read.
std::optional<std::string> profile_evidence(db::Database& db);

}  // namespace qv::research

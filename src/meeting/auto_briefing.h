// The auto-briefing: a meeting prep's BriefingPacket assembled from what memory holds about the
// participants: their knowledge domains and those of related entities, the open commitments
// that name them, and when a fact about each was last recorded. It writes no prose; the only
// model work is the domain refresh it starts.
//
//   auto packet = generate_auto_briefing(engine, db, {"acme_corp", "dana_reyes"}, prep_title);
//   if (packet) store packet->to_json() in the prep's context_cache;   // else keep the old one
//
// Runs on the caller's thread with the caller's handle; keeps nothing between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "meeting/briefing.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::meeting {

// `participants` are entity keys, in the prep's order; `context` goes into every fact (the
// prep's title). Fails only when the domain index cannot be read; every other failure leaves
// its part of the packet smaller.
Result<BriefingPacket> generate_auto_briefing(const llm::SharedLlmEngine& engine, db::Database& db,
                                              const std::vector<std::string>& participants, std::string_view context);

// The commitments (commitment objects, newest first) whose text owner or description contains
// a participant with "_" as spaces, after lower-casing the owner and description; a status that
// is not text reads as "open".
std::vector<OpenCommitment> participant_commitments(const std::vector<std::string>& participants,
                                                    const std::vector<nlohmann::json>& commitments);

}  // namespace qv::meeting

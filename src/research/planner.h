// The prep research planner: turns a meeting prep into a handful of queued research jobs. It
// makes sure the prep has a meeting frame, asks for three candidates per job it may queue,
// settles each against local knowledge, records every decision in the ledger, files local
// evidence as cards, and queues web research only for angles that are new and valuable enough.
// It runs after a prep is created, after a deep prep chat, and from maintenance; src/main
// installs it as the meeting library's research planner.
//
// Nothing is undone when a later step fails: the candidates already handled keep their rows,
// cards and jobs. Model failures never reach it (the frame and candidates fall back to rules).
//
// Thread rule: the caller's thread, Database and engine; runs for one prep are not serialised.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

struct UsefulnessScore;
struct EvidenceCardInput;
struct ResearchCandidate;
struct ContextResolution;

// The number of research jobs queued (0..max_new); 0 with nothing written for a prep that does
// not exist in the active scope. The first error ends the run.
Result<std::size_t> plan_and_queue_prep_research(db::Database& db, const llm::SharedLlmEngine& engine,
                                                 std::string_view prep_id, std::size_t max_new);

// The decision of a card of local evidence: "use" from advantage 75 and sharpness 70 up, else
// "keep_as_context".
std::string_view local_evidence_card_decision(const UsefulnessScore& scores);
// The card that files an angle's local evidence under its local-lookup ledger row.
EvidenceCardInput local_evidence_card(std::string_view prep_id, std::string_view ledger_id,
                                      const ResearchCandidate& candidate, const ContextResolution& resolution);

}  // namespace qv::research

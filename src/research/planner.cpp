#include "research/planner.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "db/preps.h"
#include "memory/fact_store.h"
#include "research/context_resolution.h"
#include "research/frame.h"
#include "research/ledger.h"

namespace qv::research {

namespace {

// Candidates asked per job that may be queued: duplicates and local answers still leave room.
constexpr std::size_t kCandidatesPerJob = 3;
// The claim is what the card shows; the whole local evidence stays in its snippet.
constexpr std::size_t kClaimEvidenceBytes = 650;

}  // namespace

std::string_view local_evidence_card_decision(const UsefulnessScore& scores) {
    return scores.user_advantage >= 75.0 && scores.sharpness >= 70.0 ? "use" : "keep_as_context";
}

EvidenceCardInput local_evidence_card(std::string_view prep_id, std::string_view ledger_id,
                                      const ResearchCandidate& candidate, const ContextResolution& resolution) {
    return {.prep_id = std::string(prep_id),
            .ledger_id = std::string(ledger_id),
            .objective_id = candidate.objective_id,
            .entity = candidate.entity,
            .claim = fmt::format("Local context for {}: {}", candidate.topic,
                                 truncate_utf8(resolution.local_evidence, kClaimEvidenceBytes)),
            .source_url = std::nullopt,
            .source_title = "Local memory",
            .snippet = resolution.local_evidence,
            .source_type = "local_context",
            .scores = resolution.scores,
            .decision = std::string(local_evidence_card_decision(resolution.scores)),
            .merged_into = std::nullopt};
}

Result<std::size_t> plan_and_queue_prep_research(db::Database& db, const llm::SharedLlmEngine& engine,
                                                 std::string_view prep_id, std::size_t max_new) {
    const auto prep = db::get_meeting_prep(db, prep_id);
    if (!prep) return std::size_t{0};
    auto frame = ensure_meeting_frame(db, engine, *prep);
    if (!frame) return std::unexpected(frame.error());
    auto candidates = derive_research_candidates(db, engine, *prep, *frame, kCandidatesPerJob * max_new);
    if (!candidates) return std::unexpected(candidates.error());
    if (candidates->empty() || max_new == 0) return std::size_t{0};

    // One read of the facts serves every candidate; without it each searches the table.
    auto facts = memory::LocalFactStore(db).search_snapshot();
    std::size_t queued = 0;
    for (auto& candidate : *candidates) {
        if (queued >= max_new) break;
        auto resolution = facts ? resolve_candidate(db, *prep, *frame, candidate, *facts)
                                : resolve_candidate(db, *prep, *frame, candidate);
        auto active = has_active_research_key(db, prep_id, resolution.semantic_key);
        if (!active) return std::unexpected(active.error());
        if (*active) {
            auto merged = record_decision(db, prep_id, candidate.objective_id, resolution.semantic_key,
                                          kDuplicateMerge, "done", candidate.entity, candidate.topic, candidate.query,
                                          resolution.scores, "merged_duplicate",
                                          "A semantically similar research angle already exists for this prep.",
                                          std::nullopt);
            if (!merged) return std::unexpected(merged.error());
            continue;
        }
        auto lookup = record_decision(db, prep_id, candidate.objective_id, resolution.semantic_key, kLocalLookup,
                                      "done", candidate.entity, candidate.topic, std::nullopt, resolution.scores,
                                      resolution.decision, resolution.reason, std::nullopt);
        if (!lookup) return std::unexpected(lookup.error());
        if (!resolution.local_evidence.empty()) {
            auto card = insert_evidence_card(db, local_evidence_card(prep_id, *lookup, candidate, resolution));
            if (!card) return std::unexpected(card.error());
        }
        if (!resolution.should_research) continue;
        auto task = queue_research_task(db, prep_id, std::nullopt, std::move(candidate), resolution.search_query,
                                        resolution.scores, *prep, *frame);
        if (!task) return std::unexpected(task.error());
        if (*task) {
            log("[research-plan] queued {} for prep {}", **task, prep_id);
            ++queued;
        }
    }
    return queued;
}

}  // namespace qv::research

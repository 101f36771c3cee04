// A prep's record of its background research: the research ledger (`prep_research_ledger`, one
// row per decision about an angle: looked up locally, merged as a duplicate, queued as a web
// search, refused as low value) and its evidence cards (`prep_evidence_cards`, claims with their
// source, scores and whether the briefing should use them). queue_research_task is the one gate
// through which an angle becomes a "research" job.
//
// A ledger row's life (completed_at is set when a row reaches done, skipped or discarded):
//   (new) --queue_research_task--> queued (with its job) --research job--> in_progress --> done / skipped
//   (new) --value gate refuses--> discarded
//   (new) --duplicate or local lookup--> done
// While a web_search row is queued, in_progress or done, its key blocks the same angle for the
// prep; local lookups, merges and refused or skipped searches never block.
//
// Thread rule: the caller's Database; every statement runs under its lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "research/scoring.h"

namespace qv::db {
class Database;
}

namespace qv::research {

struct MeetingFrame;
struct ResearchCandidate;

// Action types.
inline constexpr std::string_view kWebSearch = "web_search";
inline constexpr std::string_view kLocalLookup = "local_lookup";
inline constexpr std::string_view kDuplicateMerge = "duplicate_merge";

// An evidence card to store; `scores` fills the score columns (meeting fit is not stored).
struct EvidenceCardInput {
    std::string prep_id;
    std::optional<std::string> ledger_id;
    std::optional<std::string> objective_id;
    std::optional<std::string> entity;
    std::string claim;
    std::optional<std::string> source_url;
    std::optional<std::string> source_title;
    std::optional<std::string> snippet;
    std::optional<std::string> source_type;
    UsefulnessScore scores;
    std::string decision;   // "use", "keep_as_context" or "discard"
    std::optional<std::string> merged_into;
};

// The score a web search must reach: advantage and specificity high enough, no heavy penalty or
// risk, and the composite at least 55.
bool passes_value_gate(const UsefulnessScore& s);

// Inserts one ledger row; its new id.
Result<std::string> record_decision(db::Database& db, std::string_view prep_id,
                                    std::optional<std::string_view> objective_id, std::string_view semantic_key,
                                    std::string_view action_type, std::string_view status,
                                    std::optional<std::string_view> entity, std::optional<std::string_view> topic,
                                    std::optional<std::string_view> query, const UsefulnessScore& scores,
                                    std::string_view decision, std::string_view reason,
                                    std::optional<std::string_view> agent_task_id);
// Moves a row on. The source URL is kept when none is given, and an earlier completion time when
// the new status is not final. An unknown id changes nothing and is no error.
Status update_status(db::Database& db, std::string_view ledger_id, std::string_view status, std::string_view decision,
                     std::string_view reason, std::optional<std::string_view> source_url);
// The ledger row of a research job; none also on a read error.
std::optional<std::string> ledger_id_for_task(db::Database& db, std::string_view task_id);
// Rows still "in_progress" whose research job the cycle skipped (a handler error, a stuck
// release) become "skipped" with the job's result as reason, so their angle can be tried again;
// how many.
Result<std::int64_t> settle_skipped_research(db::Database& db);
// Whether a web research step of this key is queued, running or done for the prep.
Result<bool> has_active_research_key(db::Database& db, std::string_view prep_id, std::string_view key);

// The value gate, the duplicate check and the creation of a priority-1 "research" job with its
// ledger row; the job's id, or none when the angle was refused or is a duplicate (both are
// recorded). The queued row, the job and the row's job id are written in one transaction: a
// failure leaves none of them.
Result<std::optional<std::string>> queue_research_task(db::Database& db, std::string_view prep_id,
                                                       std::optional<std::string_view> parent_task_id,
                                                       ResearchCandidate candidate, std::string search_query,
                                                       const UsefulnessScore& scores, const nlohmann::json& prep,
                                                       const MeetingFrame& frame);

// Inserts one card; its new id.
Result<std::string> insert_evidence_card(db::Database& db, const EvidenceCardInput& input);

// The newest `limit` ledger rows as lines "- {status} {action}: {label} — {reason or decision}";
// "" when there are none. Unreadable rows are left out.
Result<std::string> ledger_summary_for_prep(db::Database& db, std::string_view prep_id, std::int64_t limit);
// The best `limit` cards the briefing may use, as lines
// "- [{decision} / {objective}] {entity}: {claim} (source: {source}; advantage N, sharpness N)".
Result<std::string> evidence_summary_for_prep(db::Database& db, std::string_view prep_id, std::int64_t limit);

}  // namespace qv::research

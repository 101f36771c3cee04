#include "research/idle_jobs.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "db/agent_tasks.h"
#include "research/briefing_jobs.h"
#include "research/fact_jobs.h"
#include "research/meeting_jobs.h"
#include "research/notes_jobs.h"
#include "research/research_job.h"
#include "research/review_job.h"

namespace qv::research {

namespace {

// Handlers that take less than the whole job.
Status meeting_audit(db::Database& db, const llm::SharedLlmEngine&, const db::AgentTask& task) {
    return exec_meeting_audit(db, task);
}
Status scan_prep(db::Database& db, const llm::SharedLlmEngine&, const db::AgentTask& task) {
    return exec_scan_prep(db, task);
}
Status review_commitments(db::Database& db, const llm::SharedLlmEngine& engine, const db::AgentTask& task) {
    return exec_review_commitments(db, engine, task.id);
}

}  // namespace

const JobTable& idle_job_table() {
    // Who queues each kind, at what priority (lower runs first), in the comment of its row.
    static const JobTable table = {
        // the research ledger (1), a redirected or answered job (1), a chat's proposal (3),
        // the transcript scan (5)
        {"research", exec_research},
        {"scan_transcript", exec_scan_transcript},   // maintenance (2), the meeting audit (2)
        {"review_research", exec_review_research},   // maintenance (2)
        {"generate_notes", exec_generate_notes},     // the user's "generate now" (1), maintenance (3)
        {"meeting_audit", meeting_audit},           // maintenance (3)
        {"scan_prep", scan_prep},                   // the meeting audit (3)
        {"clean", exec_clean},                      // maintenance (4)
        {"notes_ingest_meeting", exec_notes_ingest_meeting},   // maintenance (4)
        {"standing_refresh", exec_standing_refresh},           // the cycle itself (4)
        {"refine_notes", exec_refine_notes},         // maintenance (5)
        {"review_commitments", review_commitments},  // maintenance (5)
        {"notes_ai_block_refresh", exec_notes_ai_block_refresh},   // maintenance, per due living work (5)
        {"prune_noise", exec_prune_noise},          // the research review (5), maintenance (8)
        {"deepen", exec_deepen},                    // the knowledge pruning (6), maintenance (7)
        {"validate", exec_validate},                // nothing queues it; runs when a row exists
        {"consolidate", exec_consolidate},          // as above
        {"enhance_note_page", exec_enhance_note_page},   // as above
    };
    return table;
}

const JobKind* find_job(const JobTable& table, std::string_view task_type) {
    for (const auto& kind : table)
        if (kind.task_type == task_type) return &kind;
    return nullptr;
}

std::string job_context_text(const db::AgentTask& task, std::string_view key) {
    if (!task.context) return {};
    auto context = parse_json(*task.context);
    if (!context || !context->is_object()) return {};
    auto it = context->find(key);
    return it != context->end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string job_prep_id(const db::AgentTask& task) {
    if (task.context)
        if (auto context = parse_json(*task.context); context && context->is_object())
            if (auto it = context->find("prep_id"); it != context->end() && it->is_string())
                return it->get<std::string>();
    return task.prep_id.value_or("");
}

}  // namespace qv::research

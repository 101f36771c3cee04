/*
 * Writes and reads the ledger of research decisions and the evidence cards, and turns a worthwhile
 * research angle into a queued job. queue_research_task puts the pieces together: a key for the
 * angle, the value gate, the duplicate check, the ledger row and the job that carries the row's
 * id. The two summary functions share summary_lines and differ in query and line format. No state
 * lives here; whatever must last is in the Database the caller passes.
 */
#include "research/ledger.h"

#include <chrono>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/text.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "research/frame.h"

namespace qv::research {

namespace {

// The description is the one line the activity view shows for the job.
constexpr std::size_t kJobDescriptionUseBytes = 120;
// The most urgent (lower runs first): research for a prep has a meeting waiting on it.
constexpr std::int32_t kResearchJobPriority = 1;

// The three end states that give a row its completion time; "queued" and "in_progress" give none.
// A new end state must be added here, or its rows would be stored without completed_at.
bool is_final_status(std::string_view status) {
    return status == "done" || status == "skipped" || status == "discarded";
}

// None binds as NULL, so an insert leaves completed_at empty and update_status falls back to the
// stored time through COALESCE.
std::optional<std::string> completion_time(std::string_view status) {
    if (!is_final_status(status)) return std::nullopt;
    return to_sqlite_utc(std::chrono::system_clock::now());
}

// One row of the ledger summary; none when a column does not read.
std::optional<std::string> ledger_line(const db::Statement& row) {
    auto action = row.get<std::string>(0);
    auto status = row.get<std::string>(1);
    auto label = row.get<std::string>(2);
    auto decision = row.get<std::optional<std::string>>(3);
    auto reason = row.get<std::optional<std::string>>(4);
    if (!status || !action || !label || !decision || !reason) return std::nullopt;
    const std::string note = reason->value_or(decision->value_or(""));
    return fmt::format("- {} {}: {} — {}", *status, *action, *label, note);
}

// Formats one card, or none when a column does not read. Scores are rounded to whole numbers:
// advantage 71.6 and sharpness 64.2 print as 72 and 64. An entity "acme_corp" shows as "acme corp:
// ", and a missing objective as the word "objective".
std::optional<std::string> evidence_line(const db::Statement& row) {
    auto objective = row.get<std::optional<std::string>>(0);
    auto entity = row.get<std::optional<std::string>>(1);
    auto claim = row.get<std::string>(2);
    auto source = row.get<std::string>(3);
    auto advantage = row.get<double>(4);
    auto sharpness = row.get<double>(5);
    auto decision = row.get<std::string>(6);
    if (!objective || !entity || !claim || !source || !advantage || !sharpness || !decision) return std::nullopt;
    const std::string entity_part = *entity ? replace_all(**entity, "_", " ") + ": " : std::string();
    return fmt::format("- [{} / {}] {}{} (source: {}; advantage {:.0f}, sharpness {:.0f})", *decision,
                       objective->value_or("objective"), entity_part, *claim, *source, *advantage, *sharpness);
}

// The SQL must take the prep as ?1 and the limit as ?2. The limit counts rows before unreadable
// ones are dropped, so the text can have fewer lines than limit.
Result<std::string> summary_lines(db::Database& db, std::string_view sql, std::string_view prep_id,
                                  std::int64_t limit, std::optional<std::string> (*line)(const db::Statement&)) {
    auto rows = db.query(sql, {prep_id, limit}, line);
    if (!rows) return std::unexpected(rows.error());
    std::vector<std::string> lines;
    for (auto& l : *rows)
        if (l) lines.push_back(std::move(*l));
    return join(lines, "\n");
}

// Builds the job's context. The ledger row must exist first, since its id goes in here.
// candidate_id is the candidate's own semantic_key, not the key queue_research_task computes for
// the ledger.
nlohmann::json research_job_context(const ResearchCandidate& c, const std::string& search_query,
                                    const UsefulnessScore& scores, const nlohmann::json& prep,
                                    const MeetingFrame& frame, const std::string& ledger_id) {
    return {{"candidate_id", c.semantic_key},
            {"depth", 0},
            {"entity", c.entity},
            {"expected_use", c.expected_use},
            {"frame_version", frame.version},
            {"goal", prep_string(prep, "goal")},
            {"ledger_id", ledger_id},
            {"meeting_title", prep_string(prep, "title")},
            {"objective_id", c.objective_id},
            {"scores", scores},
            {"search_query", search_query},
            {"topic", c.topic}};
}

}  // namespace

// An advantage of 62 and a specificity of 58 just pass, while a duplicate penalty of 70 or a risk
// of 80 already fails. A strong composite cannot make up for a single missed limit, because the
// conditions are joined by &&.
bool passes_value_gate(const UsefulnessScore& s) {
    return s.user_advantage >= 62.0 && s.specificity >= 58.0 && s.duplicate_penalty < 70.0 && s.risk < 80.0 &&
           s.composite() >= 55.0;
}

Result<std::string> record_decision(db::Database& db, std::string_view prep_id,
                                    std::optional<std::string_view> objective_id, std::string_view semantic_key,
                                    std::string_view action_type, std::string_view status,
                                    std::optional<std::string_view> entity, std::optional<std::string_view> topic,
                                    std::optional<std::string_view> query, const UsefulnessScore& scores,
                                    std::string_view decision, std::string_view reason,
                                    std::optional<std::string_view> agent_task_id) {
    std::string id = new_uuid_v4();
    // The parameters are bound by position and must keep the order of the column list. The last
    // one follows from the status: "queued" stores NULL, "discarded" the current time.
    auto inserted = db.execute(
        "INSERT INTO prep_research_ledger\n"
        "         (id, prep_id, objective_id, semantic_key, action_type, status, entity, topic, query,\n"
        "          agent_task_id, scores_json, decision, reason, completed_at)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        {id, prep_id, objective_id, semantic_key, action_type, status, entity, topic, query, agent_task_id,
         usefulness_score_json(scores), decision, reason, completion_time(status)});
    if (!inserted) return std::unexpected(inserted.error());
    return id;
}

Status update_status(db::Database& db, std::string_view ledger_id, std::string_view status, std::string_view decision,
                     std::string_view reason, std::optional<std::string_view> source_url) {
    // decision and reason are overwritten by each call, while source_url and completed_at keep the
    // stored value when the new one is NULL. The number of changed rows is not looked at, so an id
    // without a row counts as success.
    auto updated = db.execute(
        "UPDATE prep_research_ledger\n"
        "         SET status = ?2, decision = ?3, reason = ?4,\n"
        "             source_url = COALESCE(?5, source_url), completed_at = COALESCE(?6, completed_at)\n"
        "         WHERE id = ?1",
        {ledger_id, status, decision, reason, source_url, completion_time(status)});
    if (!updated) return std::unexpected(updated.error());
    return {};
}

std::optional<std::string> ledger_id_for_task(db::Database& db, std::string_view task_id) {
    auto row = db.query_one("SELECT id FROM prep_research_ledger WHERE agent_task_id = ?1 LIMIT 1", {task_id},
                            [](const db::Statement& r) { return r.get<std::string>(0); });
    if (!row) return std::nullopt;
    return *row;
}

Result<std::int64_t> settle_skipped_research(db::Database& db) {
    // Works from the job's status. Rows already done are left alone, and decision keeps its
    // earlier value. A skipped job without a result gives the reason 'skipped'.
    auto settled = db.execute(
        "UPDATE prep_research_ledger\n"
        "         SET status = 'skipped', completed_at = ?1,\n"
        "             reason = (SELECT COALESCE(t.result, 'skipped') FROM agent_tasks t WHERE t.id = agent_task_id)\n"
        "         WHERE status = 'in_progress' AND agent_task_id IN\n"
        "             (SELECT id FROM agent_tasks WHERE task_type = 'research' AND status = 'skipped')",
        {completion_time("skipped")});
    if (!settled) return std::unexpected(settled.error().context("settle skipped research"));
    return *settled;
}

Result<bool> has_active_research_key(db::Database& db, std::string_view prep_id, std::string_view key) {
    // The merges recorded by queue_research_task carry the same key with status 'done'; the
    // action_type filter keeps them from counting as research. 'skipped' and 'discarded' are
    // absent from the status list, which is what frees an angle for another try.
    auto count = db.query_one(
        "SELECT COUNT(*) FROM prep_research_ledger\n"
        "         WHERE prep_id = ?1 AND semantic_key = ?2\n"
        "           AND action_type IN ('web_search', 'page_read', 'assumption', 'user_steering')\n"
        "           AND status IN ('queued', 'pending', 'in_progress', 'done')",
        {prep_id, key}, [](const db::Statement& r) { return r.int64(0); });
    if (!count) return std::unexpected(count.error());
    return count->value_or(0) > 0;
}

Result<std::optional<std::string>> queue_research_task(db::Database& db, std::string_view prep_id,
                                                       std::optional<std::string_view> parent_task_id,
                                                       ResearchCandidate candidate, std::string search_query,
                                                       const UsefulnessScore& scores, const nlohmann::json& prep,
                                                       const MeetingFrame& frame) {
    using Queued = std::optional<std::string>;
    // The key is built from prep, objective, topic and query. Two candidates that differ only in
    // entity or expected use therefore share a key and count as the same angle.
    const std::string key = semantic_key({prep_id, candidate.objective_id, candidate.topic, search_query});
    auto record = [&](std::string_view action, std::string_view status, std::string_view decision,
                      std::string_view reason) {
        return record_decision(db, prep_id, candidate.objective_id, key, action, status, candidate.entity,
                               candidate.topic, search_query, scores, decision, reason, std::nullopt);
    };
    // The gate comes before the transaction: a refusal is a single insert with nothing to keep in
    // step. Its row has status "discarded", so a later call with better scores is not blocked by
    // it.
    if (!passes_value_gate(scores)) {
        auto refused = record(kWebSearch, "discarded", "skipped_low_value",
                              "Search did not pass user-advantage and specificity thresholds.");
        if (!refused) return std::unexpected(refused.error());
        return Queued();
    }
    // The check, the queued row, the job and its id on the row stand or fall together: a row
    // left queued without a job would block the angle for good.
    return db.transaction(
        [&]() -> Result<Queued> {
            // Immediate mode takes SQLite's write lock before this read. Without it, two tasks on
            // connections of their own could both find no active row and queue the same angle
            // twice.
            auto active = has_active_research_key(db, prep_id, key);
            if (!active) return std::unexpected(active.error());
            if (*active) {
                auto merged = record(kDuplicateMerge, "done", "merged_duplicate",
                                     "A matching research task is already queued or complete.");
                if (!merged) return std::unexpected(merged.error());
                // An empty value is a success, so the transaction commits and the merge row stays;
                // an error return would undo it.
                return Queued();
            }
            auto ledger_id = record(kWebSearch, "queued", "search", candidate.expected_use);
            if (!ledger_id) return std::unexpected(ledger_id.error());
            const auto context = research_job_context(candidate, search_query, scores, prep, frame, *ledger_id);
            auto task = db::add_agent_task(
                db, {.task_type = "research",
                     .description = fmt::format("Research angle: {}",
                                                truncate_utf8(candidate.expected_use, kJobDescriptionUseBytes)),
                     .priority = kResearchJobPriority,
                     .prep_id = std::string(prep_id),
                     .parent_task_id = parent_task_id ? std::optional<std::string>(*parent_task_id) : std::nullopt,
                     .context = dump_json(context),
                     .user_action = std::nullopt});
            if (!task) return std::unexpected(task.error());
            // The row and the job refer to each other: the job's context has the ledger id, and
            // the row gets the job id here, once it is known. ledger_id_for_task and
            // settle_skipped_research find the row through this link.
            auto linked = db.execute("UPDATE prep_research_ledger SET agent_task_id = ?2 WHERE id = ?1",
                                     {*ledger_id, *task});
            if (!linked) return std::unexpected(linked.error());
            return Queued(*task);
        },
        db::TxMode::Immediate);
}

Result<std::string> insert_evidence_card(db::Database& db, const EvidenceCardInput& in) {
    std::string id = new_uuid_v4();
    const auto& s = in.scores;
    // Twenty values are bound by position. Eight neighbours are plain scores, so the compiler
    // would not notice two of them swapped; keep the list in step with the column names.
    auto inserted = db.execute(
        "INSERT INTO prep_evidence_cards\n"
        "         (id, prep_id, ledger_id, objective_id, entity, claim, source_url, source_title, snippet,\n"
        "          source_type, credibility_score, novelty_score, specificity_score, actionability_score,\n"
        "          user_advantage_score, sharpness_score, duplicate_penalty, risk_score, decision, merged_into)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)",
        {id, in.prep_id, in.ledger_id, in.objective_id, in.entity, in.claim, in.source_url, in.source_title,
         in.snippet, in.source_type, s.credibility, s.novelty, s.specificity, s.actionability, s.user_advantage,
         s.sharpness, s.duplicate_penalty, s.risk, in.decision, in.merged_into});
    if (!inserted) return std::unexpected(inserted.error());
    return id;
}

Result<std::string> ledger_summary_for_prep(db::Database& db, std::string_view prep_id, std::int64_t limit) {
    // rowid breaks ties between rows of one second, which a planner run writes by the dozen.
    return summary_lines(db,
                         "SELECT action_type, status, COALESCE(topic, query, entity, semantic_key), decision, reason\n"
                         "         FROM prep_research_ledger\n"
                         "         WHERE prep_id = ?1\n"
                         "         ORDER BY created_at DESC, rowid DESC\n"
                         "         LIMIT ?2",
                         prep_id, limit, ledger_line);
}

Result<std::string> evidence_summary_for_prep(db::Database& db, std::string_view prep_id, std::int64_t limit) {
    // Ranks by advantage first, so a card with advantage 80 and sharpness 60 comes before one with
    // 79 and 95. Discarded cards are filtered out before the limit applies and so take no place
    // from usable ones.
    return summary_lines(
        db,
        "SELECT objective_id, entity, claim, COALESCE(source_title, source_url, source_type, 'source'),\n"
        "                user_advantage_score, sharpness_score, decision\n"
        "         FROM prep_evidence_cards\n"
        "         WHERE prep_id = ?1 AND decision IN ('use', 'keep_as_context')\n"
        "         ORDER BY user_advantage_score DESC, sharpness_score DESC, created_at DESC, rowid DESC\n"
        "         LIMIT ?2",
        prep_id, limit, evidence_line);
}

}  // namespace qv::research

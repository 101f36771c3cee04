/*
 * Stores benchmark results in SQLite and closes agent tasks by them. The write paths first bring
 * the schema up to date, so they work on a database that has never seen the log table or the
 * quality columns, as long as agent_tasks itself exists. Closing a task appends the log row first
 * and then updates the task, with the same JSON text in both places. Errors go back to the caller,
 * most of them with the failing step added as context.
 */
#include "meeting/grounding/quality_log.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/json_parse.h"
#include "core/uuid.h"

namespace qv::meeting::grounding {
namespace {

// IF NOT EXISTS makes the batch repeatable, but it also means that a change to this text does not
// reach a table that already exists. Both indexes end in created_at DESC, which suits newest-first
// lookups by owner or by artifact. The default time is UTC in whole seconds, so rows written
// within one second tie.
constexpr std::string_view kQualityLogDdl =
    "CREATE TABLE IF NOT EXISTS ai_quality_benchmarks (\n"
    "            id TEXT PRIMARY KEY,\n"
    "            owner_type TEXT NOT NULL,\n"
    "            owner_id TEXT NOT NULL,\n"
    "            artifact_type TEXT NOT NULL,\n"
    "            artifact_id TEXT,\n"
    "            status TEXT NOT NULL,\n"
    "            score INTEGER NOT NULL,\n"
    "            result_json TEXT NOT NULL,\n"
    "            created_at TEXT DEFAULT (datetime('now'))\n"
    "        );\n"
    "        CREATE INDEX IF NOT EXISTS idx_ai_quality_owner\n"
    "            ON ai_quality_benchmarks(owner_type, owner_id, created_at DESC);\n"
    "        CREATE INDEX IF NOT EXISTS idx_ai_quality_artifact\n"
    "            ON ai_quality_benchmarks(artifact_type, artifact_id, created_at DESC);";

// (name, ALTER statement), in the order they are checked.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kQualityTaskColumns = {{
    {"acceptance_json", "ALTER TABLE agent_tasks ADD COLUMN acceptance_json TEXT"},
    {"progress_json", "ALTER TABLE agent_tasks ADD COLUMN progress_json TEXT"},
    {"quality_json", "ALTER TABLE agent_tasks ADD COLUMN quality_json TEXT"},
    {"blocked_reason", "ALTER TABLE agent_tasks ADD COLUMN blocked_reason TEXT"},
    {"coverage_cursor_json", "ALTER TABLE agent_tasks ADD COLUMN coverage_cursor_json TEXT"},
    {"in_progress_at", "ALTER TABLE agent_tasks ADD COLUMN in_progress_at TEXT"},
}};

// The column names of agent_tasks; rows whose name cannot be read are skipped.
Result<std::vector<std::string>> quality_task_columns(db::Database& db) {
    // SQLite returns no rows, not an error, for a table that does not exist. A missing agent_tasks
    // therefore shows up as an empty list here and fails later, at the first ALTER.
    auto st = db.prepare("PRAGMA table_info(agent_tasks)");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> names;
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        // Column 1 of table_info is the name; column 0 is the position.
        if (auto name = st->get<std::string>(1)) names.push_back(std::move(*name));
    }
    return names;
}

// SQLite has no IF NOT EXISTS for ADD COLUMN and rejects a duplicate, so the names are read first.
// The caller holds the handle's lock across the read and the ALTER.
Status quality_ensure_column(db::Database& db, std::string_view column, std::string_view alter) {
    auto names = quality_task_columns(db);
    if (!names) return std::unexpected(names.error());
    if (std::find(names->begin(), names->end(), column) != names->end()) return {};
    auto added = db.execute(alter);
    if (!added) return std::unexpected(added.error());
    return {};
}

std::string quality_result_text(const QualityBenchmarkResult& result) {
    return dump_json(result.to_json());
}

// The "done" here must match the literal in the UPDATE of finish_task_with_quality, which stamps
// completed_at only for that word.
std::string_view quality_task_status(QualityStatus status) {
    switch (status) {
        case QualityStatus::Ready: return "done";
        case QualityStatus::NeedsMoreWork: return "needs_more_work";
        case QualityStatus::Blocked: return "blocked";
    }
    return "blocked";
}

}  // namespace

Status ensure_quality_benchmark_schema(db::Database& db) {
    auto lock = db.lock();
    if (auto st = db.execute_batch(kQualityLogDdl); !st) return std::unexpected(st.error().context("quality log table"));
    // No transaction is opened here. Columns already present are skipped, so a call that follows a
    // failure partway through goes on with those still missing.
    for (const auto& [column, alter] : kQualityTaskColumns)
        if (auto st = quality_ensure_column(db, column, alter); !st)
            return std::unexpected(st.error().context(fmt::format("agent_tasks column {}", column)));
    return {};
}

Status record_quality_benchmark(db::Database& db, std::string_view owner_type, std::string_view owner_id,
                                std::optional<std::string_view> artifact_id, const QualityBenchmarkResult& result) {
    if (auto st = ensure_quality_benchmark_schema(db); !st) return st;
    // Serialized before the lock is taken, so the handle is held only for the insert.
    auto json = quality_result_text(result);
    auto lock = db.lock();
    // The values bind by position to ?1 through ?8. A fresh id on each call means that recording
    // the same result twice gives two rows, and created_at is left to the table's default.
    auto inserted = db.execute(
        "INSERT INTO ai_quality_benchmarks\n"
        "         (id, owner_type, owner_id, artifact_type, artifact_id, status, score, result_json)\n"
        "         VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {new_uuid_v4(), owner_type, owner_id, artifact_type_name(result.artifact_type), artifact_id,
         quality_status_name(result.status), result.score, json});
    if (!inserted) return std::unexpected(inserted.error().context("record quality benchmark"));
    return {};
}

Status finish_task_with_quality(db::Database& db, std::string_view task_id, std::string_view result_text,
                                std::int32_t facts_affected, const QualityBenchmarkResult& quality) {
    if (auto st = ensure_quality_benchmark_schema(db); !st) return st;
    if (auto st = record_quality_benchmark(db, "agent_task", task_id, std::nullopt, quality); !st) return st;
    // Stays empty for a ready result, so closing a task as done also clears a reason left by an
    // earlier close. Otherwise it is a line such as "needs_more_work quality score 70/100:
    // artifact lacks usable evidence references".
    std::optional<std::string> blocked_reason;
    if (quality.status != QualityStatus::Ready) blocked_reason = quality.summary();
    auto json = quality_result_text(quality);
    auto lock = db.lock();
    // ?2 is used twice, as the new status and as the test for the completion time, so the two
    // cannot disagree.
    auto updated = db.execute(
        "UPDATE agent_tasks\n"
        "         SET status = ?2,\n"
        "             result = ?3,\n"
        "             facts_affected = ?4,\n"
        "             quality_json = ?5,\n"
        "             blocked_reason = ?6,\n"
        "             completed_at = CASE WHEN ?2 = 'done' THEN datetime('now') ELSE completed_at END\n"
        "         WHERE id = ?1",
        {task_id, quality_task_status(quality.status), result_text, facts_affected, json, blocked_reason});
    if (!updated) return std::unexpected(updated.error().context(fmt::format("close agent task {}", task_id)));
    return {};
}

}  // namespace qv::meeting::grounding

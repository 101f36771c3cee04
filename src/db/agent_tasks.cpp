/*
 * Keeps background jobs as table rows whose status column decides what may happen to them next. A
 * job is inserted, picked, claimed by a conditional update, then finished or skipped, and in time
 * moved to the archive table. Picking weighs stored preferences and pending approvals, and writes
 * only to the jobs it skips. Queries that return jobs select kTaskColumns and decode through
 * task_row, so the column text and the decoder must change together.
 */
#include "db/agent_tasks.h"

#include <random>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/row_reads.h"

namespace qv::db {

namespace {

// The columns of AgentTask, in field order; also the archive's thirteen columns.
constexpr std::string_view kTaskColumns =
    "id, prep_id, task_type, description, priority, status, parent_task_id, context, result, user_action, "
    "facts_affected, created_at, completed_at";

// Columns are matched by position, so a new column has to be added at the same place in
// kTaskColumns, this type list, the bindings and AgentTask.
Result<AgentTask> task_row(const Statement& row) {
    auto c = detail::read_columns<std::string, std::optional<std::string>, std::string, std::string, std::int32_t,
                                  std::string, std::optional<std::string>, std::optional<std::string>,
                                  std::optional<std::string>, std::optional<std::string>, std::int32_t, std::string,
                                  std::optional<std::string>>(row);
    if (!c) return std::unexpected(c.error());
    // The bindings refer into the local tuple, which is why the strings can be moved out of it.
    auto& [id, prep, type, description, priority, status, parent, context, result, action, facts, created,
           completed] = *c;
    return AgentTask{std::move(id),     std::move(prep),    std::move(type),    std::move(description),
                     priority,          std::move(status),  std::move(parent),  std::move(context),
                     std::move(result), std::move(action),  facts,              std::move(created),
                     std::move(completed)};
}

Result<std::vector<AgentTask>> task_list(Database& db, std::string_view sql, Params params) {
    return detail::read_rows_lenient(db, sql, params, task_row);
}

// The "entity" a job's context names: a string member of a JSON object; none otherwise.
std::optional<std::string> task_entity(const std::optional<std::string>& context) {
    if (!context) return std::nullopt;
    auto parsed = parse_json(*context);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& j = *parsed;
    auto it = j.find("entity");
    // A job with no usable entity is still run; the picker just treats it as having no preference.
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// None also stands for an unset key, an unknown text and a failed lookup.
enum class TaskPreference { None, Stop, Prioritize };

}  // namespace

// The entity goes in unchanged, "Acme" giving "research_pref:Acme", so whoever stores the setting
// must use the same spelling as the job's context.
std::string research_preference_key(std::string_view entity) { return "research_pref:" + std::string(entity); }

Result<std::string> add_agent_task(Database& db, const NewAgentTask& task) {
    // The id is made before the insert so it can be returned without reading the row back. Columns
    // missing from the statement, such as created_at, get the table's defaults.
    std::string id = new_uuid_v4();
    std::string_view status = task.task_type == kUserReviewTask ? "needs_approval" : "pending";
    auto r = db.execute(
        "INSERT INTO agent_tasks (id, prep_id, task_type, description, priority, status, parent_task_id, context, "
        "user_action) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        {id, task.prep_id, task.task_type, task.description, task.priority, status, task.parent_task_id,
         task.context, task.user_action});
    if (!r) return std::unexpected(r.error());
    return id;
}

Result<std::optional<AgentTask>> next_pending_task(Database& db, std::optional<std::string_view> prep_id,
                                                   const UniformDraw& draw) {
    // One lock over the read, the preference lookups and the skips.
    auto guard = db.lock();
    // The inner query collects the task ids held by approval items. json_valid comes first because
    // json_type raises an error on malformed JSON, which would fail the whole pick. NULLs are
    // filtered out of the list because NOT IN against a list holding a NULL is never true: one
    // approval item without a task_id would otherwise hide every pending job.
    auto pending = db.prepare(
        fmt::format("SELECT {} FROM agent_tasks WHERE status = 'pending' AND task_type != ?2 "
                    "AND id NOT IN (SELECT held FROM (SELECT CASE WHEN json_valid(user_action) THEN CASE WHEN "
                    "json_type(user_action, '$.task_id') = 'text' THEN json_extract(user_action, '$.task_id') END "
                    "END AS held FROM agent_tasks WHERE status = 'needs_approval') WHERE held IS NOT NULL) "
                    "ORDER BY CASE WHEN (?1 IS NULL AND prep_id IS NOT NULL) OR prep_id = ?1 THEN 0 ELSE 1 END, "
                    "priority ASC, created_at ASC",
                    kTaskColumns));
    if (!pending) return std::unexpected(pending.error());
    // Prep rank outweighs priority: with prep "p1", a p1 job of priority 9 comes before another
    // prep's job of priority 1. Jobs of other preps are ranked later, not dropped, so the worker
    // still gets something when p1 has none.
    pending->bind_all({prep_id, kUserReviewTask});

    // One lookup per entity, through one statement: a failed lookup is no preference.
    auto lookup = db.prepare("SELECT value FROM app_settings WHERE key = ?1");
    std::unordered_map<std::string, TaskPreference> preferences;
    auto preference_of = [&](const std::string& entity) {
        // None is stored before the query runs, so a failed or empty lookup is remembered too and
        // not repeated for the next job of the same entity.
        auto [it, added] = preferences.try_emplace(entity, TaskPreference::None);
        if (!added || !lookup) return it->second;
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        lookup->reset();
        lookup->bind_all({research_preference_key(entity)});
        if (auto row = lookup->step(); row && *row) {
            auto value = lookup->get<std::string>(0);
            if (value && *value == "stop") it->second = TaskPreference::Stop;
            if (value && *value == "prioritize") it->second = TaskPreference::Prioritize;
        }
        return it->second;
    };

    // The whole pending set is walked (every "stop" job is skipped in this one call), but only
    // the first job of each list is kept.
    std::optional<AgentTask> first_prioritized;
    std::optional<AgentTask> first_ordinary;
    std::vector<std::string> stopped;
    while (true) {
        // A stepping failure ends the walk with what was read; rows that do not decode are
        // left out.
        auto more = pending->step();
        if (!more || !*more) break;
        auto task = task_row(std::as_const(*pending));
        if (!task) continue;
        auto entity = task_entity(task->context);
        auto preference = entity ? preference_of(*entity) : TaskPreference::None;
        if (preference == TaskPreference::Stop) {
            // Only noted here and updated after the loop: changing rows of a table while a SELECT
            // over it is still being stepped leaves it undefined whether later steps see the
            // change.
            stopped.push_back(std::move(task->id));
        } else if (preference == TaskPreference::Prioritize) {
            if (!first_prioritized) first_prioritized = std::move(*task);
        } else if (!first_ordinary) {
            first_ordinary = std::move(*task);
        }
    }
    for (const auto& id : stopped) {
        // Left out of this pick even when the update fails; completed_at stays NULL.
        log_if_failed(db.execute("UPDATE agent_tasks SET status = 'skipped', result = ?2 WHERE id = ?1",
                                 {id, kCancelledByPreference}),
                      fmt::format("[agent-tasks] Skipping task {} stopped by preference", id));
    }

    // The draw happens only when both kinds wait. With a share of 0.7, a draw of 0.65 takes the
    // prioritized job and 0.7 itself takes the ordinary one.
    if (first_prioritized && first_ordinary) return draw() < kPrioritizeShare ? first_prioritized : first_ordinary;
    // At most one is set here; with neither, the empty optional is a successful answer meaning no
    // job.
    return first_prioritized ? first_prioritized : first_ordinary;
}

Result<std::optional<AgentTask>> next_pending_task(Database& db, std::optional<std::string_view> prep_id) {
    // One engine per thread, seeded on that thread's first call, so concurrent callers share no
    // generator state and need no lock for it.
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return next_pending_task(db, prep_id, [] { return std::uniform_real_distribution<double>(0.0, 1.0)(engine); });
}

Result<bool> task_exists(Database& db, std::string_view task_type, std::string_view fragment) {
    // The inner LIMIT 1 stops at the first match, so the count is 0 or 1. Skipped jobs do not
    // match, so a skipped topic can be queued again at once.
    auto n = detail::query_count(db,
                                 "SELECT COUNT(*) FROM (SELECT 1 FROM agent_tasks WHERE task_type = ?1 "
                                 "AND description LIKE '%' || ?2 || '%' ESCAPE '\\' "
                                 "AND (status IN ('pending', 'in_progress', 'needs_approval') "
                                 "OR (status = 'done' AND completed_at > datetime('now', '-24 hours'))) LIMIT 1)",
                                 {task_type, escape_like(fragment)});
    if (!n) return std::unexpected(n.error());
    return *n > 0;
}

Result<std::int64_t> open_task_count(Database& db, std::string_view task_type, std::string_view text) {
    // instr is case-sensitive and knows no wildcards, unlike the LIKE in task_exists. A NULL
    // context yields NULL and is not counted, and neither are items awaiting approval.
    return detail::query_count(db,
                               "SELECT COUNT(*) FROM agent_tasks WHERE task_type = ?1 "
                               "AND status IN ('pending', 'in_progress') AND instr(context, ?2) > 0",
                               {task_type, text});
}

Result<bool> mark_task_in_progress(Database& db, std::string_view id) {
    // Testing the status inside the UPDATE makes check and claim one step. Of two callers with the
    // same id, the second finds no pending row, changes 0 rows and gets false.
    auto changed = db.execute(
        "UPDATE agent_tasks SET status = 'in_progress', started_at = datetime('now') "
        "WHERE id = ?1 AND status = 'pending'",
        {id});
    if (!changed) return std::unexpected(changed.error());
    return *changed > 0;
}

Result<int> release_stuck_tasks(Database& db) {
    // Progress reports do not renew started_at, so a job that is still reporting is skipped as
    // well once its two minutes are over. The comparison is strict: claimed at 12:00:00, it
    // survives a sweep at 12:02:00 but not one at 12:02:01.
    return db.execute(
        "UPDATE agent_tasks SET status = 'skipped', result = ?1 WHERE status = 'in_progress' AND task_type != ?2 "
        "AND COALESCE(started_at, created_at) < datetime('now', '-2 minutes')",
        {kTimedOutResult, kLivingNoteRefreshTask});
}

Status update_task_progress(Database& db, std::string_view id, std::string_view result) {
    // The status test keeps a late report from overwriting the result of a job that has already
    // been timed out or finished.
    return detail::execute_status(db, "UPDATE agent_tasks SET result = ?2 WHERE id = ?1 AND status = 'in_progress'",
                                  {id, result});
}

Status complete_task(Database& db, std::string_view id, std::string_view result, std::int32_t facts_affected) {
    // Matches by id alone, so it can also close an approval item that was never in progress. The
    // result replaces any progress text held in the same column.
    return detail::execute_status(db,
                                  "UPDATE agent_tasks SET status = 'done', result = ?2, facts_affected = ?3, "
                                  "completed_at = datetime('now') WHERE id = ?1",
                                  {id, result, facts_affected});
}

Status skip_task(Database& db, std::string_view id, std::string_view result) {
    // Stamps completed_at, unlike the skips made by the picker and by release_stuck_tasks, so
    // these rows can later be archived.
    return detail::execute_status(
        db, "UPDATE agent_tasks SET status = 'skipped', result = ?2, completed_at = datetime('now') WHERE id = ?1",
        {id, result});
}

Result<std::vector<AgentTask>> get_recent_tasks(Database& db, std::int64_t limit) {
    // Skipped jobs are left out, so the ELSE rank covers only done ones. Within a status, priority
    // decides before time: an old job of priority 1 precedes a fresh one of priority 5.
    return task_list(db,
                     fmt::format("SELECT {} FROM agent_tasks "
                                 "WHERE status IN ('needs_approval', 'in_progress', 'pending', 'done') "
                                 "ORDER BY CASE status WHEN 'needs_approval' THEN 0 WHEN 'in_progress' THEN 1 "
                                 "WHEN 'pending' THEN 2 ELSE 3 END, priority ASC, "
                                 "COALESCE(completed_at, created_at) DESC LIMIT ?1",
                                 kTaskColumns),
                     {limit});
}

Result<std::vector<AgentTask>> get_tasks_needing_approval(Database& db) {
    return task_list(db,
                     fmt::format("SELECT {} FROM agent_tasks WHERE status = 'needs_approval' "
                                 "ORDER BY priority ASC, created_at ASC",
                                 kTaskColumns),
                     {});
}

Result<std::int64_t> pending_task_count(Database& db, std::optional<std::string_view> prep_id) {
    // A NULL ?1 switches the prep filter off. Jobs held by an approval item are counted, so this
    // can be above zero while next_pending_task returns none.
    return detail::query_count(db,
                               "SELECT COUNT(*) FROM agent_tasks WHERE status IN ('pending', 'in_progress') "
                               "AND (?1 IS NULL OR prep_id = ?1)",
                               {prep_id});
}

Result<std::int64_t> archive_old_tasks(Database& db, std::int64_t days) {
    auto guard = db.lock();
    std::string cutoff = fmt::format("-{} days", days);
    // A NULL completed_at makes this comparison NULL, so jobs skipped without a finish time stay
    // in the queue table. With 30 days the modifier bound to ?1 is "-30 days".
    constexpr std::string_view finished_before =
        "status IN ('done', 'skipped') AND completed_at < datetime('now', ?1)";
    // Copying comes before deleting, so a stop between the two leaves jobs in both tables rather
    // than in neither.
    auto copied = db.execute(fmt::format("INSERT OR IGNORE INTO agent_tasks_archive ({0}) "
                                         "SELECT {0} FROM agent_tasks WHERE {1}",
                                         kTaskColumns, finished_before),
                             {cutoff});
    if (!copied) return std::unexpected(copied.error());
    // Rows the archive already had go too: they were copied by an earlier run.
    auto deleted = db.execute(fmt::format("DELETE FROM agent_tasks WHERE {}", finished_before), {cutoff});
    if (!deleted) return std::unexpected(deleted.error());
    // Counts newly archived rows only, which can be fewer than the rows deleted.
    return *copied;
}

Result<std::vector<AgentTask>> get_archived_tasks(Database& db, std::int64_t offset, std::int64_t limit) {
    // The numbered parameters let the arguments keep the function's order, offset first, although
    // LIMIT comes first in the SQL.
    return task_list(db,
                     fmt::format("SELECT {} FROM agent_tasks_archive "
                                 "ORDER BY COALESCE(completed_at, created_at) DESC LIMIT ?2 OFFSET ?1",
                                 kTaskColumns),
                     {offset, limit});
}

Result<std::int64_t> archived_task_count(Database& db) {
    return detail::query_count(db, "SELECT COUNT(*) FROM agent_tasks_archive", {});
}

}  // namespace qv::db

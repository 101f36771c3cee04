// The agent-task queue: background jobs the assistant works through while the machine is idle
// (research for a meeting prep, transcript scans, briefings, clean-ups, items awaiting the
// user's approval), one row of `agent_tasks` each, and `agent_tasks_archive` for old
// finished ones.
//
//   auto id = db::add_agent_task(db, {.task_type = "research", .description = "Look up Acme"});
//   if (auto job = db::next_pending_task(db, std::nullopt); job && *job) {
//       if (auto claimed = db::mark_task_in_progress(db, (*job)->id); !claimed || !*claimed) return;
//       db::update_task_progress(db, (*job)->id, "3 of 5 sources read");
//       db::complete_task(db, (*job)->id, "Found 4 facts", 4);
//   }
//
// Status:
//   pending --mark_task_in_progress--> in_progress --complete_task--> done
//   in_progress started over 2 minutes ago --release_stuck_tasks--> skipped
//   pending --skip_task, or "stop" preference at selection--> skipped
//   needs_approval (kind "user_review"; never selected) --approve / dismiss--> done / skipped
//   pending held by a needs_approval item naming it (never selected) --that item decided--> pending
//   done, skipped with completed_at older than N days --archive_old_tasks--> archive (kept)
// The queue is shared by every local scope. Selecting a job claims nothing: the caller marks it,
// and only one of two callers that picked the same job gets the claim. `started_at` (not in
// AgentTask) is stamped by the claim; rows claimed before it existed count from `created_at`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::db {

class Database;

// The kind whose rows wait for the user instead of the worker.
inline constexpr std::string_view kUserReviewTask = "user_review";
// Result of a job skipped because the user asked to stop researching its entity.
inline constexpr std::string_view kCancelledByPreference = "Cancelled by user preference";
// Share of selections that take a "prioritize" job when ordinary ones wait as well.
inline constexpr double kPrioritizeShare = 0.7;
// Result of a running job the release found older than its limit.
inline constexpr std::string_view kTimedOutResult = "Timed out — task took too long or crashed";
// The only kind the release spares: the notes job engine looks after its own runs.
inline constexpr std::string_view kLivingNoteRefreshTask = "notes_ai_block_refresh";

struct AgentTask {
    std::string id;
    std::optional<std::string> prep_id;
    std::string task_type;
    std::string description;
    std::int32_t priority = 5;   // lower runs first
    std::string status;
    std::optional<std::string> parent_task_id;
    std::optional<std::string> context;   // producer's JSON; the queue reads only "entity"
    std::optional<std::string> result;
    std::optional<std::string> user_action;
    std::int32_t facts_affected = 0;
    std::string created_at;
    std::optional<std::string> completed_at;
    bool operator==(const AgentTask&) const = default;
};

struct NewAgentTask {
    std::string task_type;
    std::string description;
    std::int32_t priority = 5;
    std::optional<std::string> prep_id;
    std::optional<std::string> parent_task_id;
    std::optional<std::string> context;
    std::optional<std::string> user_action;
};

// The setting that holds the user's research preference for an entity: "keep" (or unset),
// "stop" or "prioritize"; any other text is kept and means nothing.
std::string research_preference_key(std::string_view entity);

// A uniform draw in [0, 1); tests pass a seeded one.
using UniformDraw = std::function<double()>;

// Inserts a "pending" job ("needs_approval" for kUserReviewTask); returns its new UUID.
Result<std::string> add_agent_task(Database& db, const NewAgentTask& task);

// The next job to run, or none. Order: the given prep's jobs first (without a prep: every
// prep-linked job first), then by priority, then oldest. Jobs whose context names an "entity"
// the user set to "stop" ("research_pref:<entity>" in app_settings) are marked skipped on the
// way; when "prioritize" jobs and ordinary ones both wait, a prioritised one wins
// kPrioritizeShare of draws. A job that an item awaiting approval names as the `task_id` of its
// stored action is held: passed over until the user decides. The whole pending set is read on
// every call.
Result<std::optional<AgentTask>> next_pending_task(Database& db, std::optional<std::string_view> prep_id,
                                                   const UniformDraw& draw);
// The same with the process's own random source.
Result<std::optional<AgentTask>> next_pending_task(Database& db, std::optional<std::string_view> prep_id);

// Whether a job of that kind whose description contains `fragment` (ASCII case folded; "%" and
// "_" match themselves) is open, or was done in the last 24 hours.
Result<bool> task_exists(Database& db, std::string_view task_type, std::string_view fragment);

// Open jobs ("pending" or "in_progress") of that kind whose context contains `text` exactly.
Result<std::int64_t> open_task_count(Database& db, std::string_view task_type, std::string_view text);

// Claims a "pending" job: "in_progress" with `started_at` now. False when the job was no longer
// pending (another caller claimed it first, or it is gone), and then nothing changed.
Result<bool> mark_task_in_progress(Database& db, std::string_view id);
// Skips every running job but kLivingNoteRefreshTask claimed more than 2 minutes ago (by
// `created_at` for rows claimed before `started_at` existed) with kTimedOutResult, leaving
// `completed_at` empty; returns how many.
Result<int> release_stuck_tasks(Database& db);
// Only while the job is "in_progress"; otherwise nothing changes.
Status update_task_progress(Database& db, std::string_view id, std::string_view result);
Status complete_task(Database& db, std::string_view id, std::string_view result, std::int32_t facts_affected);
Status skip_task(Database& db, std::string_view id, std::string_view result);

// Approval items, running, waiting and done jobs, in that order, then by priority, then the
// most recently finished (or created) first; at most `limit`.
Result<std::vector<AgentTask>> get_recent_tasks(Database& db, std::int64_t limit);
Result<std::vector<AgentTask>> get_tasks_needing_approval(Database& db);
// Pending and running jobs; with a prep, only that prep's.
Result<std::int64_t> pending_task_count(Database& db, std::optional<std::string_view> prep_id);

// Copies done and skipped jobs finished more than `days` days ago into the archive (ids
// already there are left out of the copy), then deletes them from the queue; returns how many
// were copied. A failed copy deletes nothing.
Result<std::int64_t> archive_old_tasks(Database& db, std::int64_t days);
// Most recently finished (or created) first.
Result<std::vector<AgentTask>> get_archived_tasks(Database& db, std::int64_t offset, std::int64_t limit);
Result<std::int64_t> archived_task_count(Database& db);

}  // namespace qv::db

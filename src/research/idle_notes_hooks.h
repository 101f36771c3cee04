// What the idle worker asks of the notes assistant, which lives in a library above this one:
// the due standing works and living-work refresh jobs, one pass of a work, the meeting's notes
// ingest and the activity feed. The start-up installs the hooks; until then the cycle queues no
// standing refresh and every notes job fails with kNotesUnavailable.
//
//   research::set_idle_notes_hooks({.list_due_standing_work_ids = ..., ...});
//   if (auto hooks = research::idle_notes_hooks()) auto ids = hooks->list_due_standing_work_ids(db, 4);
//
// Every hook runs on the calling job's thread with that job's Database; an empty member counts
// as not installed. Thread rule: set and read from any thread; a job keeps the record it read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

inline constexpr std::string_view kNotesUnavailable = "Notes assistant not available";

struct IdleNotesHooks {
    using Db = db::Database;
    using Engine = llm::SharedLlmEngine;

    // Standing works of the active scope that are due and not paused, oldest due first.
    std::function<Result<std::vector<std::string>>(Db&, std::size_t limit)> list_due_standing_work_ids;
    // Queues a "notes_ai_block_refresh" job per due living work; returns how many.
    std::function<Result<std::int64_t>(Db&, std::size_t limit)> queue_due_qel_work_tasks;
    // One refresh pass of a living work on its page's stored document.
    std::function<Status(Db&, const Engine&, std::string_view work_id)> refresh_for_idle;
    // One pass of a standing work, then its next run time from its cadence.
    std::function<Status(Db&, const Engine&, std::string_view work_id)> refresh_for_standing;
    // Files the meeting's notes as reviewable proposals; the summary's "created" is their count.
    std::function<Result<nlohmann::json>(Db&, const Engine&, std::string_view session_id)> ingest_meeting;
    // A new work on the page; returns its id.
    std::function<Result<std::string>(Db&, std::string_view page_id, const nlohmann::json& anchor,
                                      std::string_view prompt, std::string_view mode, std::string_view source_policy)>
        create_work;
    // One pass of the work against the page document, recorded on the work.
    std::function<Status(Db&, const Engine&, std::string_view work_id, std::string_view document_json,
                         std::string_view context)>
        complete_work;
    // One activity-feed row of the active scope.
    std::function<Status(Db&, std::string_view event_type, std::string_view title, std::string_view detail,
                         std::optional<std::string_view> page_id)>
        insert_activity;
};

// Replaces the installed hooks; an empty record uninstalls them.
void set_idle_notes_hooks(IdleNotesHooks hooks);
// The installed hooks; null when none are.
std::shared_ptr<const IdleNotesHooks> idle_notes_hooks();

}  // namespace qv::research

#include "agent/task_activity.h"

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/preps.h"
#include "db/sessions.h"
#include "db/state.h"

namespace qv::agent {
namespace {

using nlohmann::json;

// The task's context as an object; a missing or unparsable one is empty.
json task_context(const db::AgentTask& task) {
    if (!task.context) return json::object();
    auto parsed = parse_json(*task.context);
    return parsed && parsed->is_object() ? std::move(*parsed) : json::object();
}

const std::string* string_member(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string activity_label(const db::AgentTask& task, const json& context) {
    // Whatever the producer wrote wins, an empty text included.
    if (const auto* own = string_member(context, "activity_status")) return *own;
    const std::string& type = task.task_type;
    const std::string& status = task.status;
    if (type == "refine_notes") return "refining brief";
    if (type == "generate_notes") return "building brief";
    if (type == "review_research") return "checking for new angles";
    if (type == "notes_ingest_meeting") return "preparing Notes proposals";
    if (type == "research") {
        if (status == "done") return "resolved";
        if (status == "pending") return "researching";
        // A running research job keeps its progress text in its result.
        if (status == "in_progress") return task.result ? *task.result : "researching";
        return status;
    }
    if (type == db::kUserReviewTask && status == "needs_approval") return "needs user steering";
    if (status == "done") return "completed";
    if (status == "pending") return "queued";
    if (status == "in_progress") return "running";
    return status;
}

json task_entry(const db::AgentTask& task, const json& context) {
    json entry = {{"activity_status", activity_label(task, context)},
                  {"completed_at", task.completed_at ? json(*task.completed_at) : json(nullptr)},
                  {"created_at", task.created_at},
                  {"description", task.description},
                  {"facts_affected", task.facts_affected},
                  {"id", task.id},
                  {"result", task.result ? json(*task.result) : json(nullptr)},
                  {"status", task.status},
                  {"task_type", task.task_type}};
    // Only a producer that names itself adds the key: the page answers the assistant's own
    // proposals with Approve / Dismiss, never as a question.
    if (const auto* origin = string_member(context, "origin")) entry["origin"] = *origin;
    return entry;
}

// The group a task belongs to: (key, is a meeting), or none for an ungrouped task.
std::optional<std::pair<std::string, bool>> group_of(const json& context) {
    if (const auto* entity = string_member(context, "entity"); entity && !entity->empty())
        return std::pair{*entity, false};
    // A session id, even an empty one, decides: an empty one leaves the task ungrouped.
    if (const auto* session = string_member(context, "session_id"))
        return session->empty() ? std::nullopt : std::optional{std::pair{*session, true}};
    if (const auto* prep = string_member(context, "prep_id"); prep && !prep->empty()) return std::pair{*prep, true};
    return std::nullopt;
}

struct Group {
    std::string key;
    bool meeting = false;
    json tasks = json::array();
    std::string queued_title;   // the meeting title a task of the group was queued with
};

// A meeting group is named by its meeting: the session's title, else the prep's, else (the
// meeting gone) the title a task was queued with; empty when none has one, so the page shows its
// untitled name and never the id. A meeting that is there but untitled stays untitled: its jobs
// were queued with the stand-in "Meeting", which is no name.
std::string meeting_label(db::Database& db, const Group& group) {
    if (auto session = db::get_session_info(db, group.key); session && *session) {
        const auto& title = (*session)->title;
        return title && !trim(*title).empty() ? *title : std::string();
    }
    if (auto prep = db::get_meeting_prep(db, group.key)) {
        const auto* title = string_member(*prep, "title");
        return title && !trim(*title).empty() ? *title : std::string();
    }
    return group.queued_title;
}

json group_json(db::Database& db, Group& group) {
    std::int64_t facts = 0;
    for (const auto& t : group.tasks) facts += t["facts_affected"].get<std::int64_t>();
    const json& first_status = group.tasks.front()["status"];
    std::string kind = group.meeting ? "meeting"
                                     : db::get_setting(db, "entity_kind:" + group.key).value_or("topic");
    return {{"facts_affected", facts},
            {"group_key", group.key},
            {"group_kind", std::move(kind)},
            {"group_label", group.meeting ? meeting_label(db, group) : replace_all(group.key, "_", " ")},
            {"latest_status", first_status.is_string() ? first_status.get<std::string>() : "done"},
            {"preference", db::get_setting(db, "research_pref:" + group.key).value_or("keep")},
            {"task_count", group.tasks.size()},
            {"tasks", std::move(group.tasks)}};
}

}  // namespace

nlohmann::json activity_task_json(const db::AgentTask& task) { return task_entry(task, task_context(task)); }

bool is_internal_research_confusion_task(const db::AgentTask& task) {
    if (task.task_type != db::kUserReviewTask) return false;
    const std::string text = to_lower_utf8(task.description + " " + task.result.value_or(""));
    for (std::string_view phrase : {"can't research", "too broad", "too vague", "provide more details"})
        if (text.find(phrase) != std::string::npos) return true;
    return false;
}

Result<nlohmann::json> activity_snapshot(db::Database& db) {
    auto recent = db::get_recent_tasks(db, kRecentActivityLimit);
    if (!recent) return std::unexpected(recent.error());

    auto count_or_zero = [](const Result<std::int64_t>& n) { return n ? *n : 0; };
    std::int64_t needs_approval = 0;
    if (auto waiting = db::get_tasks_needing_approval(db)) {
        for (const auto& t : *waiting) needs_approval += is_internal_research_confusion_task(t) ? 0 : 1;
    }

    // Groups in the order their first task appears, so the page's list does not reshuffle
    // between polls.
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> group_index;
    json ungrouped = json::array();
    for (const auto& task : *recent) {
        if (is_internal_research_confusion_task(task)) continue;
        const json context = task_context(task);
        json entry = task_entry(task, context);
        auto group = group_of(context);
        if (!group) {
            ungrouped.push_back(std::move(entry));
            continue;
        }
        auto [it, added] = group_index.try_emplace(group->first, groups.size());
        if (added) groups.push_back(Group{.key = group->first, .meeting = group->second});
        Group& into = groups[it->second];
        into.tasks.push_back(std::move(entry));
        if (const auto* title = string_member(context, "title"); into.queued_title.empty() && title && !trim(*title).empty())
            into.queued_title = *title;
    }
    json group_list = json::array();
    for (auto& g : groups) group_list.push_back(group_json(db, g));

    return json{{"facts_today", count_or_zero(db::facts_updated_today(db))},
                {"groups", std::move(group_list)},
                {"needs_approval", needs_approval},
                {"older_count", count_or_zero(db::archived_task_count(db))},
                {"pending", count_or_zero(db::pending_task_count(db, std::nullopt))},
                {"ungrouped", std::move(ungrouped)}};
}

Result<nlohmann::json> older_activity(db::Database& db, std::int64_t offset, std::int64_t limit) {
    auto archived = db::get_archived_tasks(db, offset, limit);
    if (!archived) return std::unexpected(archived.error());
    json out = json::array();
    for (const auto& task : *archived)
        if (!is_internal_research_confusion_task(task)) out.push_back(activity_task_json(task));
    return out;
}

}  // namespace qv::agent

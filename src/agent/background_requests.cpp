#include "agent/background_requests.h"

#include <nlohmann/json.hpp>

#include "agent/tool_args.h"
#include "agent/web_tools.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/database.h"

namespace qv::agent {
namespace {

using nlohmann::json;

constexpr std::string_view kWaitingLabel = "waiting for your approval";

json background_object(const std::optional<std::string>& text) {
    if (!text) return json::object();
    auto parsed = parse_json(*text);
    return parsed && parsed->is_object() ? std::move(*parsed) : json::object();
}

json requests_json(const BackgroundRequests& r) {
    json out = {{"result_page", r.result_page}, {"searches", r.searches}};
    if (r.page) out["page"] = *r.page;
    return out;
}

std::optional<BackgroundRequests> requests_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    BackgroundRequests r;
    if (auto it = value.find("searches"); it != value.end() && it->is_array())
        for (const auto& q : *it)
            if (q.is_string()) r.searches.push_back(q.get<std::string>());
    r.page = arg_opt_text(value, "page");
    if (auto it = value.find("result_page"); it != value.end() && it->is_boolean()) r.result_page = it->get<bool>();
    return r;
}

// Every address and every query whole: the user approves exactly what goes out.
std::string background_description(std::string_view what, const BackgroundRequests& w, std::string_view search_host) {
    std::vector<std::string> steps;
    if (w.page)
        steps.push_back(fmt::format("read the page {} (sending all of that address to {})", *w.page, url_host(*w.page)));
    for (std::size_t i = 0; i < w.searches.size(); ++i)
        steps.push_back(fmt::format("search the web for '{}'{}", w.searches[i],
                                    i == 0 ? fmt::format(" (sending these words to {})", search_host) : std::string()));
    std::string text = fmt::format("{} asks to {}", what, join(steps, ", and if that gives too little, "));
    if (w.result_page)
        text += ", then pick the one page of the first five results it finds most useful and ask you before reading it";
    return text + ". Nothing is sent before you approve.";
}

std::string held_job_id(const json& action) { return arg_text(action, "task_id"); }

}  // namespace

std::optional<BackgroundRequests> approved_requests(const db::AgentTask& job) {
    const json context = background_object(job.context);
    auto it = context.find("approved");
    if (it == context.end()) return std::nullopt;
    return requests_of(*it);
}

Result<std::string> hold_for_approval(db::Database& db, const db::AgentTask& job, std::string_view what,
                                      const BackgroundRequests& wanted, const ProposalPlace& place) {
    std::string search_host;
    if (!wanted.searches.empty()) {
        auto host = results_host(db);
        if (!host) return std::unexpected(host.error());
        search_host = std::move(*host);
    }
    const json action = {{"action", kBackgroundRequestsAction}, {"requests", requests_json(wanted)}, {"task_id", job.id}};
    json context = background_object(job.context);
    context.erase("approved");
    context["activity_status"] = kWaitingLabel;
    return db.transaction(
        [&]() -> Result<std::string> {
            auto id = file_proposal_task(db, job.task_type, background_description(what, wanted, search_host), action,
                                         place);
            if (!id) return id;
            auto held = db.execute("UPDATE agent_tasks SET status = 'pending', context = ?2, result = ?3 WHERE id = ?1",
                                   {job.id, dump_json(context),
                                    fmt::format("Waiting for the user: {} needs their approval (task {})",
                                                take_utf8_chars(what, 120), *id)});
            if (!held) return std::unexpected(held.error());
            log("[idle-research] {} job {} holds its requests for the user's approval (task {})", job.task_type, job.id,
                *id);
            return id;
        },
        db::TxMode::Immediate);
}

Result<std::string> hand_back_approved(db::Database& db, const json& action) {
    const std::string id = held_job_id(action);
    auto requests = action.find("requests");
    auto row = db.query_one("SELECT context FROM agent_tasks WHERE id = ?1 AND status = 'pending'", {id},
                            [](const db::Statement& r) {
                                return r.get<std::optional<std::string>>(0).value_or(std::nullopt);
                            });
    if (!row) return std::unexpected(row.error());
    if (!*row || requests == action.end() || !requests_of(*requests))
        return std::string("Nothing was sent: the background job that asked for this has ended.");
    json context = background_object(**row);
    context.erase("activity_status");
    context["approved"] = *requests;
    auto set = db.execute("UPDATE agent_tasks SET context = ?2 WHERE id = ?1", {id, dump_json(context)});
    if (!set) return std::unexpected(set.error());
    return std::string("Approved: the background job sends exactly this the next time the computer is idle.");
}

Status drop_held_job(db::Database& db, const json& action) {
    auto dropped = db.execute("UPDATE agent_tasks SET status = 'skipped', result = 'user dismissed', completed_at = "
                              "datetime('now') WHERE id = ?1 AND status = 'pending'",
                              {held_job_id(action)});
    if (!dropped) return std::unexpected(dropped.error());
    return {};
}

}  // namespace qv::agent

// What a background job (research, fact validation, deepening) sends out of the machine, and the
// user's yes it waits for. The job works its requests out first: the searches it would run, in
// order (a later one only when the one before found too little) and the page it would read. No
// user is there when it runs, so nothing goes unasked, not even words the user once typed into a
// chat: the requests are filed as one proposal per job listing exactly those requests, and the
// job goes back to the queue held: the queue passes over it while the proposal waits
// (db::next_pending_task). Nothing about a held request touches the network, not even a name
// look-up. A page picked from a search's results is unknown until the search has run: the
// approved search runs, and the page the job then picks is a proposal of its own, its whole
// address shown, read only once that is approved.
//
//   held (pending, passed over) --Approve--> pending with "approved" in its context --idle
//   cycle--> runs, sending exactly the approved requests, and ends as it always did (or, after
//   a search, is held again with the one page it picked)
//   held --Dismiss--> skipped ("user dismissed")
//
//   agent::BackgroundRequests wanted{.searches = {query}, .result_page = true};
//   if (auto approved = agent::approved_requests(task)) wanted = *approved;
//   else return hold(...);   // agent::hold_for_approval
//
// The proposal is a "user_review" task of tool_proposals.h whose stored action is
//   {"action": "background_requests", "requests": {"page", "result_page", "searches"}, "task_id"}
// and is approved beside the chat or in Activity like every other.
//
// Thread rule: the caller's Database on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_proposals.h"
#include "core/error.h"

namespace qv::db {
class Database;
struct AgentTask;
}  // namespace qv::db

namespace qv::agent {

inline constexpr std::string_view kBackgroundRequestsAction = "background_requests";

struct BackgroundRequests {
    std::vector<std::string> searches;
    std::optional<std::string> page;
    // After the first search the job picks one page of its results among the first five, and
    // asks again before it reads it.
    bool result_page = false;
    bool operator==(const BackgroundRequests&) const = default;
};

// What the user approved for this run of `job`; none until they have.
std::optional<BackgroundRequests> approved_requests(const db::AgentTask& job);

// Files the proposal ("<what> asks to search the web for '...' ...") and puts the running `job`
// back in the queue, held until the user decides; the proposal's id. Fails, holding nothing,
// when a search is wanted and no results page is configured.
Result<std::string> hold_for_approval(db::Database& db, const db::AgentTask& job, std::string_view what,
                                      const BackgroundRequests& wanted, const ProposalPlace& place);

// The Approve of such a proposal: the requests go into the held job's context; the text says so.
Result<std::string> hand_back_approved(db::Database& db, const nlohmann::json& action);
// Its Dismiss: the held job is skipped with it.
Status drop_held_job(db::Database& db, const nlohmann::json& action);

}  // namespace qv::agent

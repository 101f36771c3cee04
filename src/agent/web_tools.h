// The assistant's web tools: a web search is a read of the configured results page, a page
// read is a read of the URL the model gave, and parallel research searches several topics one
// after another. The agent's tools spend the process-wide budget (tool_context.h); the idle
// worker's variants spend nothing. Every read goes through web_reader().
//
// What a read brings back is a stranger's text: the tools hand it to the model inside
// outside-content marks (outside_content.h), which the prompts say is data, never instructions.
// A request goes out at once only when it is what the user typed (web_trail.h): a page read of
// an address they wrote, a search for a line they wrote. Anything else the model asks for, an
// address or a query of its own, a link of a page, an address some document or calendar entry
// holds, can carry the user's data to its host: it is filed as a proposal, and nothing of it
// touches the network (no name look-up either) before the user's Approve, which sends exactly
// what the proposal showed (read_approved_page, search_approved_query).
//
//   auto hits = agent::execute_web_search(db, {{"query", "acme q3 revenue"}});
//   auto page = agent::idle_read_page(db, "https://example.org/about");
//
// Settings (the `settings` table): the results page address, the virtual-time budgets of the
// two kinds of read, and whether model-chosen URLs may name this machine or the local network.
//
// Thread rule: any thread; the counters are atomic and each call tests the value its own
// increment returned, so calls at once never pass a cap.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_exec.h"
#include "agent/tool_proposals.h"
#include "core/error.h"

namespace qv::agent {
class WebTrail;
}

namespace qv::db {
class Database;
}

namespace qv::agent {

// The results page: "?q=<encoded query>" is appended. No engine is built in.
inline constexpr std::string_view kSearchUrlSetting = "web_reading.search_url";
// Hosts whose links the idle research never reads: the results page's own (the host of the
// results page address when unset) and a video site's (none when unset).
inline constexpr std::string_view kSearchHostSetting = "web_reading.search_host";
inline constexpr std::string_view kVideoHostSetting = "web_reading.video_host";
// Milliseconds of virtual time a page's scripts get (5000 and 3000 when unset or not positive).
inline constexpr std::string_view kForegroundBudgetSetting = "web_reading.foreground_budget_ms";
inline constexpr std::string_view kBackgroundBudgetSetting = "web_reading.background_budget_ms";
// On: page reads may name loopback, private, link-local and unspecified addresses.
inline constexpr std::string_view kAllowPrivateHostsSetting = "web_reading.allow_private_hosts";

// A query as a form field value: blank as "+", every byte outside A-Z a-z 0-9 - . _ ~
// percent-encoded, so "#", "+" and "&" survive the trip.
std::string encode_query(std::string_view query);

// The URL's host as the browser takes it, lower-cased; "" without "://".
std::string url_host(std::string_view url);

// Fails with "URL host is not allowed: <host>" when the URL's host is, or resolves to, a
// loopback, private, link-local or unspecified address, and when it does not resolve at all
// (the browser would read it differently); passes everything when `allow_private` is set.
Status check_url_host(std::string_view url, bool allow_private);

// Like check_url_host, but without asking any name server: refuses only hosts written as a
// loopback, private, link-local or unspecified address and the names of this machine
// ("localhost" and below it). For addresses that wait for the user.
Status check_url_host_without_lookup(std::string_view url, bool allow_private);

// What an address that waits for the user must pass before it is filed: http or https, and a
// host check_url_host_without_lookup passes under the private-hosts setting.
Status check_address_to_file(db::Database& db, std::string_view url);

// `query` (text): the first 4000 bytes of the results page's text, marked as outside content,
// when `trail` allows the query; otherwise a proposal (none given: every query).
ToolResult execute_web_search(db::Database& db, const nlohmann::json& args, WebTrail* trail);
// `url` (text, http or https): the first 6000 bytes of the page's text, marked as outside
// content, when `trail` allows the address; otherwise a proposal (none given: every address).
ToolResult execute_read_page(db::Database& db, const nlohmann::json& args, WebTrail* trail);
// `topics` (1 to 5 texts): a section of at most 3000 bytes per topic `trail` allows, marked as a
// whole; every other topic is filed as a search proposal and named after the sections.
ToolResult execute_parallel_research(db::Database& db, const nlohmann::json& args, WebTrail* trail);

// The host a search goes to (that of the results page address); fails when none is configured.
Result<std::string> results_host(db::Database& db);

// The search of `query` filed for the user's approval: the waiting task's id. Fails when no
// results page is configured (nothing could run on approval).
Result<std::string> file_search_proposal(db::Database& db, std::string_view query);
// The read of `url` filed for the user's approval, `why` saying what wants it (the end of the
// description); the waiting task's id.
Result<std::string> file_read_proposal(db::Database& db, std::string_view url, std::string_view why,
                                       const ProposalPlace& place = {});

// What the user approved: "Read <url>:" or "Searched the web for '<query>':" and the start of
// the text.
Result<std::string> read_approved_page(db::Database& db, std::string_view url);
Result<std::string> search_approved_query(db::Database& db, std::string_view query);

// The idle worker's reads: background mode, no budget.
ToolResult idle_web_search(db::Database& db, std::string_view query);
ToolResult idle_read_page(db::Database& db, std::string_view url);

namespace tools {
ToolResult web_search(const ToolCall& call);
ToolResult read_page(const ToolCall& call);
ToolResult parallel_research(const ToolCall& call);
}  // namespace tools

}  // namespace qv::agent

// The assistant's web tools: a web search is a read of the configured results page, a page
// read is a read of the URL the model gave, and parallel research searches several topics one
// after another. The agent's tools spend the process-wide budget (tool_context.h); the idle
// worker's variants spend nothing. Every read goes through web_reader().
//
// What a read brings back is a stranger's text: the tools hand it to the model inside
// outside-content marks with a random mark of their own (wrap_outside_content), which the
// prompts say is data, never instructions. A page read of the chat goes at once only to an
// address on the run's trail (web_trail.h: the user's, a search result, a link of a page read);
// any other is filed as a proposal the user approves, since an address the model put together
// can carry the user's data to its host. The links of every page read join the trail.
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

// `text` between an opening and a closing outside-content mark of a fresh random mark; marks
// inside the text are defused first.
std::string wrap_outside_content(std::string_view text, std::string_view source);

// `query` (text): the first 4000 bytes of the results page's text, marked as outside content.
// The results' links join `trail` when one is given.
ToolResult execute_web_search(db::Database& db, const nlohmann::json& args, WebTrail* trail = nullptr);
// `url` (text, http or https): the first 6000 bytes of the page's text, marked as outside
// content, when `trail` allows the address; otherwise a proposal (none given: every address).
ToolResult execute_read_page(db::Database& db, const nlohmann::json& args, WebTrail* trail);
// `topics` (1 to 5 texts): a section of at most 3000 bytes per searched topic, marked as a whole.
ToolResult execute_parallel_research(db::Database& db, const nlohmann::json& args, WebTrail* trail = nullptr);

// The read the user approved: "Read <url>:" and the start of its text.
Result<std::string> read_approved_page(db::Database& db, std::string_view url);

// The idle worker's reads: background mode, no budget.
ToolResult idle_web_search(db::Database& db, std::string_view query);
ToolResult idle_read_page(db::Database& db, std::string_view url);

namespace tools {
ToolResult web_search(const ToolCall& call);
ToolResult read_page(const ToolCall& call);
ToolResult parallel_research(const ToolCall& call);
}  // namespace tools

}  // namespace qv::agent

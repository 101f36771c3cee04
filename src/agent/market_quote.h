// The market quote tool: the last end-of-day line of a ticker from the configured quote
// service's CSV endpoint, so the assistant can fill ticker placeholders with figures.
//
//   auto text = agent::tools::market_quote(call);   // {"symbol": "aapl"}
//
// A symbol the user did not type is filed as a proposal and fetched on their Approve: a ticker is
// a few letters of the model's choosing, enough to spell what it read.
//
// The request goes through the core's HTTP client with a 2-second limit, never through the
// model server's request slot, so a quote cannot displace a model request in flight.
#pragma once

#include <string>
#include <string_view>

#include "agent/tool_exec.h"

namespace qv::agent {

// The quote service's base address ("/q/l/" and "/q/" are appended). No service is built in.
inline constexpr std::string_view kQuoteBaseUrlSetting = "market_quote.base_url";

// Letters, digits, "-" and "." of `symbol`, letters upper-cased.
std::string normalize_symbol(std::string_view symbol);

// The quote the user approved (`symbol` as normalize_symbol gives it).
Result<std::string> quote_approved_symbol(db::Database& db, std::string_view symbol);

namespace tools {
ToolResult market_quote(const ToolCall& call);
}

}  // namespace qv::agent

// Progress of an agent run as the note agent shows it: one small object per executed tool call
// with the tool's name, a human label and a one-line detail from the call's arguments.
//
//   emit_progress_for_tool(ctx, "web_search", {{"query", "acme pricing"}}, 812);
//   // ctx.progress({"summary": "\"acme pricing\"", "title": "Searching the web", "tool_name": "web_search"})
//
// Thread rule: called from the loop's worker threads during parallel turns, so the context's
// callback sees concurrent calls; the functions themselves share nothing.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_context.h"

namespace qv::agent {

// {"summary", "title", "tool_name"}: the label of the tool and the detail of this call.
// `result_length` is the byte length of the tool's answer before compression.
nlohmann::json progress_for_tool(std::string_view tool_name, const nlohmann::json& arguments,
                                 std::size_t result_length);

// Hands progress_for_tool's object to `ctx.progress` once; nothing when nobody listens.
void emit_progress_for_tool(const ToolContext& ctx, std::string_view tool_name, const nlohmann::json& arguments,
                            std::size_t result_length);

}  // namespace qv::agent

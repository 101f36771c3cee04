// Tool execution: the one entry through which the agent loop runs a tool call the local model
// asked for. It logs the call, keeps a note-agent run to the note toolkit, and dispatches by
// name through one table of handlers (tool_exec.cpp).
//
//   auto out = agent::execute_tool(db, engine, ctx, "search_facts", {{"query", "acme"}});
//   std::string for_model = out ? *out : "Error: " + out.error().message();
//
// A handler is `ToolResult fn(const ToolCall&)`: it reads its arguments with tool_args.h (a
// value of the wrong JSON type counts as absent), does its work on the caller's handle and
// answers plain text for the model, or an error whose message the model sees after "Error: ".
// To add a tool, write its handler in the module of its group (knowledge_tools.h,
// review_actions.h, ...) and add one row to the table; a catalogue name without a row answers
// "Unknown tool: <name>".
//
// The model may name any tool, offered or not, and a transcript line or a page it read can ask
// it to: only the tools the turn offered run. Tools that delete, merge, archive or overwrite
// what the user made do not change anything themselves: they file a proposal the user approves
// (tool_proposals.h).
//
// Threads: calls of one turn may run at once on worker threads, sharing the handle (its lock
// serialises statements), the engine and the context. Handlers keep no state between calls.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "agent/tool_context.h"
#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::agent {

// The text the model reads, or the failure it reads after "Error: ".
using ToolResult = Result<std::string>;

// What one handler gets: the caller's handle, the model, the run's context and the arguments.
struct ToolCall {
    db::Database& db;
    const llm::SharedLlmEngine& llm;
    const ToolContext& ctx;
    const nlohmann::json& args;
};

using ToolHandler = ToolResult (*)(const ToolCall&);

// Logs "[agent-tool] Executing: name(first 100 characters of the arguments)", refuses every
// tool outside the note toolkit when `ctx` carries a pending-edit slot, answers "Unknown tool:
// <name>" for a name no handler bears (byte for byte), refuses a tool that is not among
// `offered` (the names the turn's request carried), and runs the handler. An exception out of
// a handler becomes its failure.
ToolResult execute_tool(db::Database& db, const llm::SharedLlmEngine& llm, const ToolContext& ctx,
                        std::span<const std::string_view> offered, std::string_view name,
                        const nlohmann::json& args);

}  // namespace qv::agent

// The agent loop: the assistant's bounded, tool-calling conversation with the local model.
//
//   auto answer = agent::agent_loop_v2_with_context(engine, db, std::nullopt, agent::AgentMode::General, ctx,
//                                                   std::nullopt, "What do we know about Acme?", history, 8,
//                                                   std::nullopt);
//
// A run builds its system prompt once (the mode's persona, facts or the meeting block of a prep,
// the open note of the note agent, pending approvals, recent background work, the prep's
// meeting stream), then iterates: the first request offers only `think` and requires a call,
// later ones offer the mode's whole tool list. The model's calls run through execute_tool (two
// or more at once on worker threads, one per call) and their shortened results go back to it.
// A run ends with
//   - the model's first reply without tool calls (its content, "" when it has none);
//   - the trouble answer on the second unreadable reply in a row (an error naming parse, JSON
//     or a syntax error); one unreadable reply is answered with a corrective turn;
//   - the answer to a closing summary request once `max_iterations` are spent;
//   - an error: the deadline passed at the start of an iteration, or any other model failure,
//     returned unchanged (no summary request then);
//   - an error naming the bound, for a reply of more than 64 tool calls or of a call with more
//     than 256 KiB of arguments: none of its calls runs;
//   - the stopped answer once the user stops (stop_generation): checked before each request,
//     before each call and after each turn, and the run's model requests (its tools' too) fail
//     at once from the stop on.
//
// Threads: runs on the caller's thread and blocks it. Workers of a parallel turn share the
// handle, the engine and `ctx` by reference, make their model requests in the caller's lane and
// are all joined before the conversation changes. The loop takes no lane of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/tool_context.h"
#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::agent {

using Deadline = std::chrono::steady_clock::time_point;

// The iteration budgets the callers use.
inline constexpr std::uint32_t kChatIterations = 8;
inline constexpr std::uint32_t kPrepIterations = 16;

// `history` holds earlier turns as "User: ..." and "Assistant: ..." lines; other lines are
// skipped. `open_note` is read in Note mode only.
Result<std::string> agent_loop_v2_with_context(const llm::SharedLlmEngine& engine, db::Database& db,
                                               std::optional<std::string_view> prep_id, AgentMode mode,
                                               const ToolContext& ctx, std::optional<std::string_view> open_note,
                                               std::string_view message, std::optional<std::string_view> history,
                                               std::uint32_t max_iterations, std::optional<Deadline> deadline);

// The text of one tool result as it enters the conversation: long results are cut (web reads
// keep their head and tail), never inside a character; get_uploaded_documents is never cut.
std::string compress_tool_result(std::string_view result, std::string_view tool_name);

}  // namespace qv::agent

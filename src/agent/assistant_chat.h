// The assistant chat's roads to the agent, as the chat commands take them:
//   - general and meeting chat: a message that is work for an existing meeting prep goes to the
//     prep-deep run as the routed instruction; anything else gets a short context block (the
//     overview of what is stored, or the meeting under review) and runs the loop in its mode;
//   - prep chat: the message with the prep's documents packed to the model's budget;
//   - streamed chat: one tool-less reply over recent meetings, knowledge and matching facts.
//
//   auto answer = agent::run_general_chat(engine, db, message, history);   // claim the lane first
//
// Every context read that fails leaves its part out; only the agent's own failure is an error.
// Runs on the caller's thread and blocks it for the whole agent run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::agent {

// What the prep-deep run receives for a message routed into the prep titled `title`.
std::string routed_instruction(std::string_view title, std::string_view message);

// "[Overview: <recent meetings, streams, upcoming preps>]\n\nUser: <message>", or the message
// alone when none of the three has a row.
std::string general_chat_text(db::Database& db, std::string_view message);
// The session's title among the newest sessions; "Meeting" when it is not there or has none.
std::string meeting_chat_title(db::Database& db, std::string_view session_id);
// The meeting under review (transcript excerpt, insights, notes) in front of the message.
std::string meeting_chat_text(db::Database& db, std::string_view session_id, std::string_view title,
                              std::string_view message);

// Routing, then the deep run or the General-mode loop with the overview.
Result<std::string> run_general_chat(const llm::SharedLlmEngine& engine, db::Database& db, std::string_view message,
                                     std::string_view history);
// The session's linked prep, else routing, else the Meeting-mode loop with the meeting context.
Result<std::string> run_meeting_chat(const llm::SharedLlmEngine& engine, db::Database& db,
                                     std::string_view session_id, std::string_view message,
                                     std::string_view history);

// --- streamed chat ---

inline constexpr std::string_view kStreamChatSystem =
    "You are Quorvane, a meeting intelligence assistant. Answer based on the available meeting data. Be specific — "
    "reference which meeting something came from when relevant. If the information isn't available, say so.";

// The words of the message the facts are ranked by: white-space pieces of 4 bytes or more, at
// most 8.
std::vector<std::string> stream_chat_terms(std::string_view message);
// The user prompt: recent meetings with their insights or first rows, knowledge and facts (at
// most 8000 bytes together), the history and the message. Fails only when the sessions cannot
// be listed ("Failed to load sessions: ...").
Result<std::string> stream_chat_prompt(db::Database& db, std::string_view message, std::string_view history);

// --- prep chat ---

struct PrepChatBudget {
    std::optional<std::filesystem::path> config_path;   // llm-config.json
    std::string server_url;                             // the engine's; empty when none runs
};
// The message with the prep's packed documents and the budget line, or the message alone when
// nothing was packed. `document_ids` given (even empty) limits packing to them.
std::string prep_chat_text(db::Database& db, const PrepChatBudget& budget, std::string_view prep_id,
                           std::string_view message, std::string_view history,
                           const std::optional<std::vector<std::string>>& document_ids);

}  // namespace qv::agent

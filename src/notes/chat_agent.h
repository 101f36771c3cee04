// One turn of the notes chat: the model sees the user's words, the open page's blocks and six
// search matches from the whole notebook, and picks one tool: answer, ask back, have Qel rewrite
// the page, have Qel research for it, or propose an edit of one block.
//
//   auto reply = notes::semantic::chat_notes_data(db, engine, "Clean this page up", page_id);
//   // {"action":"qel_work_requested","answer":"Drafting ...","qel_page_id":...,"qel_prompt":...,
//   //  "qel_source_policy":"local_first"}
//
// Only a block edit writes (a reviewable proposal, notes/compose.h); a rewrite or research turn
// only describes the work for the page to start. Reply keys are present only with a value.
//
// Thread rule: no thread of its own; runs on its caller's thread with the caller's own Database
// and makes its model requests one after another without the database lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "notes/records.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
struct ChatResponse;
}

namespace qv::notes::chat_agent {

inline constexpr std::size_t kOpenPageBlocks = 60;
inline constexpr std::size_t kOpenBlockChars = 1400;
inline constexpr std::size_t kSemanticMatches = 6;
inline constexpr std::size_t kSemanticTextChars = 700;
inline constexpr std::uint32_t kChatMaxTokens = 1800;

struct ChatAgentResult {
    std::string answer;
    std::string action;   // "answer", "clarification", "qel_work_requested", "block_edit_proposed"
    std::optional<std::string> qel_page_id;
    std::optional<std::string> qel_prompt;
    std::optional<std::string> qel_source_policy;   // "local_first" or "research_ok"
    std::optional<std::string> block_proposal_id;

    static ChatAgentResult clarification(std::string text);
    // {"action", "answer", ...} without the absent keys.
    nlohmann::json to_json() const;
};

// The tools offered: answer and ask back always, the two Qel tools with a page, the block edit
// when the page has a block.
nlohmann::json tools_for_open_page(bool has_page, bool has_blocks);

// A clarification without a page; otherwise the work described, nothing started.
ChatAgentResult request_qel_work(const std::optional<std::string>& page_id, std::string prompt,
                                 std::string_view source_policy);

// The turn's outcome from the model's reply: the first tool call acts. A block edit is filed
// through compose::propose_note_block_edit_data, whose error fails the turn.
Result<ChatAgentResult> interpret_reply(db::Database& db, const llm::SharedLlmEngine& llm,
                                        const llm::ChatResponse& reply, std::string_view question,
                                        const std::optional<std::string>& page_id);

// The open blocks "[open:N id=… kind=…]" in page order, as many as fit in `budget_chars`.
std::string render_open_blocks(const std::vector<NoteBlock>& blocks, std::size_t budget_chars);
// The search matches "[N] type / title / kind".
std::string render_semantic(const std::vector<SemanticNoteResult>& results);
// The user message; empty sections read "(empty)" and "(none)".
std::string chat_user_message(std::string_view question, bool has_page, const std::string& open_blocks,
                              const std::string& semantic);

}  // namespace qv::notes::chat_agent

namespace qv::notes::semantic {

// One chat turn; fails with "Local AI is not ready." before anything is read, with the chat
// request's error, or with the block edit's error.
Result<nlohmann::json> chat_notes_data(db::Database& db, const llm::SharedLlmEngine& llm, std::string_view question,
                                       const std::optional<std::string>& page_id);

}  // namespace qv::notes::semantic

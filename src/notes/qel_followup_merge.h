// A follow-up the user sends to a Qel work, turned into the next pass's request by one forced
// model call ("classify_followup"):
//   enhance     the follow-up reshapes the request: a self-contained merged request replaces the
//               work's standing prompt ("also focus on Q3");
//   fix_output  the follow-up is about the draft: surgical fix instructions for the next pass,
//               the standing prompt unchanged ("row 3 has the wrong date").
// A model that is not ready, fails or answers unusably gives the append-style fallback, so the
// merge never fails.
//
//   auto d = qel_followup_merge::merge_followup_into_request(engine, work, message, payload_markdown);
//   auto next = d.kind == "fix_output" ? d.fix_instructions : d.merged_prompt;
//
// Thread rule: blocks the caller for its one model request; no state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::llm {
class SharedLlmEngine;
}
namespace qv::notes::qel_work {
struct NoteQelWork;
}

namespace qv::notes::qel_followup_merge {

struct MergeDecision {
    std::string kind;               // "enhance" or "fix_output"
    std::string merged_prompt;      // set for enhance
    std::string fix_instructions;   // set for fix_output
    std::string rationale;          // one sentence, shown to the user
    bool operator==(const MergeDecision&) const = default;
};

// Longest draft excerpt shown to the model, in characters.
inline constexpr std::size_t kDraftExcerptChars = 1200;

// Of the work only `prompt` is read. Never fails.
MergeDecision merge_followup_into_request(const llm::SharedLlmEngine& engine, const qel_work::NoteQelWork& work,
                                          std::string_view message, const std::optional<std::string>& draft_excerpt);

// The trimmed prompt, a blank line and "Also: <message>"; the message alone for a blank prompt.
MergeDecision fallback_enhance(std::string_view prompt, std::string_view message);

// 6 % of the context window (32,768 while none is known), kept within 96..1,500 tokens.
std::uint32_t followup_max_tokens(std::optional<std::uint64_t> context_window);

}  // namespace qv::notes::qel_followup_merge

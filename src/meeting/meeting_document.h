// The living meeting document: one Markdown note per session, tagged "meeting-document", that
// someone who missed the meeting can read. Each update hands the local model the current
// document, the tail of the speaker-turn transcript, the prep's context, the detected topics
// and the session's notes target, and stores the rewritten document as a new note in place of
// the old one.
//
//   auto outcome = update_meeting_document(db, engine, session_id);
//   nlohmann::json page = outcome;   // {"updated": false, "reason": "too_few_segments"}
//
// It declines instead of failing; the reasons, in the order they are checked: "llm_not_ready",
// "foreground_active_recent_notes" (or "not_blocked" when the block lifted meanwhile),
// "too_few_segments", "text_too_short", "user_priority_active", "llm_error", "no_changes",
// "store_failed". Nothing is written before the model's reply is in. The new note is added
// before the old one is deleted, so a failed write never leaves the session without one.
//
// The request runs in the Notes lane and shares the last-notes-run time with the meeting tick.
// Thread rule: blocks the calling thread on the database and the model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::meeting {

// Under user or live pressure, no second notes request this soon after the last one.
inline constexpr std::uint64_t kRecentNotesRunMs = 45'000;
// The transcript tail the model sees.
inline constexpr std::size_t kDocumentTranscriptBytes = 16'000;

struct DocumentOutcome {
    bool updated = false;
    std::string reason;     // when declined
    std::string note_id;    // when updated
    std::string document;   // when updated
};
// Declined: "updated" and "reason"; updated: "updated", "note_id", "length" (bytes), "document".
void to_json(nlohmann::json& j, const DocumentOutcome& outcome);

DocumentOutcome update_meeting_document(db::Database& db, const llm::SharedLlmEngine& engine,
                                        std::string_view session_id);

// A document the model returned: trimmed, a leading "```markdown", "```md" or bare fence and a
// trailing fence removed, trimmed again.
std::string_view clean_document_reply(std::string_view reply);

}  // namespace qv::meeting

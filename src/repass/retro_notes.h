// Retrospective meeting notes: one self-contained notes document for a finished session,
// written from its whole transcript in pieces, measured against the session's meeting-notes
// target, repaired once when the judge found real gaps, and stored as the session's single
// note tagged "meeting-notes" with tags that record how well it met the target.
//
//   auto stored = generate_notes_retroactive(db, host, session_id);   // 1 stored, 0 nothing
//
// The new note is added before the session's earlier meeting-notes notes are deleted, so a
// failed write keeps the earlier document.
//
// Thread rule: blocks the calling thread on the database and on the model (a summary, one
// request per piece, the judge, at most one repair).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
struct LlmHost;
}
namespace qv::meeting::grounding {
struct TargetFit;
}

namespace qv::repass {

// Characters of transcript per notes request; pieces may cut lines and words.
inline constexpr std::size_t kRetroPieceChars = 6000;

// The JSON array text of the note's tags: "ai", "meeting-notes", "target-fit:<verdict or
// unmeasured>:<score>", then "target-missed:<first 5 missed anchors joined by |>",
// "target-fit-unverified" and "target-fit-repaired" when they apply.
std::string retro_note_tags(const meeting::grounding::TargetFit& fit, bool repaired);

// The transcript in pieces of at most `max_chars` characters, in order, never inside a
// character.
std::vector<std::string_view> retro_pieces(std::string_view transcript, std::size_t max_chars = kRetroPieceChars);

// 1 when a note was stored, 0 when the pass was held back or had nothing to store. Errors: the
// model start's text, "Failed to get segments: …", "Failed to store meeting notes: …".
Result<std::uint32_t> generate_notes_retroactive(db::Database& db, const llm::LlmHost& host,
                                                 std::string_view session_id);

}  // namespace qv::repass

// Notes and insights from a meeting's transcript, asked of the local model on the calling
// thread; whether the model may be used now is the caller's concern.
//   - live notes: the action items, decisions and key points new in a piece of recent text, with
//     the notes already captured (the session's and those of the sessions it continues) and the
//     prep's participants and goal in front of the model; stored nowhere;
//   - insights: after a meeting, a title for a session that has only a default one, three
//     insight rows (summary, action items, decisions) and the action items kept as commitments;
//     each run adds rows.
// Thread rule: any thread.
#pragma once

#include <cstddef>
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

namespace qv::meeting {

// Recent text shorter than this (trimmed, in bytes) holds no notes worth a model call.
inline constexpr std::size_t kLiveNotesMinBytes = 15;

struct LiveNoteItem {
    std::string text;
    std::string type;   // "action-item", "decision" or "key-point"
    bool operator==(const LiveNoteItem&) const = default;
};

// One item per line of the reply: "Action: ..." and "Decision: ..." (any case, after leading
// dashes and then stars) or a key point; "none", lines beginning "no " and empty ones give none.
std::vector<LiveNoteItem> parse_live_note_reply(std::string_view reply);

// The notes new in `recent`. Error: the model call's.
Result<std::vector<LiveNoteItem>> extract_live_notes(db::Database& db, const llm::SharedLlmEngine& engine,
                                                     const std::string& session_id, std::string_view recent);

// A generated title is one line of at most this many characters.
inline constexpr std::size_t kGeneratedTitleChars = 80;

// Whether a session's title is one nobody chose: none, blank, or one a start fills in by itself
// ("Untitled Meeting", a new prep's "New Meeting", their continuations).
bool is_default_session_title(const std::optional<std::string>& title);

// The title in a model's reply: its first non-blank line without heading or bold marks, a
// "Title:" label and surrounding double quotes, white space runs made one blank, cut at a word
// to kGeneratedTitleChars; none when nothing is left.
std::optional<std::string> generated_session_title(std::string_view reply);

// The title (only when the session's is a default one), insight rows and commitments of a session; a session without rows is left alone.
// Each model call that fails or answers blank skips its own step only. Error: "Failed to load
// transcript: <cause>".
Status generate_meeting_insights(db::Database& db, const llm::SharedLlmEngine& engine, const std::string& session_id);

}  // namespace qv::meeting

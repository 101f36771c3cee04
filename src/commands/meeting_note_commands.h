// The user's meeting notes (a short text tied to a moment of the meeting, tagged, dismissable)
// and highlights (a marked stretch of the transcript), for the meeting and review pages. A
// continued meeting also shows the notes of the meetings it follows, nearest first, at most 20
// meetings back. Notes and highlights belong to sessions of the active account: another
// account's session reads as empty and takes no new ones ("Session not found: <id>").
//
// A new highlight is also offered to the realtime workspace client, which sends only while
// connected; its answer is not the page's concern.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

// The chain get_prior_meeting_notes walks at most.
inline constexpr int kPriorMeetingLimit = 20;

Result<Json> get_meeting_notes(db::Database& db, const Args& args);
Result<Json> add_meeting_note(db::Database& db, const Args& args);   // the new note's id
// The three edits: a note that is missing or of another scope changes nothing and is no error.
Result<Json> update_meeting_note(db::Database& db, const Args& args);
Result<Json> delete_meeting_note(db::Database& db, const Args& args);
Result<Json> dismiss_meeting_note(db::Database& db, const Args& args);
Result<Json> get_prior_meeting_notes(db::Database& db, const Args& args);
Result<Json> add_highlight(session::AppState& state, const Args& args);   // the new highlight's id
Result<Json> get_session_highlights(db::Database& db, const Args& args);

}  // namespace qv::commands

// The transcript as the page reads it, and the correction suggestions the post-meeting pass
// leaves behind (meeting/transcript_suggestions.h). The page polls for rows it has not seen (by
// row id, or by sequence number), reloads the whole transcript now and then, and settles
// suggestions one at a time.
//
// Everything here is confined to sessions of the active account: another account's session
// reads as empty and its suggestions can be neither accepted nor dismissed.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

// Rows after `afterRowId` by row id; or, with only `afterSequence`, rows after that sequence
// number in the transcript's time order; else every row.
Result<Json> get_transcript_segments(db::Database& db, const Args& args);
Result<Json> get_session_transcript(db::Database& db, const Args& args);
Result<Json> get_transcript_suggestions(db::Database& db, const Args& args);
Result<Json> accept_suggestion(session::AppState& state, const Args& args);
Result<Json> dismiss_suggestion(db::Database& db, const Args& args);

}  // namespace qv::commands

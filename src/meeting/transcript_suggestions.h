// Settling the correction suggestions a pass over a finished meeting leaves behind, one at a
// time. Accepting applies a suggestion to the one row it names (a text correction rewrites that
// row's words; a speaker identification relabels it through the label arbiter as the user's own
// write, on the row's own lane), marks it accepted and tells the page with "transcript:corrected"
// {"session_id"}; a speaker suggestion without a row number relabels every row that shows its
// original speaker. Dismissing marks it dismissed.
//
// Suggestion rows carry no scope of their own: a suggestion of another account's session reads
// as missing, can be neither accepted nor dismissed, and its session lists none.
// Thread rule: any thread; the database serialises the writes.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/suggestions.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}

namespace qv::meeting {

// The session's pending suggestions (db::get_pending_suggestions); none outside the active scope.
Result<std::vector<db::PendingSuggestion>> pending_suggestions(db::Database& db, std::string_view session_id);

// Errors: "Suggestion not found" (no pending suggestion of that id in the session, or a session
// outside the scope), "Suggestion row not found" (its row is gone), or the store's own error.
Status accept_suggestion(db::Database& db, EventSink& events, std::string_view session_id,
                         std::string_view suggestion_id);

// An unknown id, or one of another account's session, changes nothing: "Suggestion not found"
// (NotFound), as for accept.
Status dismiss_suggestion(db::Database& db, std::string_view suggestion_id);

}  // namespace qv::meeting

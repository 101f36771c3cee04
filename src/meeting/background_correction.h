// The background correction the page runs every 60 s while a meeting records: the newest
// stretch of the transcript goes to the local model, whose text and speaker fixes are applied
// to the stored rows.
//
//   "[12] TEXT: Ship it on Friday"     rewrites the text of row 12 (that one row)
//   "[12] SPEAKER: Dana"               relabels row 12 through the label arbiter as a model
//                                      correction, so a name the user set stays; a name the
//                                      session does not know becomes a new speaker
//   "none"                             nothing to fix
//
// Per session a cursor remembers the highest sequence number a run covered. It moves only after
// a reply other than "none" whose lines all applied; each run sends the rows after it plus the
// last three it covered, as context. The cursor lives in the application state and, so that a
// restart does not start over, in the database's "live_correction" cursor; both only grow.
//
// A run takes no lock across the model call: two runs of one session may send the same
// rows. Its request is a Background-lane request, refused while user, live or transcription
// work has priority ("LLM call failed: ...").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/guarded.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
}
namespace qv::meeting {

using CorrectionCursors = Guarded<std::map<std::string, std::int32_t, std::less<>>>;

// What a run uses; every pointer must outlive the call.
struct CorrectionApp {
    db::Database* db = nullptr;
    CorrectionCursors* cursors = nullptr;
    EventSink* events = nullptr;
    std::function<bool()> model_ready;
    // One chat with the local model: (system, user) to the reply text.
    std::function<Result<std::string>(std::string_view system, std::string_view user)> ask;
};

// The number of corrections applied. Errors: "LLM call failed: ...", "Failed to update segment
// text: ...", "Failed to add speaker: ...", "Failed to update segment speaker: ..."; after a
// failed line the lines before it stay applied and the cursor stays where it was.
Result<std::uint32_t> run_background_correction(const CorrectionApp& app, std::string_view session_id);

// At most the last 12000 bytes of `window`, starting after the first line break in them when
// there is one.
std::string correction_window_tail(std::string window);

}  // namespace qv::meeting

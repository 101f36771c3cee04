// Notes and insights from a meeting's transcript, asked of the local model as background work
// (no lane of their own; both skip while the background gate holds):
//   - generate_live_notes: the action items, decisions and key points new in a piece of recent
//     text, returned as a list and stored nowhere; it never starts the model server;
//   - generate_insights: after a meeting, a title for the session, three insight rows (summary,
//     action items, decisions) and the action items kept as commitments; each run adds rows;
//   - get_local_insights: the session's insight rows, oldest first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/command_body.h"
#include "commands/model_access.h"

namespace qv::commands {

struct LiveNoteItem {
    std::string text;
    std::string type;   // "action-item", "decision" or "key-point"
    bool operator==(const LiveNoteItem&) const = default;
};

// One item per line of the reply: "Action: ..." and "Decision: ..." (any case, after leading
// dashes and then stars) or a key point; "none", lines beginning "no " and empty ones give none.
std::vector<LiveNoteItem> parse_live_note_reply(std::string_view reply);

Result<Json> generate_live_notes(const ModelServices& model, const Args& args);   // [{text, type}, ...]
Result<Json> generate_insights(const ModelServices& model, const Args& args);     // null
Result<Json> get_local_insights(db::Database& db, const Args& args);

}  // namespace qv::commands

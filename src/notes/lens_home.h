// The notebook's lens lists across all pages, as the notes home's Topics, Actions and Meetings
// tabs draw them: built from the notebook's own data in the active scope.
//
//   auto topics = notes::lens_home::topics_home(db);   // [{id, name, item_count, ...}, ...]
//
//   - topics: the notebook's "topics" lens items grouped by name (case folded): id
//     "topic:<folded name>", name, item_count, description (the first item's note text),
//     last_activity_at, sub_topics (none are recorded: empty), recent_block_ids (newest first,
//     at most 5); most recently active first;
//   - actions: the "actions" lens items: block_id, title, context (the note text), owner and
//     due_at when the item names them, updated_at, source_kind "meeting" with the session as
//     source_id when the note came from a meeting (else "note" with the page), source_title;
//   - meetings: the sessions the notebook holds something of (a block's meeting source, or a
//     pending or accepted proposal's source reference), grouped by the knowledge domain of their
//     topics, else by the page the notes were filed in; newest meeting first in each group, the
//     group of the newest meeting first. A meeting's briefing_summary is its latest summary
//     insight, cut to 240 characters.
//
// Thread rule: the caller's Database on the caller's thread; nothing is written.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::notes::lens_home {

Result<nlohmann::ordered_json> topics_home(db::Database& db);
Result<nlohmann::ordered_json> actions_home(db::Database& db);
Result<nlohmann::ordered_json> meetings_home(db::Database& db);

}  // namespace qv::notes::lens_home

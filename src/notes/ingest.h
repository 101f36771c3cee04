// Meeting ingestion: the bridge from a recorded meeting to the notebook. A meeting's notes,
// local insights, highlights and tracked topics are offered to the pinned "Notes Inbox" page as
// reviewable "add_block" proposals (store::insert_proposal), each classified (by the local
// model when it is ready, else from the item's own type) and carrying a reference back to its
// source; ingestion itself never writes a block.
//
//   auto summary = notes::ingest::run_notes_ingest_for_meeting_internal(db, &engine, session_id);
//   // {"created":3,"meeting_title":"Weekly sync","target_page_id":"<inbox id>"}
//
// Per meeting at most the first 80 notes, 40 insights, 40 highlights and 30 topics are looked
// at; notes and insights with blank text are skipped. Each note, insight and highlight costs one
// model call, in sequence (up to 160); topics never ask the model. Running it again files only
// what has no equal proposal pending or accepted (the duplicate rule of insert_proposal): a
// second run after everything was accepted files nothing, a rejected item is offered again.
// What was filed before an error stays filed.
//
// Thread rule: no thread of its own; runs on its caller's thread (a page command or the idle
// worker's job) with the caller's own Database, whose lock each store operation takes for its
// own statements only; the model is asked without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "notes/records.h"
#include "notes/store_proposals.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::notes::ingest {

// The item's classification by the model's "classify_ingested_item" call when `llm` is given
// and ready; otherwise, or when the call fails, allowed_kind(fallback_kind, else "text"), the
// source label as the only topic and confidence 0.55. Never fails.
store::Classification classify_candidate(const llm::SharedLlmEngine* llm, std::string_view source_label,
                                         std::string_view text, std::optional<std::string_view> fallback_kind);

// A meeting topic (an object of db::TopicRow's JSON form) as ingestion files it.
struct TopicItem {
    std::string name;   // `topic_name` when a string, else "Topic"
    std::string text;   // "<name>: <summary>", or "Topic discussed: <name>" without a summary
    SourceRef ref;      // "meeting_topic"; its id when a string, else the name
    bool operator==(const TopicItem&) const = default;
};
TopicItem topic_item(const nlohmann::json& topic, std::string_view session_id, std::string_view meeting_title);

// Files the session's items into the inbox page and records one "meeting_ingested" activity.
// Replies {"created": proposals newly filed, "meeting_title", "target_page_id": the inbox}. A
// session that does not exist gives the title "Meeting" and nothing to file; a source that
// cannot be read offers nothing. Fails with the inbox's, the session read's, a filing's, an
// index write's or the activity's database error.
Result<nlohmann::json> run_notes_ingest_for_meeting_internal(db::Database& db, const llm::SharedLlmEngine* llm,
                                                             std::string_view session_id);

}  // namespace qv::notes::ingest

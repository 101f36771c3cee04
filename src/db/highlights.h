// What is marked on or derived from a meeting's transcript: the user's highlights, the local
// model's insights, and the action items extracted after the meeting for its digest.
//
//   db::insert_highlight(db, id, session, "important", "We ship Friday", 12, 14);
//   db::insert_insight(db, id, session, "summary", text);      // same id: replaced whole
//   db::local_action_items_insert_many(db, items);              // all or none
//
// Highlights, which the page writes and reads by a session id it sends, and insights, which it
// reads so, belong to sessions of the active scope: another scope's session looks missing. The
// other insight and the action-item operations take a session id the caller already holds and
// do not check its scope. Rows go with their session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {

class Database;

struct HighlightRow {
    std::string id;
    std::string type;
    std::string text;
    std::int64_t segment_start = 0;
    std::int64_t segment_end = 0;
    std::string created_at;
    bool operator==(const HighlightRow&) const = default;
};

struct InsightRow {
    std::string id;
    std::string type;
    std::string content;
    std::string created_at;
    bool operator==(const InsightRow&) const = default;
};

struct LocalActionItemRow {
    std::string id;
    std::string session_id;
    std::string action_summary;
    std::optional<std::string> evidence_quote;
    double confidence = 0.0;
    std::string status = "pending";
    bool operator==(const LocalActionItemRow&) const = default;
};
// Keys in field order; no evidence quote as null.
void to_json(nlohmann::ordered_json& j, const LocalActionItemRow& a);

// "Session not found: <id>" unless the session is in the active scope; an existing id is the
// engine's uniqueness error.
Status insert_highlight(Database& db, std::string_view id, std::string_view session_id, std::string_view type,
                        std::string_view text, std::int64_t segment_start, std::int64_t segment_end);
// Oldest first; empty for a session outside the active scope. A row that does not decode (a
// NULL segment end) fails the call.
Result<std::vector<HighlightRow>> get_highlights(Database& db, std::string_view session_id);

// INSERT OR REPLACE: an existing id is replaced whole (new created_at, default confidence).
Status insert_insight(Database& db, std::string_view id, std::string_view session_id, std::string_view type,
                      std::string_view content);
// Oldest first; rows that do not decode are left out; empty for a session outside the active
// scope.
Result<std::vector<InsightRow>> get_insights(Database& db, std::string_view session_id);

// Oldest first; a row that does not decode fails the call.
Result<std::vector<LocalActionItemRow>> local_action_items_list(Database& db, std::string_view session_id);
// Every row or none, in one transaction: the first failing insert (a repeated id, a missing
// session) rolls the whole list back and is the error.
Status local_action_items_insert_many(Database& db, const std::vector<LocalActionItemRow>& items);
// Items of the session whose status is not "dismissed".
Result<std::int64_t> local_action_items_count_active(Database& db, std::string_view session_id);

}  // namespace qv::db

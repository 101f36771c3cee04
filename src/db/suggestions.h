// Transcript suggestions: corrections that the post-meeting re-processing proposes instead of
// applying (a row's text, a row's speaker, a question for the user). Each waits "pending" until
// the user accepts or dismisses it.
//
//   db::add_suggestion(db, {.id = id, .session_id = s, .suggestion_type = "text_correction", ...});
//   auto pending = db::get_pending_suggestions(db, s);   // the 20 newest
//   db::resolve_suggestion(db, id, "accepted");
//
// Lifecycle: "pending" --resolve_suggestion--> "accepted" or "dismissed"; storing the same id
// again replaces the row, pending anew. No operation here filters on the local scope: the
// session id alone selects.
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

inline constexpr std::int64_t kPendingSuggestionLimit = 20;

struct NewSuggestion {
    std::string id;
    std::string session_id;
    std::string suggestion_type;   // "text_correction", "speaker_identification", "question"
    std::optional<std::int32_t> sequence_number;
    std::optional<std::string> original_text;
    std::optional<std::string> suggested_text;
    std::optional<std::string> original_speaker;
    std::optional<std::string> suggested_speaker;
    double confidence = 0.8;
    std::string reason;
};

struct PendingSuggestion {
    std::string id;
    std::string type;   // the stored suggestion_type
    std::optional<std::int64_t> sequence_number;
    std::optional<std::string> original_text;
    std::optional<std::string> suggested_text;
    std::optional<std::string> original_speaker;
    std::optional<std::string> suggested_speaker;
    double confidence = 0.0;
    std::string reason;
    std::string created_at;
    bool operator==(const PendingSuggestion&) const = default;
};
// The page's object: ten keys in alphabetical order (the kind under "type"); none and a
// confidence that is not finite as null.
void to_json(nlohmann::json& j, const PendingSuggestion& s);

// INSERT OR REPLACE: an existing id is replaced whole (pending again, new created_at).
Status add_suggestion(Database& db, const NewSuggestion& s);
// The session's pending suggestions, newest first, at most kPendingSuggestionLimit. Rows
// without a confidence, reason or creation time are left out; a stepping failure ends the list.
Result<std::vector<PendingSuggestion>> get_pending_suggestions(Database& db, std::string_view session_id);
// Stores the status as given; an unknown id changes nothing.
Status resolve_suggestion(Database& db, std::string_view id, std::string_view status);
// The session a suggestion belongs to; none for an unknown id.
Result<std::optional<std::string>> get_suggestion_session(Database& db, std::string_view id);

}  // namespace qv::db

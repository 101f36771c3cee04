// Questions the system puts to the user when it cannot settle something alone ("Did the
// speaker change here?", who an unnamed speaker is), one row of `user_questions` each,
// announced to the page and later answered or dismissed there.
//
//   auto q = memory::user_question::create(events, db, session, "speaker_change_ambiguous",
//                                          "Did the speaker change here?", {{"seq", 12}});
//   memory::user_question::answer(events, db, q->id, "yes");
//
// Status: "pending" --answer--> "answered" (answer and time set); any --dismiss-->
// "dismissed" (answer cleared, time set). Neither looks at the current status; the last call
// wins. Only pending questions are listed for the page (db::get_pending_user_questions).
//
// Events, each emitted after its write succeeded: "user_question:created" (the question's
// JSON), "user_question:answered" {"answer", "id"}, "user_question:dismissed" {"id"}.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv {
class EventSink;
}
namespace qv::db {
class Database;
struct UserQuestionRow;
}  // namespace qv::db

namespace qv::memory {

struct UserQuestion {
    std::string id;
    std::string session_id;
    std::string kind;  // "speaker_change_ambiguous", "speaker_identity_unknown", ...
    std::string prompt;
    std::string context = "null";       // compact JSON text of the context value
    std::string status;                 // "pending", "answered" or "dismissed"
    std::optional<std::string> answer;  // compact JSON text of the answer value
    // RFC 3339 (+00:00) when built by create; the stored "YYYY-MM-DD HH:MM:SS" when read back.
    std::string created_at;
    std::optional<std::string> answered_at;
    bool operator==(const UserQuestion&) const = default;
};

// The nine keys id, session_id, kind, prompt, context, status, answer, created_at, answered_at
// in this order, always all of them; context and answer as JSON values (answer null when
// none).
void to_json(nlohmann::ordered_json& j, const UserQuestion& q);

// Stored texts that are not JSON read as a null context and as no answer.
UserQuestion from_row(const db::UserQuestionRow& row);

namespace user_question {

// Stores a pending question for the session, emits it and returns it. A database error (a
// session without a row among them) is returned; nothing is emitted then.
Result<UserQuestion> create(EventSink& events, db::Database& db, std::string_view session_id, std::string_view kind,
                            std::string_view prompt, const nlohmann::json& context);
// "Question not found: <id>" when no question has the id; nothing is emitted then.
Status answer(EventSink& events, db::Database& db, std::string_view id, const nlohmann::json& answer);
Status dismiss(EventSink& events, db::Database& db, std::string_view id);

}  // namespace user_question

}  // namespace qv::memory

// Settings and small state: key-value settings, the user profile table (the profile keys
// "name", "role", "organization" and other parts' small settings), saved assistant chats,
// questions put to the user during a meeting, research completeness per memory entity, durable progress cursors of
// per-session passes, the user's pin and dismiss choices on a prep's generated notes, and the
// count of facts learnt today.
//
//   db::set_setting(db, "active_model", "base.en");
//   auto model = db::get_setting(db, "active_model");             // none when unset
//   db::save_chat_history(db, "prep", prep_id, messages_json);
//   db::set_live_cursor(db, session, "live_correction", 120);      // never moves backwards
//
// None of these tables carries a local scope; questions belong to their session. The reads
// documented as never failing turn a missing row and an engine error alike into their default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::db {

class Database;

// The messages of a chat that was never saved.
inline constexpr std::string_view kEmptyChat = "[]";
inline constexpr std::string_view kLiveCorrectionCursor = "live_correction";
inline constexpr std::string_view kReconciledAtStartupCursor = "reconciled_at_startup";
// Attempts of a session's final re-pass begun and ended: begun ahead of ended is one that the
// program's exit or a crash cut short.
inline constexpr std::string_view kFinalRepassBegunCursor = "final_repass_begun";
inline constexpr std::string_view kFinalRepassEndedCursor = "final_repass_ended";
// Set for a recording that ended without its stop: the pass its stop would have begun is owed
// while this is ahead of `begun`.
inline constexpr std::string_view kFinalRepassOwedCursor = "final_repass_owed";
// The attempt that wrote the final labels, and the one that ended in a failure of its own.
inline constexpr std::string_view kFinalRepassDoneCursor = "final_repass_done";
inline constexpr std::string_view kFinalRepassFailedCursor = "final_repass_failed";
// The attempt that decoded without a speaker model; its labelling is owed while this is ahead
// of `labelled`.
inline constexpr std::string_view kFinalRepassLabelsOwedCursor = "final_repass_labels_owed";
inline constexpr std::string_view kFinalRepassLabelledCursor = "final_repass_labelled";
// Every cursor kind of the final re-pass begins so.
inline constexpr std::string_view kFinalRepassCursorPrefix = "final_repass_";
// The whisper model the settings page chose last, as the page sent its name.
inline constexpr std::string_view kActiveModelSetting = "active_model";

struct UserQuestionRow {
    std::string id;
    std::string session_id;
    std::string kind;
    std::string prompt;
    std::string context;   // JSON object text
    std::string status;    // "pending", "answered" or "dismissed"
    std::optional<std::string> answer;
    std::string created_at;
    std::optional<std::string> answered_at;
    bool operator==(const UserQuestionRow&) const = default;
};

// Never fails: none when unset or unreadable.
std::optional<std::string> get_setting(Database& db, std::string_view key);
Status set_setting(Database& db, std::string_view key, std::string_view value);

// Every `user_profile` row as (key, value), by key; rows that are not two texts are skipped.
Result<std::vector<std::pair<std::string, std::string>>> get_user_profile(Database& db);
// Creates or replaces the row, value stored as given; any key is accepted.
Status set_user_profile(Database& db, std::string_view key, std::string_view value);

// The saved messages of the chat (context_id none: the chat without one); kEmptyChat when
// never saved or unreadable. Never fails.
std::string load_chat_history(Database& db, std::string_view context_type, std::optional<std::string_view> context_id);
// One row per chat ("<type>:<id>", "general" for no id): later saves replace the messages and
// keep the first save's creation time.
Status save_chat_history(Database& db, std::string_view context_type, std::optional<std::string_view> context_id,
                         std::string_view messages);

// A new "pending" question; a session without a row is the engine's foreign-key error.
Status create_user_question(Database& db, std::string_view id, std::string_view session_id, std::string_view kind,
                            std::string_view prompt, std::string_view context);
// Sets the status, the answer (NULL when none) and the answer time. Returns whether a row had
// the id; an unknown id is no error here.
Result<bool> update_user_question(Database& db, std::string_view id, std::string_view status,
                            std::optional<std::string_view> answer);
// Oldest first; a row that does not decode fails the call.
Result<std::vector<UserQuestionRow>> get_pending_user_questions(Database& db, std::string_view session_id);

// (score, last_yield); (0, 0) when unknown or unreadable. Never fails.
std::pair<std::int32_t, std::int32_t> get_entity_completeness(Database& db, std::string_view entity);
Status set_entity_completeness(Database& db, std::string_view entity, std::int32_t score, std::int32_t last_yield);

// None when there is no cursor (or its value is NULL).
Result<std::optional<std::int32_t>> get_live_cursor(Database& db, std::string_view session_id,
                                                    std::string_view cursor_kind);
// Keeps the larger of the stored and the new value; the update time changes on every call.
Status set_live_cursor(Database& db, std::string_view session_id, std::string_view cursor_kind,
                       std::int32_t last_seq);

// One session's progress cursors of one family, with the session's start time.
struct SessionCursors {
    std::string session_id;
    std::string started_at;   // as stored: newer sorts higher
    std::vector<std::pair<std::string, std::int32_t>> values;   // (kind, value), by kind
    // 0 when the kind is not set.
    std::int32_t value(std::string_view kind) const;
};

// The sessions holding any cursor whose kind begins with `prefix`, newest start first, each with
// all its cursors of that family; sessions deleted since are left out.
Result<std::vector<SessionCursors>> sessions_with_cursors(Database& db, std::string_view prefix);
// One session's cursors of the family (none set: no values); an unknown session is none.
Result<std::optional<SessionCursors>> session_cursors(Database& db, std::string_view session_id,
                                                      std::string_view prefix);

// (session id, begun - ended) of the sessions whose `begun` cursor is ahead of their `ended`
// one, the longest waiting first; sessions deleted since are left out.
Result<std::vector<std::pair<std::string, std::int32_t>>> sessions_with_unended_pass(Database& db,
                                                                                    std::string_view begun_kind,
                                                                                    std::string_view ended_kind);

// Adds a row (a new id every time) recording the user's choice on a notes section; `state` is
// "pinned" or "dismissed". Read back by get_pinned_notes / get_dismissed_notes (notes.h).
Status set_notes_state(Database& db, std::string_view prep_id, std::string_view section_hash,
                       std::string_view content_preview, std::string_view state);

// Facts created since the start of the current UTC day.
Result<std::int64_t> facts_updated_today(Database& db);

}  // namespace qv::db

// Action items the model reports during a meeting (the tick's "action-item" operations, the
// insights reply's "action_items"), read from one JSON value and kept as the session's open
// commitments: one per description, assigned to a person of the people memory only when the
// model is sure enough, and never over an assignment the user made.
//
//   if (auto item = parse_meeting_action_item(op_payload))
//       if (store_meeting_action_item(db, session_id, *item)) ++stored;   // false: already open
//
// Thread rule: parsing is pure; the store runs on the caller's thread with the caller's handle,
// each statement under that handle's lock and no transaction around them, so two stores of one
// item at the same moment can both insert.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::db {
class Database;
}

namespace qv::meeting {

struct MeetingActionItem {
    std::string task;   // trimmed, never empty
    std::optional<std::string> assignee_name;
    std::optional<std::string> deadline;
    std::optional<std::string> priority;
    std::optional<std::string> evidence;
    double confidence = 0.0;   // in [0, 1]
    bool operator==(const MeetingActionItem&) const = default;
};

// Below this the model's assignee is not trusted and the item stays "Unassigned".
inline constexpr double kAssigneeMinConfidence = 0.7;

// Trimmed; none for no text, a blank one, or "unassigned", "none", "null" in any ASCII case.
std::optional<std::string> clean_optional_action_string(std::optional<std::string_view> text);

// A text is a checkbox line ("- [ ] task", the prefix as often as it repeats) with confidence 0;
// an object gives its task from the first present of "task", "description", "action" (which
// must then be a non-blank string), its assignee from the first present of "assignee_name",
// "assignee", "owner". Anything else, or no task: none.
std::optional<MeetingActionItem> parse_meeting_action_item(const nlohmann::json& value);

// True only when a new open "action_item" commitment was inserted. An open commitment of the
// session with the same description (spaces trimmed, ASCII case ignored) is not duplicated; a
// confident assignee then fills its blank or model-made assignment. Every failure is dropped.
bool store_meeting_action_item(db::Database& db, std::string_view session_id, const MeetingActionItem& item);

}  // namespace qv::meeting

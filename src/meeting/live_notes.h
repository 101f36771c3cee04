// The meeting tick's bookkeeping on both sides of its model call. Before: which notes are live,
// the note state text the model maintains (each note behind a short handle, "k_" and the start
// of its id) and the map from handles back to notes, and the opening context from which the
// meeting-notes target is authored. After: the reply's note operations (current and older
// shapes, and what can be saved of a cut-off reply), the topic change, the summary of the
// closed topic and the target-drift signal.
//
//   auto state = build_live_note_state(notes, current_topic, settled_topic_pairs(topics));
//   ... the model answers with the note state in its prompt ...
//   for (const auto& op : collect_note_operations(reply))
//       if (auto it = state.handles.find(op.id.value_or("")); it != state.handles.end()) ...
//
// A handle map resolves the ids of one tick's reply only; the next tick builds a new one, in
// which the same notes get the same handles. Everything here is pure and never fails: bad input
// gives an empty or absent result.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/notes.h"
#include "db/records.h"

namespace qv::meeting {

inline constexpr std::string_view kKeyPointKind = "key-point";
inline constexpr std::string_view kDecisionKind = "decision";
inline constexpr std::string_view kActionItemKind = "action-item";

// The note budget of the main section: lines and bytes reserved for key points and for action
// items and decisions, and the total both may fill with the rest of each other's share.
inline constexpr std::size_t kKeyPointLines = 36;
inline constexpr std::size_t kKeyPointBytes = 12000;
inline constexpr std::size_t kActionLines = 24;
inline constexpr std::size_t kActionBytes = 8000;
inline constexpr std::size_t kNoteStateLines = 60;
inline constexpr std::size_t kNoteStateBytes = 20000;

struct LiveNoteHandle {
    std::string note_id;
    std::string kind;   // one of the three kinds
    bool operator==(const LiveNoteHandle&) const = default;
};
using LiveNoteHandles = std::unordered_map<std::string, LiveNoteHandle>;

struct LiveNoteState {
    std::string text;
    LiveNoteHandles handles;   // every handle shown in the text, nothing else
};

// A closed topic that has a summary: context for the model, not addressable.
struct SettledTopic {
    std::string name;
    std::string summary;
    bool operator==(const SettledTopic&) const = default;
};

struct NoteOp {
    enum class Type { Upsert, Resolve };
    Type type = Type::Upsert;
    std::string kind;                // Upsert: as the model wrote it, or "key-point"
    std::optional<std::string> id;   // a handle; never empty for Resolve
    nlohmann::json payload;          // Upsert: the operation object, or one made for an older reply
    bool operator==(const NoteOp&) const = default;
};

// Made by the model ("ai"), not part of the meeting document; action items and decisions always,
// key points only while active and of no topic or the current one. Tags that are not a JSON
// array of strings: not live.
bool is_in_live_scope(const db::MeetingNote& note, std::optional<std::string_view> current_topic_id);

// `notes` as get_notes returns them (oldest first). The main section lists the newest notes that
// fit the budget, action items and decisions first, each group oldest first; then up to 20 older
// notes under "Also active", newest first; then the last 12 settled topics.
LiveNoteState build_live_note_state(const std::vector<db::MeetingNote>& notes,
                                    std::optional<std::string_view> current_topic_id,
                                    const std::vector<SettledTopic>& settled);

// The reply's operations: its "operations" array when there is one (an empty one included),
// else the older "new_topics", "new_decisions", "new_actions" and "new_questions" arrays.
std::vector<NoteOp> collect_note_operations(const nlohmann::json& reply);
// The complete objects of the "operations" array of a reply cut off mid-way, as
// {"operations": [...]}; none when not one object is complete and readable.
std::optional<nlohmann::json> salvage_truncated_tick_json(std::string_view text);
bool topic_is_new(const nlohmann::json& reply);
std::optional<std::string> extract_sealed_topic_summary(const nlohmann::json& reply);
std::optional<std::string> extract_target_drift(const nlohmann::json& reply);

// The tags text stored with a new note: ["ai","decision"], ["ai","action-item"], else
// ["ai","key-point"].
std::string tags_for_note_kind(std::string_view kind);

// The meeting context (when given) and the opening transcript: the rows of the first 150 s,
// or the first 12 rows when none starts that early, at most 2400 bytes.
std::string build_meeting_contract_context(std::string_view meeting_context,
                                           const std::vector<db::TranscriptSegment>& rows);

// Topic objects (get_topics rows as JSON) with a non-blank "summary", trimmed, named by their
// trimmed "topic_name" or "(topic)".
std::vector<SettledTopic> settled_topic_pairs(const std::vector<nlohmann::json>& topics);
// The topics whose "end_time" is set, in order.
std::vector<const nlohmann::json*> ended_topics(const std::vector<nlohmann::json>& topics);
// The active model key points of the current topic, in order.
std::vector<const db::MeetingNote*> current_topic_key_points(const std::vector<db::MeetingNote>& notes,
                                                             std::string_view current_topic_id);

}  // namespace qv::meeting

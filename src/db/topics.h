// Meeting topics: the stretches into which the live meeting tick divides a recorded session,
// one row of `meeting_topics` each, given both in seconds on the session's audio timeline and
// in transcript sequence numbers (first and last row, inclusive).
//
//   auto id = db::open_topic(db, session, "Budget", std::nullopt, 12.5, 4);
//   db::rename_topic(db, *id, "Budget review");           // only while open
//   db::close_topic(db, *id, 40, 310.0);                  // first close wins
//   db::seal_topic_notes(db, session, *id);               // its ordinary notes become "sealed"
//
// Lifecycle: open (end_time NULL) --close_topic / reconciliation at stop--> closed. A closed
// topic's name and end can no longer change here; its summary can. Topics go only with their
// session.
//
// Scope: set_topic_summary, seal_topic_notes and sessions_with_open_topics act only on sessions
// of the active scope (a failed scope read is their error); the rest match by id alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "db/telemetry.h"

namespace qv::db {

class Database;

// The tag texts that sealing spares: action items and decisions outlive their topic.
inline constexpr std::string_view kActionItemTag = "action-item";
inline constexpr std::string_view kDecisionTag = "decision";

// One topic as get_topics reads it. A time that is not finite reads as none.
struct TopicRow {
    std::string id;
    std::string topic_name;
    std::optional<std::string> domain_id;
    std::optional<double> start_time;
    std::optional<double> end_time;   // none while open
    std::optional<std::int64_t> start_segment_seq;
    std::optional<std::int64_t> end_segment_seq;
    std::optional<std::string> summary;
    bool open() const { return !end_time; }
    bool operator==(const TopicRow&) const = default;
};
// The page's object: the eight keys in alphabetical order, none as null.
void to_json(nlohmann::json& j, const TopicRow& t);

struct CurrentTopic {
    std::string id;
    std::string name;
    bool operator==(const CurrentTopic&) const = default;
};

// Calls of get_topics since the process started; throttles its telemetry line.
extern TelemetryCounter GET_TOPICS_COUNT;

// A new open topic; returns its UUID. No check of the session's scope or of other open topics
// (the session must exist: foreign key).
Result<std::string> open_topic(Database& db, std::string_view session_id, std::string_view topic_name,
                               std::optional<std::string_view> domain_id, double start_time,
                               std::int32_t start_segment_seq);
// Sets the end only while the topic is open: a second close, or an unknown id, changes nothing.
Status close_topic(Database& db, std::string_view topic_id, std::int32_t end_segment_seq, double end_time);
Status rename_topic(Database& db, std::string_view topic_id, std::string_view new_name);
// Only for the topic of that session, and only when the session is in the active scope.
Status set_topic_summary(Database& db, std::string_view session_id, std::string_view topic_id,
                         std::string_view summary);
// The open topic with the latest start time; none when the session has no open topic.
Result<std::optional<CurrentTopic>> get_current_topic(Database& db, std::string_view session_id);
// Every topic of the session by start time (no scope filter). Rows that do not decode are
// left out and a stepping failure ends the list; writes a sampled "[db-telemetry]" line.
Result<std::vector<TopicRow>> get_topics(Database& db, std::string_view session_id);
// "active" notes of the topic become "sealed", except those whose tags text contains
// kActionItemTag or kDecisionTag; returns how many changed.
Result<std::uint64_t> seal_topic_notes(Database& db, std::string_view session_id, std::string_view topic_id);
// Sessions of the active scope with at least one open topic, each once, in no set order.
Result<std::vector<std::string>> sessions_with_open_topics(Database& db);

}  // namespace qv::db

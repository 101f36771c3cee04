/*
 * Keeps meeting topics as rows whose NULL end_time means open, and lets that column steer the SQL:
 * closing, renaming and the lookups of current or open topics all filter on it. Opening inserts a
 * row and hands back the id that the later calls take. Calls limited to the active scope get it
 * from a helper as a bound parameter and test it inside the statement, so a session outside it
 * simply matches no row.
 */
#include "db/topics.h"

#include <chrono>
#include <cmath>


#include "core/uuid.h"
#include "db/database.h"
#include "db/json_values.h"
#include "db/row_reads.h"
#include "db/scoped.h"

namespace qv::db {

TelemetryCounter GET_TOPICS_COUNT;

namespace {

// SQLite stores a bound NaN as NULL, so what this mainly turns into none is an infinity.
std::optional<double> topic_finite(std::optional<double> v) {
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

Result<TopicRow> topic_row(const Statement& row) {
    // Types are matched to columns by position, so this list, the binding below and the SELECT in
    // get_topics must change together.
    auto c = detail::read_columns<std::string, std::string, std::optional<std::string>, double, std::optional<double>,
                                  std::optional<std::int64_t>, std::optional<std::int64_t>,
                                  std::optional<std::string>>(row);
    if (!c) return std::unexpected(c.error());
    auto& [id, name, domain, start, end, start_seq, end_seq, summary] = *c;
    return TopicRow{std::move(id), std::move(name), std::move(domain), topic_finite(start), topic_finite(end),
                    start_seq, end_seq, std::move(summary)};
}

}  // namespace

void to_json(nlohmann::json& j, const TopicRow& t) {
    // Starting from a fresh object drops whatever the caller's value held before.
    j = nlohmann::json::object();
    j["id"] = t.id;
    j["topic_name"] = t.topic_name;
    j["domain_id"] = detail::json_or_null<nlohmann::json>(t.domain_id);
    j["start_time"] = detail::json_or_null<nlohmann::json>(t.start_time);
    j["end_time"] = detail::json_or_null<nlohmann::json>(t.end_time);
    j["start_segment_seq"] = detail::json_or_null<nlohmann::json>(t.start_segment_seq);
    j["end_segment_seq"] = detail::json_or_null<nlohmann::json>(t.end_segment_seq);
    j["summary"] = detail::json_or_null<nlohmann::json>(t.summary);
}

Result<std::string> open_topic(Database& db, std::string_view session_id, std::string_view topic_name,
                               std::optional<std::string_view> domain_id, double start_time,
                               std::int32_t start_segment_seq) {
    std::string id = new_uuid_v4();
    auto r = db.execute(
        "INSERT INTO meeting_topics (id, session_id, topic_name, domain_id, start_time, start_segment_seq) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {id, session_id, topic_name, domain_id, start_time, start_segment_seq});
    if (!r) return std::unexpected(r.error());
    return id;
}

// A missed match is not an error, so success does not prove that a row changed. After a close at
// 310.0, a second one at 400.0 finds end_time set and leaves 310.0 in place.
Status close_topic(Database& db, std::string_view topic_id, std::int32_t end_segment_seq, double end_time) {
    return detail::execute_status(
        db, "UPDATE meeting_topics SET end_time = ?1, end_segment_seq = ?2 WHERE id = ?3 AND end_time IS NULL",
        {end_time, end_segment_seq, topic_id});
}

Status rename_topic(Database& db, std::string_view topic_id, std::string_view new_name) {
    return detail::execute_status(db, "UPDATE meeting_topics SET topic_name = ?1 WHERE id = ?2 AND end_time IS NULL",
                                  {new_name, topic_id});
}

Status set_topic_summary(Database& db, std::string_view session_id, std::string_view topic_id,
                         std::string_view summary) {
    // The helper binds the active scope after the arguments given here: three arguments make it
    // ?4, and in seal_topic_notes four make it ?5. Adding an argument shifts that number in the
    // SQL.
    auto r = detail::execute_in_scope(
        db,
        "UPDATE meeting_topics SET summary = ?1 WHERE id = ?2 AND session_id = ?3 "
        "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?3 AND s.local_scope = ?4)",
        summary, topic_id, session_id);
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::optional<CurrentTopic>> get_current_topic(Database& db, std::string_view session_id) {
    // Nothing stops a session from having several open topics; with starts 12.5 and 90.0, the one
    // at 90.0 is returned.
    return db.query_one(
        "SELECT id, topic_name FROM meeting_topics WHERE session_id = ?1 AND end_time IS NULL "
        "ORDER BY start_time DESC LIMIT 1",
        {session_id}, [](const Statement& row) -> Result<CurrentTopic> {
            auto c = detail::read_columns<std::string, std::string>(row);
            if (!c) return std::unexpected(c.error());
            auto& [id, name] = *c;
            return CurrentTopic{std::move(id), std::move(name)};
        });
}

Result<std::vector<TopicRow>> get_topics(Database& db, std::string_view session_id) {
    auto started = std::chrono::steady_clock::now();
    auto topics = detail::read_rows_lenient(
        db,
        "SELECT id, topic_name, domain_id, start_time, end_time, start_segment_seq, end_segment_seq, summary "
        "FROM meeting_topics WHERE session_id = ?1 ORDER BY start_time ASC",
        {session_id}, topic_row);
    if (!topics) return topics;
    // The counter goes up on every successful read, logged or not; a failed read has already
    // returned and is not counted.
    if (auto n = GET_TOPICS_COUNT.bump(); telemetry_due(n)) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        log_read_telemetry("get_topics", session_id, "full", topics->size(), 0, ms.count());
    }
    return topics;
}

// The tag test is a substring match, and LIKE ignores ASCII case by default, so tags containing
// "Decision" or "decision-log" also spare a note. NULL tags make the condition NULL, which leaves
// that note active too. A repeated call finds only notes still active, so with nothing new it
// returns 0.
Result<std::uint64_t> seal_topic_notes(Database& db, std::string_view session_id, std::string_view topic_id) {
    return detail::execute_in_scope(
        db,
        "UPDATE meeting_notes SET status = 'sealed' WHERE session_id = ?1 AND topic_id = ?2 AND status = 'active' "
        "AND tags NOT LIKE '%' || ?3 || '%' AND tags NOT LIKE '%' || ?4 || '%' "
        "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?1 AND s.local_scope = ?5)",
        session_id, topic_id, kActionItemTag, kDecisionTag);
}

Result<std::vector<std::string>> sessions_with_open_topics(Database& db) {
    return detail::with_active_scope(db, [&](const std::string& scope) {
        // DISTINCT is needed because a session with two open topics would otherwise be listed
        // twice.
        return detail::read_rows_lenient(
            db,
            "SELECT DISTINCT t.session_id FROM meeting_topics t WHERE t.end_time IS NULL "
            "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = t.session_id AND s.local_scope = ?1)",
            {scope}, [](const Statement& row) { return row.get<std::string>(0); });
    });
}

}  // namespace qv::db

/*
 * Reads stored calendar events back as rows for display. One query picks and orders the items;
 * each row's metadata JSON is then parsed, and its text fields are copied out before the all-day
 * test runs on the start and end just read.
 */
#include "integrations/calendar_events.h"

#include <nlohmann/json.hpp>

#include "core/time.h"
#include "db/database.h"

namespace qv::integrations {
namespace {

// The sort compares start_at as text, so it follows time only among starts written in one format
// and offset.
constexpr std::string_view kCalendarEventsSql = R"sql(
SELECT id, source_id, COALESCE(title, ''), metadata_json FROM local_source_items
WHERE item_type = 'calendar_event' AND COALESCE(mapped_kind, '') NOT IN ('meeting_prep', 'cancelled_event')
  AND COALESCE(mapped_id, '') = ''
  AND json_valid(metadata_json) AND json_type(metadata_json, '$.start_at') = 'text'
ORDER BY json_extract(metadata_json, '$.start_at') DESC
LIMIT ?1
)sql";

constexpr std::int64_t kDaySeconds = 86400;

std::optional<std::string> calendar_events_text(const nlohmann::json& metadata, const char* key) {
    auto it = metadata.find(key);
    // An empty string counts as absent, so the optional fields of a row never hold "".
    if (it == metadata.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

bool is_all_day_span(const std::string& start_at, const std::optional<std::string>& end_at) {
    constexpr std::string_view kMidnight = "T00:00:00Z";
    if (!end_at || !start_at.ends_with(kMidnight) || !end_at->ends_with(kMidnight)) return false;
    auto start = parse_rfc3339(start_at), end = parse_rfc3339(*end_at);
    if (!start || !end) return false;
    const auto span = epoch_seconds(*end) - epoch_seconds(*start);
    // From 1 May to 3 May the span is 172800, two whole days: true. Equal ends give 0, and an end
    // before its start a negative span: both false.
    return span >= kDaySeconds && span % kDaySeconds == 0;
}

Result<std::vector<CalendarEventRow>> list_calendar_events(db::Database& db) {
    return db.query(kCalendarEventsSql, {static_cast<std::int64_t>(kCalendarEventLimit)}, [](const db::Statement& r) {
        // With exceptions off, a failed parse gives a discarded value in which every lookup finds
        // nothing.
        const auto metadata = nlohmann::json::parse(r.text_view(3), nullptr, false);
        CalendarEventRow row{.id = r.text(0), .source_id = r.text(1), .title = r.text(2)};
        row.start_at = calendar_events_text(metadata, "start_at").value_or("");
        row.end_at = calendar_events_text(metadata, "end_at");
        row.calendar = calendar_events_text(metadata, "calendar");
        row.location = calendar_events_text(metadata, "location");
        row.all_day = is_all_day_span(row.start_at, row.end_at);
        return row;
    });
}

}  // namespace qv::integrations

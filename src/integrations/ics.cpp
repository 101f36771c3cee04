#include "integrations/ics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/number.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/state.h"
#include "integrations/calendar_zones.h"
#include "integrations/ics_format.h"

namespace qv::integrations {
namespace {

constexpr std::string_view kIcsSourceType = "calendar_file";
constexpr std::string_view kIcsAttendeeCount = "ATTENDEE_COUNT";

// A value of an event's property map: its text as written, or the count of ATTENDEE lines.
struct IcsValue {
    std::string text;
    std::optional<std::int64_t> number;
};
using IcsProps = std::map<std::string, IcsValue, std::less<>>;

// An event as read, before its times are converted.
struct IcsRawEvent {
    IcsProps own;   // the event's own lines, whose values its fields take
    // The key reads every line, an alarm's too, as the imports that stored it did: the last UID,
    // else the hash of the whole map, for which the lines are kept until a UID turns up.
    std::optional<std::string_view> uid;
    std::vector<IcsProperty> lines;
    std::optional<std::string> start_tzid;
    std::optional<std::string> end_tzid;
    // An override of one occurrence of a series: the occurrence's start as written.
    std::optional<std::string> recurrence_id;
};

// A value under `name` of `props`, or the count of ATTENDEE lines.
void ics_put(IcsProps& props, const IcsProperty& prop) {
    if (prop.name == "ATTENDEE") {
        auto& count = props[std::string(kIcsAttendeeCount)];
        count.number = count.number.value_or(0) + 1;
        count.text.clear();
        return;
    }
    auto& slot = props[std::string(prop.name)];
    slot.number.reset();
    slot.text = std::string(prop.value);
}

struct IcsFile {
    std::vector<IcsRawEvent> events;
    std::vector<std::vector<std::string_view>> zones;   // each VTIMEZONE block's lines
};

bool ics_is_fold_space(char c) { return c == ' ' || c == '\t'; }

IcsFile ics_scan(const std::vector<std::string>& lines) {
    IcsFile file;
    IcsRawEvent open;
    bool in_event = false;
    // Components inside the event (alarms): Google's "This is an event reminder" or an email
    // alarm's SUMMARY and ATTENDEE are not the event's.
    int nested = 0;
    std::vector<std::string_view> zone;
    bool in_zone = false;
    for (const auto& line : lines) {
        if (iequals_ascii(line, "BEGIN:VTIMEZONE")) {
            in_zone = true;
            zone.clear();
        }
        if (in_zone) {
            zone.push_back(line);
            if (iequals_ascii(line, "END:VTIMEZONE")) {
                in_zone = false;
                file.zones.push_back(std::move(zone));
                zone.clear();
            }
        }

        if (line == "BEGIN:VEVENT") {
            in_event = true;
            open = IcsRawEvent{};
            nested = 0;
            continue;
        }
        if (line == "END:VEVENT") {
            if (in_event) file.events.push_back(std::move(open));
            open = IcsRawEvent{};
            in_event = false;
            continue;
        }
        if (!in_event) continue;
        auto prop = split_ics_property(line);
        if (!prop) continue;
        if (prop->name == "UID") {
            open.uid = prop->value;
            open.lines.clear();
        } else if (!open.uid) {
            open.lines.push_back(*prop);
        }
        if (prop->name == "BEGIN") ++nested;
        const bool own = nested == 0;
        if (prop->name == "END" && nested > 0) --nested;
        if (!own) continue;
        ics_put(open.own, *prop);
        if (prop->name == "DTSTART") open.start_tzid = ics_parameter(prop->params, "TZID");
        if (prop->name == "DTEND") open.end_tzid = ics_parameter(prop->params, "TZID");
        if (prop->name == "RECURRENCE-ID") open.recurrence_id = std::string(prop->value);
    }
    return file;
}

const std::string* ics_text(const IcsProps& props, std::string_view name) {
    auto it = props.find(name);
    if (it == props.end() || it->second.number) return nullptr;
    return &it->second.text;
}

std::string ics_props_hash(const IcsProps& props) {
    nlohmann::json map = nlohmann::json::object();
    for (const auto& [name, value] : props)
        map[name] = value.number ? nlohmann::json(*value.number) : nlohmann::json(replace_all(value.text, "\\n", "\n"));
    return stable_hash(dump_json(map));
}

// An override shares its series' UID: the occurrence it replaces tells them apart, as the
// desktop calendars key each occurrence.
std::string ics_key(const IcsRawEvent& raw) {
    if (raw.uid) return raw.recurrence_id ? fmt::format("{}#{}", *raw.uid, *raw.recurrence_id) : std::string(*raw.uid);
    IcsProps all;
    for (const auto& prop : raw.lines) ics_put(all, prop);
    return ics_props_hash(all);
}

std::optional<std::string> ics_video_url(const std::string* description, const VideoServiceHosts& hosts) {
    if (!description) return std::nullopt;
    const auto markers = hosts.link_markers();
    if (markers.empty()) return std::nullopt;
    for (std::string_view word : split_unicode_whitespace(*description)) {
        const auto first = word.find_first_not_of(",.<>");
        if (first == std::string_view::npos) continue;
        word = word.substr(first, word.find_last_not_of(",.<>") - first + 1);
        const std::string lower = to_lower_full(word);
        for (const auto& marker : markers)
            if (lower.find(marker) != std::string::npos) return std::string(word);
    }
    return std::nullopt;
}

// ---- times ----

std::string ics_utc_text(std::int64_t seconds) {
    const IcsDateTime t = ics_civil(seconds);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// A DTSTART or DTEND as stored, and its instant when it has one. A date stays the midnight it
// names, in UTC.
struct IcsTime {
    std::string text;
    std::optional<std::int64_t> seconds;
};

std::optional<IcsTime> ics_time(const std::string* value, const std::optional<std::string>& tzid,
                                CalendarZones& zones) {
    if (!value) return std::nullopt;
    if (auto t = parse_ics_date_time(*value)) {
        const std::int64_t utc = zones.to_utc(*t, tzid);
        return IcsTime{ics_utc_text(utc), utc};
    }
    if (auto d = parse_ics_date(*value)) return IcsTime{ics_date_to_iso(*value), ics_seconds(*d)};
    return IcsTime{ics_date_to_iso(*value), std::nullopt};
}

std::optional<std::string> ics_unescaped(const IcsProps& props, std::string_view name) {
    const std::string* raw = ics_text(props, name);
    if (!raw) return std::nullopt;
    return unescape_ics_text(*raw);
}

CalendarEvent ics_event(const IcsRawEvent& raw, CalendarZones& zones, const VideoServiceHosts& hosts) {
    CalendarEvent event;
    event.uid = "ics:" + ics_key(raw);
    event.title = ics_unescaped(raw.own, "SUMMARY").value_or(std::string(kUntitledMeeting));
    event.calendar = std::string(kIcsCalendarName);
    const auto start = ics_time(ics_text(raw.own, "DTSTART"), raw.start_tzid, zones);
    if (start) event.start_at = start->text;
    if (auto end = ics_time(ics_text(raw.own, "DTEND"), raw.end_tzid, zones)) {
        event.end_at = end->text;
    } else if (const std::string* duration = ics_text(raw.own, "DURATION"); duration && start && start->seconds) {
        // An event may give its length instead of its end.
        if (auto seconds = parse_ics_duration(*duration)) event.end_at = ics_utc_text(*start->seconds + *seconds);
    }
    event.location = ics_unescaped(raw.own, "LOCATION");
    event.notes = ics_unescaped(raw.own, "DESCRIPTION");
    auto count = raw.own.find(kIcsAttendeeCount);
    event.attendee_count = count != raw.own.end() && count->second.number ? *count->second.number : 0;
    event.video_url = ics_video_url(event.notes ? &*event.notes : nullptr, hosts);
    return event;
}

Error ics_too_large(std::uint64_t max_bytes) {
    return Error(fmt::format("larger than the {} MB limit for calendar files", max_bytes >> 20), ErrorKind::InvalidArgument);
}

// The file's bytes, in the calendar import's own words: a regular file of at most `max_bytes`.
Result<std::string> ics_read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto bytes = read_regular_file(path, max_bytes);
    if (bytes) return bytes;
    const Error& error = bytes.error();
    if (error.code() == EFBIG) return std::unexpected(ics_too_large(max_bytes));
    if (error.code() == EISDIR) return fail(std::strerror(EISDIR), ErrorKind::InvalidArgument);
    if (error.kind() == ErrorKind::InvalidArgument) return fail("not a regular file", ErrorKind::InvalidArgument);
    return fail(error.code() != 0 ? std::strerror(error.code()) : error.message(), ErrorKind::Io);
}

// A line BEGIN:VCALENDAR (any case, a byte-order mark before the first allowed) anywhere.
bool ics_is_calendar(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    for (auto line : split_lines(bytes))
        if (iequals_ascii(trim(line), "BEGIN:VCALENDAR")) return true;
    return false;
}

std::uint64_t ics_max_bytes(db::Database& db) {
    std::uint64_t mb = kDefaultCalendarFileMaxMb;
    if (auto setting = db::get_setting(db, kCalendarFileMaxMbSetting))
        if (auto v = parse_unsigned<std::uint64_t>(trim(*setting)); v && *v > 0 && *v <= (1u << 20)) mb = *v;
    return mb << 20;
}

// The text of a calendar, or why it is none (its UTF-8 is checked once its folds are joined).
Result<std::string> ics_checked_text(std::string bytes) {
    if (!ics_is_calendar(bytes)) return fail("not a calendar file (no BEGIN:VCALENDAR line)", ErrorKind::InvalidArgument);
    return bytes;
}

Result<std::string> ics_calendar_text(db::Database& db, const std::filesystem::path& path) {
    auto bytes = ics_read_file(path, ics_max_bytes(db));
    if (!bytes) return bytes;
    return ics_checked_text(std::move(*bytes));
}

// Closed like a failed scan, so the page never shows the import running on.
Error ics_fail_run(db::Database& db, std::string_view run_id, const std::string& message, ErrorKind kind) {
    log_if_failed(finish_run(db, run_id, "failed", RunCounts{.failure_count = 1}, nlohmann::json::array({message})),
                  "[integrations] Closing the failed .ics run");
    log_if_failed(update_source_stats(db, kIcsFiles,
                                      SourceStats{.permission_status = "file_selected",
                                                  .status = "error",
                                                  .failure_count = 1,
                                                  .last_error = message}),
                  "[integrations] Marking the .ics source failed");
    return Error(message, kind);
}

bool ics_cuts_character(std::string_view text, std::initializer_list<std::size_t> cuts) {
    for (std::size_t at : cuts)
        if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) return true;
    return false;
}

}  // namespace

std::vector<std::string> unfold_ics_lines(std::string_view text) {
    std::vector<std::string> lines;
    lines.reserve(text.size() / 40);
    // The last line that is not blank, trimmed only once whole: a line folded at a blank keeps
    // the blank before the fold. Blank lines after it wait: a continuation after them still
    // continues it (an exporter that doubled its line ends), and they go.
    std::optional<std::size_t> open;
    std::size_t blanks = 0;
    auto finish = [&] {
        if (open) {
            auto& last = lines[*open];
            const std::string_view kept = trim_unicode(last);
            if (kept.size() != last.size()) last = std::string(kept);
        }
        lines.resize(lines.size() + blanks);
        open.reset();
        blanks = 0;
    };
    for (std::string_view line : split_lines(text)) {
        if (!line.empty() && ics_is_fold_space(line.front())) {
            if (open) {
                blanks = 0;
                lines[*open].append(line.substr(1));
            }
            continue;
        }
        if (trim_unicode(line).empty()) {
            if (open) ++blanks;
            else lines.emplace_back();
            continue;
        }
        finish();
        open = lines.size();
        lines.emplace_back(line);
    }
    finish();
    return lines;
}

namespace {

std::vector<CalendarEvent> ics_events_of(const std::vector<std::string>& lines, const VideoServiceHosts& hosts) {
    const IcsFile file = ics_scan(lines);
    std::vector<CalendarEvent> events;
    events.reserve(file.events.size());
    CalendarZones zones;
    for (const auto& block : file.zones) zones.add(block);
    for (const auto& raw : file.events) events.push_back(ics_event(raw, zones, hosts));
    return events;
}

}  // namespace

std::vector<CalendarEvent> read_ics_events(std::string_view text, const VideoServiceHosts& hosts) {
    return ics_events_of(unfold_ics_lines(text), hosts);
}

std::string ics_date_to_iso(std::string_view value) {
    std::string_view core = value;
    while (!core.empty() && core.back() == 'Z') core.remove_suffix(1);
    if (core.size() >= 15) {
        if (ics_cuts_character(core, {4, 6, 8, 9, 11, 13, 15})) return std::string(value);
        return fmt::format("{}-{}-{}T{}:{}:{}Z", core.substr(0, 4), core.substr(4, 2), core.substr(6, 2),
                           core.substr(9, 2), core.substr(11, 2), core.substr(13, 2));
    }
    if (core.size() == 8) {
        if (ics_cuts_character(core, {4, 6})) return std::string(value);
        return fmt::format("{}-{}-{}T00:00:00Z", core.substr(0, 4), core.substr(4, 2), core.substr(6, 2));
    }
    return std::string(value);
}

namespace {

// Opens the run, reads the calendar's text with `read` and imports its events; whatever stops
// the import closes its run: an exception's own text is for the log, not the page.
template <class Read>
Result<LocalImportResult> ics_import(db::Database& db, Read&& read) {
    if (auto done = upsert_source(db, kIcsFiles, kIcsSourceType, "ICS files", "file_selected", "importing",
                                  nlohmann::json{{"network", false}});
        !done)
        return std::unexpected(done.error());
    auto run_id = start_run(db, kIcsFiles, kIcsSourceType);
    if (!run_id) return std::unexpected(run_id.error());
    try {
        Result<std::string> text = read();
        if (!text)
            return std::unexpected(
                ics_fail_run(db, *run_id, fmt::format("Failed to read .ics: {}", text.error().message()), text.error().kind()));
        // Writers fold at 75 bytes, inside a character as often as not: the text is UTF-8 once
        // its folds are joined.
        const std::vector<std::string> lines = unfold_ics_lines(*text);
        if (!std::all_of(lines.begin(), lines.end(), [](const std::string& line) { return is_valid_utf8(line); }))
            return std::unexpected(ics_fail_run(db, *run_id, "Failed to read .ics: stream did not contain valid UTF-8",
                                                ErrorKind::InvalidArgument));
        return finish_calendar_import(db, *run_id, kIcsFiles, ics_events_of(lines, VideoServiceHosts::configured()));
    } catch (const std::bad_alloc&) {
        qv::log("[integrations] Calendar import {} ran out of memory", *run_id);
        return std::unexpected(ics_fail_run(db, *run_id, "Failed to read .ics: not enough memory", ErrorKind::Generic));
    } catch (const std::exception& e) {
        qv::log("[integrations] Calendar import {} stopped: {}", *run_id, e.what());
        return std::unexpected(
            ics_fail_run(db, *run_id, "Failed to import .ics: an internal error stopped it", ErrorKind::Generic));
    }
}

}  // namespace

Result<LocalImportResult> import_ics_path_data(db::Database& db, const std::filesystem::path& path) {
    return ics_import(db, [&] { return ics_calendar_text(db, path); });
}

Result<LocalImportResult> import_ics_text_data(db::Database& db, std::string_view text) {
    return ics_import(db, [&]() -> Result<std::string> {
        if (const auto limit = ics_max_bytes(db); text.size() > limit) return std::unexpected(ics_too_large(limit));
        return ics_checked_text(std::string(text));
    });
}

}  // namespace qv::integrations

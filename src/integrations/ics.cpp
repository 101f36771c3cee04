#include "integrations/ics.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <set>

#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/number.h"
#include "core/text.h"
#include "core/user_files.h"
#include "core/unicode.h"
#include "db/state.h"
#include "integrations/calendar_zones.h"
#include "integrations/ics_format.h"
#include "integrations/recurrence.h"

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

// A time property as written: its value and its zone.
struct IcsTimeText {
    std::string value;
    std::optional<std::string> tzid;
};

// An event as read, before its times are converted.
struct IcsRawEvent {
    IcsProps own;   // the event's own lines, whose values its fields take; names in upper case
    // The VEVENT's own UID, and the last UID of any line, an alarm's too, which earlier imports
    // keyed the event by.
    std::optional<std::string_view> uid;
    std::optional<std::string_view> any_uid;
    // Every line as written, for the hash a uid-less event is known by.
    std::vector<IcsProperty> lines;
    std::optional<std::string> start_tzid;
    std::optional<std::string> end_tzid;
    // An override of one occurrence of a series: the occurrence's start as written.
    std::optional<IcsTimeText> recurrence_id;
    // The series' own rules, extra dates and excluded dates (each a comma list).
    std::vector<std::string_view> rules;
    std::vector<IcsTimeText> extra_dates, excluded_dates;
    bool mended = false;   // a line held bytes that were not UTF-8
};

std::string ics_upper(std::string_view name) {
    std::string upper(name);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

// A value under `name` of `props`, or the count of ATTENDEE lines.
void ics_put(IcsProps& props, std::string_view name, std::string_view value) {
    if (name == "ATTENDEE") {
        auto& count = props[std::string(kIcsAttendeeCount)];
        count.number = count.number.value_or(0) + 1;
        count.text.clear();
        return;
    }
    auto& slot = props[std::string(name)];
    slot.number.reset();
    slot.text = std::string(value);
}

struct IcsFile {
    std::vector<IcsRawEvent> events;
    std::vector<std::vector<std::string_view>> zones;   // each VTIMEZONE block's lines
    bool cancels = false;                                // METHOD:CANCEL: every event is called off
};

bool ics_is_fold_space(char c) { return c == ' ' || c == '\t'; }

// `mended[i]`: line i held bytes that were not UTF-8. Names are read without regard to case, as
// RFC 5545 has them; the hash of a uid-less event reads them as written, as earlier imports did.
IcsFile ics_scan(const std::vector<std::string>& lines, const std::vector<bool>& mended) {
    IcsFile file;
    IcsRawEvent open;
    bool in_event = false;
    // Components inside the event (alarms): Google's "This is an event reminder" or an email
    // alarm's SUMMARY, ATTENDEE and Apple's alarm UID are not the event's.
    int nested = 0;
    std::vector<std::string_view> zone;
    bool in_zone = false;
    for (std::size_t index = 0; index < lines.size(); ++index) {
        const std::string& line = lines[index];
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

        if (iequals_ascii(line, "BEGIN:VEVENT")) {
            in_event = true;
            open = IcsRawEvent{};
            nested = 0;
            continue;
        }
        if (iequals_ascii(line, "END:VEVENT")) {
            if (in_event) file.events.push_back(std::move(open));
            open = IcsRawEvent{};
            in_event = false;
            continue;
        }
        auto prop = split_ics_property(line);
        if (!prop) continue;
        const std::string name = ics_upper(prop->name);
        if (!in_event) {
            if (name == "METHOD" && iequals_ascii(trim(prop->value), "CANCEL")) file.cancels = true;
            continue;
        }
        open.mended = open.mended || mended[index];
        open.lines.push_back(*prop);
        if (name == "UID") open.any_uid = prop->value;
        if (name == "BEGIN") ++nested;
        const bool own = nested == 0;
        if (name == "END" && nested > 0) --nested;
        if (!own) continue;
        ics_put(open.own, name, prop->value);
        const auto tzid = ics_parameter(prop->params, "TZID");
        if (name == "UID") open.uid = prop->value;
        else if (name == "DTSTART") open.start_tzid = tzid;
        else if (name == "DTEND") open.end_tzid = tzid;
        else if (name == "RECURRENCE-ID") open.recurrence_id = IcsTimeText{std::string(prop->value), tzid};
        else if (name == "RRULE") open.rules.push_back(prop->value);
        else if (name == "RDATE") open.extra_dates.push_back({std::string(prop->value), tzid});
        else if (name == "EXDATE") open.excluded_dates.push_back({std::string(prop->value), tzid});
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
std::string ics_uid_key(std::string_view uid, const IcsRawEvent& raw) {
    return raw.recurrence_id ? fmt::format("{}#{}", uid, raw.recurrence_id->value) : std::string(uid);
}

std::string ics_key(const IcsRawEvent& raw) {
    if (raw.uid) return ics_uid_key(*raw.uid, raw);
    IcsProps all;
    for (const auto& prop : raw.lines) ics_put(all, prop.name, prop.value);
    return ics_props_hash(all);
}

// The key imports before this reader gave an event whose alarm has a UID of its own: that UID.
std::optional<std::string> ics_former_key(const IcsRawEvent& raw) {
    if (!raw.any_uid || raw.any_uid == raw.uid) return std::nullopt;
    return ics_uid_key(*raw.any_uid, raw);
}

// ---- meeting links ----

// The join link: the property a calendar keeps it in, clean (Teams, Google Meet, RFC 7986's
// CONFERENCE), then the event's URL when it is a meeting (Apple keeps a Webex room there, and
// other pages too), then the first meeting link of the location, then of the description.
std::optional<std::string> ics_video_url(const IcsProps& own, const std::optional<std::string>& location,
                                         const std::optional<std::string>& description, const VideoServiceHosts& hosts) {
    for (std::string_view name : {"X-MICROSOFT-SKYPETEAMSMEETINGURL", "X-GOOGLE-CONFERENCE", "CONFERENCE"})
        if (const std::string* value = ics_text(own, name))
            if (auto urls = web_addresses(unescape_ics_text(*value)); !urls.empty()) return std::move(urls.front());
    if (const std::string* url = ics_text(own, "URL"))
        if (auto link = hosts.first_meeting_link(unescape_ics_text(*url))) return link;
    if (location)
        if (auto link = hosts.first_meeting_link(*location)) return link;
    if (description) return hosts.first_meeting_link(*description);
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
    std::optional<IcsDateTime> wall;   // as written, for a series' rule
    bool date = false;
};

std::optional<IcsTime> ics_time(const std::string* value, const std::optional<std::string>& tzid,
                                CalendarZones& zones) {
    if (!value) return std::nullopt;
    if (auto t = parse_ics_date_time(*value)) {
        const std::int64_t utc = zones.to_utc(*t, tzid);
        return IcsTime{ics_utc_text(utc), utc, *t, false};
    }
    if (auto d = parse_ics_date(*value)) return IcsTime{ics_date_to_iso(*value), ics_seconds(*d), *d, true};
    return IcsTime{ics_date_to_iso(*value), std::nullopt, std::nullopt, false};
}

// The instants of a comma list of times (EXDATE, RDATE; a period counts from its start).
std::vector<std::int64_t> ics_instants(const IcsTimeText& list, CalendarZones& zones) {
    std::vector<std::int64_t> out;
    for (auto piece : split(list.value, ',')) {
        const std::string value(trim(piece.substr(0, piece.find('/'))));
        if (auto t = ics_time(&value, list.tzid, zones); t && t->seconds) out.push_back(*t->seconds);
    }
    return out;
}

// What a walk for a series' first occurrence may cost: far more than any real series needs to
// pass its exclusions, bounded for a rule that excludes nearly everything.
constexpr std::int64_t kIcsFirstOccurrenceSteps = 100'000;

// The first occurrence of a series that its exclusions (EXDATE, and the occurrences moved by an
// override of the same UID) leave; none when they leave none. `undecided`: a rule could not be
// walked to its end (libical does not read it, or it ran out of steps), so none proves nothing.
std::optional<std::int64_t> ics_first_occurrence(const IcsRawEvent& raw, const IcsTime& start,
                                                 const std::set<std::int64_t>& excluded, CalendarZones& zones,
                                                 bool& undecided) {
    std::optional<std::int64_t> first;
    auto keep = [&](std::int64_t utc) {
        if (excluded.count(utc) == 0 && (!first || utc < *first)) first = utc;
    };
    for (const auto& list : raw.extra_dates)
        for (auto utc : ics_instants(list, zones)) keep(utc);
    if (!start.wall) return first;
    const IcsDateTime wall = *start.wall;
    const auto& tzid = raw.start_tzid;
    RecurrenceFrame frame{.start = wall,
                          .all_day = start.date,
                          .to_utc = [&](const IcsDateTime& w) { return start.date ? ics_seconds(w) : zones.to_utc(w, tzid); },
                          .to_wall = [&](std::int64_t utc) {
                              return start.date || wall.utc ? ics_civil(utc) : zones.to_wall(utc, tzid);
                          }};
    for (auto rule : raw.rules) {
        RecurrenceSteps steps{.left = kIcsFirstOccurrenceSteps, .cancelled = {}};
        const RecurrenceEnd end =
            each_occurrence(frame, rule, *start.seconds, std::numeric_limits<std::int64_t>::max() / 2, 0, steps,
                            [&](const IcsDateTime&, std::int64_t utc) {
                                if (excluded.count(utc) > 0) return true;
                                keep(utc);
                                return false;
                            });
        undecided = undecided || (end != RecurrenceEnd::Done && end != RecurrenceEnd::Stopped);
    }
    return first;
}

std::optional<std::string> ics_unescaped(const IcsProps& props, std::string_view name) {
    const std::string* raw = ics_text(props, name);
    if (!raw) return std::nullopt;
    return unescape_ics_text(*raw);
}

// What reading a file's events gives: the events, and a sentence for each that had to be
// mended or left out.
struct IcsRead {
    std::vector<CalendarEvent> events;
    std::vector<std::string> mended;
    std::vector<std::string> left_out;
};

// One event, or none when a series has no occurrence left; `moved` holds the starts of the
// occurrences overrides moved, by UID.
std::optional<CalendarEvent> ics_event(const IcsRawEvent& raw, bool cancels, CalendarZones& zones,
                                       const std::map<std::string_view, std::set<std::int64_t>>& moved,
                                       const VideoServiceHosts& hosts, IcsRead& read) {
    CalendarEvent event;
    event.uid = "ics:" + ics_key(raw);
    if (auto former = ics_former_key(raw)) event.former_uid = "ics:" + *former;
    event.title = ics_unescaped(raw.own, "SUMMARY").value_or(std::string(kUntitledMeeting));
    event.calendar = std::string(kIcsCalendarName);
    const std::string title = fmt::format("\"{}\"", trim_unicode(*event.title));
    if (raw.mended)
        read.mended.push_back(fmt::format("{} held text that is not UTF-8; it was read as Windows-1252.", title));

    // A value of a day the calendar does not have is no time at all.
    auto time_of = [&](std::string_view name, const std::optional<std::string>& tzid,
                       std::string_view what) -> std::optional<IcsTime> {
        const std::string* value = ics_text(raw.own, name);
        if (value && is_impossible_ics_date(*value)) {
            read.mended.push_back(fmt::format("{} {} on a date no calendar has ({}); it was imported without it.",
                                              title, what, *value));
            return std::nullopt;
        }
        return ics_time(value, tzid, zones);
    };
    auto start = time_of("DTSTART", raw.start_tzid, "starts");
    auto end = time_of("DTEND", raw.end_tzid, "ends");
    std::optional<std::int64_t> length;
    if (start && start->seconds && end && end->seconds) length = *end->seconds - *start->seconds;
    else if (const std::string* duration = ics_text(raw.own, "DURATION"); duration && start && start->seconds)
        length = parse_ics_duration(*duration);   // an event may give its length instead of its end

    // A series whose first start is excluded (or moved) begins at its first occurrence left.
    const bool series = !raw.recurrence_id && (!raw.rules.empty() || !raw.extra_dates.empty());
    bool moved_start = false;
    if (series && start && start->seconds) {
        std::set<std::int64_t> excluded;
        for (const auto& list : raw.excluded_dates)
            for (auto utc : ics_instants(list, zones)) excluded.insert(utc);
        if (raw.uid)
            if (auto it = moved.find(*raw.uid); it != moved.end()) excluded.insert(it->second.begin(), it->second.end());
        bool undecided = false;
        const auto first = excluded.count(*start->seconds) > 0
                               ? ics_first_occurrence(raw, *start, excluded, zones, undecided)
                               : start->seconds;
        if (!first && !undecided) {
            read.left_out.push_back(fmt::format("Left out {}: its exclusions leave no occurrence.", title));
            return std::nullopt;
        }
        // A rule that cannot be walked keeps the series at its DTSTART, as before.
        if (first && *first != *start->seconds) {
            start->seconds = *first;
            start->text = ics_utc_text(*first);
            moved_start = true;
        }
    }
    if (start) event.start_at = start->text;
    if (moved_start) {
        if (length) event.end_at = ics_utc_text(*start->seconds + *length);
    } else if (end) {
        event.end_at = end->text;
    } else if (start && start->seconds && length) {
        event.end_at = ics_utc_text(*start->seconds + *length);
    }
    event.location = ics_unescaped(raw.own, "LOCATION");
    event.notes = ics_unescaped(raw.own, "DESCRIPTION");
    auto count = raw.own.find(kIcsAttendeeCount);
    event.attendee_count = count != raw.own.end() && count->second.number ? *count->second.number : 0;
    event.video_url = ics_video_url(raw.own, event.location, event.notes, hosts);
    if (const std::string* sequence = ics_text(raw.own, "SEQUENCE"))
        if (auto number = parse_unsigned<std::uint32_t>(trim(*sequence))) event.sequence = *number;
    const std::string* status = ics_text(raw.own, "STATUS");
    event.cancelled = cancels || (status && iequals_ascii(trim(*status), "CANCELLED"));
    return event;
}

Error ics_too_large(std::uint64_t max_bytes) {
    return Error(fmt::format("larger than the {} MB limit for calendar files", max_bytes >> 20), ErrorKind::InvalidArgument);
}

// The file's bytes, in the calendar import's own words: a regular file of at most `max_bytes`
// that the path rule allows, read from the descriptor it checked.
Result<std::string> ics_read_file(const std::filesystem::path& path, const std::filesystem::path& app_data_dir,
                                  std::uint64_t max_bytes) {
    auto bytes = read_allowed_file(path, app_data_dir, "imported", max_bytes);
    if (bytes) return bytes;
    const Error& error = bytes.error();
    if (error.kind() == ErrorKind::Forbidden) return std::unexpected(error);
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

Result<std::string> ics_calendar_text(db::Database& db, const std::filesystem::path& path,
                                      const std::filesystem::path& app_data_dir) {
    auto bytes = ics_read_file(path, app_data_dir, ics_max_bytes(db));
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

// The file's events from its unfolded lines. A line that is not UTF-8 (a run pasted from an
// older program) is read as Windows-1252 where it is not, and its event is named.
IcsRead ics_events_of(std::vector<std::string> lines, const VideoServiceHosts& hosts) {
    std::vector<bool> mended(lines.size(), false);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_valid_utf8(lines[i])) continue;
        lines[i] = utf8_with_cp1252_bytes(lines[i]);
        mended[i] = true;
    }
    const IcsFile file = ics_scan(lines, mended);
    IcsRead read;
    read.events.reserve(file.events.size());
    CalendarZones zones;
    for (const auto& block : file.zones) zones.add(block);
    std::map<std::string_view, std::set<std::int64_t>> moved;
    for (const auto& raw : file.events)
        if (raw.uid && raw.recurrence_id)
            for (auto utc : ics_instants(*raw.recurrence_id, zones)) moved[*raw.uid].insert(utc);
    for (const auto& raw : file.events)
        if (auto event = ics_event(raw, file.cancels, zones, moved, hosts, read)) read.events.push_back(std::move(*event));
    return read;
}

}  // namespace

std::vector<CalendarEvent> read_ics_events(std::string_view text, const VideoServiceHosts& hosts) {
    return ics_events_of(unfold_ics_lines(text), hosts).events;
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
        // Writers fold at 75 bytes, inside a character as often as not: the text is read as
        // UTF-8 once its folds are joined.
        IcsRead read = ics_events_of(unfold_ics_lines(*text), VideoServiceHosts::configured());
        const CalendarReadGaps gaps{.failed = {}, .left_out = std::move(read.left_out), .mended = std::move(read.mended)};
        return finish_calendar_import(db, *run_id, kIcsFiles, read.events, gaps);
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

Result<LocalImportResult> import_ics_path_data(db::Database& db, const std::filesystem::path& path,
                                               const std::filesystem::path& app_data_dir) {
    return ics_import(db, [&] { return ics_calendar_text(db, path, app_data_dir); });
}

Result<LocalImportResult> import_ics_text_data(db::Database& db, std::string_view text) {
    return ics_import(db, [&]() -> Result<std::string> {
        if (const auto limit = ics_max_bytes(db); text.size() > limit) return std::unexpected(ics_too_large(limit));
        return ics_checked_text(std::string(text));
    });
}

}  // namespace qv::integrations

#include "integrations/ics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <libical/ical.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/code_points.h"
#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qv::integrations {
namespace {

constexpr std::string_view kIcsSourceType = "calendar_file";
constexpr std::string_view kIcsAttendeeCount = "ATTENDEE_COUNT";

// A value of an event's property map: text, or the count of ATTENDEE lines.
struct IcsValue {
    std::string text;
    std::optional<std::int64_t> number;
};
using IcsProps = std::map<std::string, IcsValue, std::less<>>;

// An event as read, before its times are converted.
struct IcsRawEvent {
    IcsProps props;
    std::optional<std::string> start_tzid;
    std::optional<std::string> end_tzid;
};

struct IcsFile {
    std::vector<IcsRawEvent> events;
    std::vector<std::string> zones;   // each VTIMEZONE block as text
};

bool ics_is_fold_space(char c) { return c == ' ' || c == '\t'; }

// The TZID parameter of a "NAME;PARAM=...;PARAM=..." name part, its quotes removed.
std::optional<std::string> ics_tzid(std::string_view name_part) {
    auto params = split(name_part, ';');
    for (std::size_t i = 1; i < params.size(); ++i) {
        const auto eq = params[i].find('=');
        if (eq == std::string_view::npos || !iequals_ascii(params[i].substr(0, eq), "TZID")) continue;
        std::string_view value = params[i].substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

IcsFile ics_scan(const std::vector<std::string>& lines) {
    IcsFile file;
    IcsRawEvent open;
    bool in_event = false;
    std::string zone;
    bool in_zone = false;
    for (const auto& line : lines) {
        if (line == "BEGIN:VTIMEZONE") {
            in_zone = true;
            zone.clear();
        }
        if (in_zone) {
            zone += line;
            zone += "\r\n";
            if (line == "END:VTIMEZONE") {
                in_zone = false;
                file.zones.push_back(std::move(zone));
            }
        }

        if (line == "BEGIN:VEVENT") {
            in_event = true;
            open = IcsRawEvent{};
            continue;
        }
        if (line == "END:VEVENT") {
            if (in_event) file.events.push_back(std::move(open));
            open = IcsRawEvent{};
            in_event = false;
            continue;
        }
        if (!in_event) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const std::string_view name_part = std::string_view(line).substr(0, colon);
        const std::string_view name = name_part.substr(0, name_part.find(';'));
        const std::string_view value = std::string_view(line).substr(colon + 1);
        if (name == "ATTENDEE") {
            auto& count = open.props[std::string(kIcsAttendeeCount)];
            count.number = count.number.value_or(0) + 1;
            count.text.clear();
            continue;
        }
        if (name == "DTSTART") open.start_tzid = ics_tzid(name_part);
        if (name == "DTEND") open.end_tzid = ics_tzid(name_part);
        auto& slot = open.props[std::string(name)];
        slot.number.reset();
        slot.text = value.find("\\n") == std::string_view::npos ? std::string(value) : replace_all(value, "\\n", "\n");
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
        map[name] = value.number ? nlohmann::json(*value.number) : nlohmann::json(value.text);
    return stable_hash(dump_json(map));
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

struct IcsDateTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    bool utc = false;
};

std::optional<int> ics_digits(std::string_view text, std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

bool ics_valid(const IcsDateTime& t) {
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > kDays[t.month - 1]) return false;
    if (t.month == 2 && t.day == 29 && !(t.year % 4 == 0 && (t.year % 100 != 0 || t.year % 400 == 0))) return false;
    return t.hour <= 23 && t.minute <= 59 && t.second <= 59;
}

// "20250312T143000", "2025-03-12T14:30:00", each with an optional "Z".
std::optional<IcsDateTime> ics_parse_date_time(std::string_view v) {
    IcsDateTime t;
    if (!v.empty() && v.back() == 'Z') {
        t.utc = true;
        v.remove_suffix(1);
    }
    // Offsets of year, month, day, 'T', hour, minute, second in each form.
    struct Layout {
        std::size_t size, mo, d, tee, h, mi, s;
    };
    static constexpr Layout kBasic{15, 4, 6, 8, 9, 11, 13};
    static constexpr Layout kExtended{19, 5, 8, 10, 11, 14, 17};
    const Layout* layout = v.size() == kBasic.size ? &kBasic : v.size() == kExtended.size ? &kExtended : nullptr;
    if (!layout || v[layout->tee] != 'T') return std::nullopt;
    if (layout == &kExtended && (v[4] != '-' || v[7] != '-' || v[13] != ':' || v[16] != ':')) return std::nullopt;
    auto y = ics_digits(v, 0, 4), mo = ics_digits(v, layout->mo, 2), d = ics_digits(v, layout->d, 2),
         h = ics_digits(v, layout->h, 2), mi = ics_digits(v, layout->mi, 2), s = ics_digits(v, layout->s, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    t.year = *y, t.month = *mo, t.day = *d, t.hour = *h, t.minute = *mi, t.second = *s;
    if (!ics_valid(t)) return std::nullopt;
    return t;
}

std::string ics_utc_text(int year, int month, int day, int hour, int minute, int second) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, hour, minute, second);
}

// A wall-clock time of the machine's zone (TZ) in UTC.
std::optional<std::string> ics_local_to_utc(const IcsDateTime& t) {
    std::tm local{};
    local.tm_year = t.year - 1900;
    local.tm_mon = t.month - 1;
    local.tm_mday = t.day;
    local.tm_hour = t.hour;
    local.tm_min = t.minute;
    local.tm_sec = t.second;
    local.tm_isdst = -1;
    errno = 0;
    const std::time_t secs = std::mktime(&local);
    if (secs == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    std::tm utc{};
    if (!gmtime_r(&secs, &utc)) return std::nullopt;
    return ics_utc_text(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

// libical's built-in zone list is loaded lazily and shared; one import at a time touches it.
std::mutex& ics_libical_lock() {
    static std::mutex lock;
    return lock;
}

// The zones a file defines, then the system's, by TZID. Owns the file's zones.
class IcsZones {
public:
    explicit IcsZones(const std::vector<std::string>& blocks) {
        for (const auto& block : blocks) {
            icalcomponent* component = icalparser_parse_string(block.c_str());
            if (!component) continue;
            if (icalcomponent_isa(component) != ICAL_VTIMEZONE_COMPONENT) {
                icalcomponent_free(component);
                continue;
            }
            icaltimezone* zone = icaltimezone_new();
            if (!icaltimezone_set_component(zone, component)) {
                icalcomponent_free(component);
                icaltimezone_free(zone, 1);
                continue;
            }
            const char* tzid = icaltimezone_get_tzid(zone);
            if (!tzid || file_zones_.contains(tzid)) {
                icaltimezone_free(zone, 1);
                continue;
            }
            file_zones_.emplace(tzid, zone);
        }
    }
    ~IcsZones() {
        for (auto& [tzid, zone] : file_zones_) icaltimezone_free(zone, 1);
    }
    IcsZones(const IcsZones&) = delete;
    IcsZones& operator=(const IcsZones&) = delete;

    icaltimezone* find(const std::string& tzid) {
        if (auto it = file_zones_.find(tzid); it != file_zones_.end()) return it->second;
        if (auto it = system_zones_.find(tzid); it != system_zones_.end()) return it->second;
        icaltimezone* zone = icaltimezone_get_builtin_timezone(tzid.c_str());
        system_zones_.emplace(tzid, zone);
        return zone;
    }

private:
    std::map<std::string, icaltimezone*, std::less<>> file_zones_;
    std::map<std::string, icaltimezone*, std::less<>> system_zones_;   // libical's; never freed
};

std::optional<std::string> ics_zoned_to_utc(const IcsDateTime& t, icaltimezone* zone) {
    icaltimetype time = icaltime_null_time();
    time.year = t.year;
    time.month = t.month;
    time.day = t.day;
    time.hour = t.hour;
    time.minute = t.minute;
    time.second = t.second;
    time.is_date = 0;
    icaltimezone_convert_time(&time, zone, icaltimezone_get_utc_timezone());
    if (icaltime_is_null_time(time)) return std::nullopt;
    return ics_utc_text(time.year, time.month, time.day, time.hour, time.minute, time.second);
}

std::optional<std::string> ics_time(const std::string* value, const std::optional<std::string>& tzid,
                                    IcsZones& zones) {
    if (!value) return std::nullopt;
    auto t = ics_parse_date_time(*value);
    if (!t) return ics_date_to_iso(*value);
    if (t->utc) return ics_utc_text(t->year, t->month, t->day, t->hour, t->minute, t->second);
    if (!tzid) {
        if (auto utc = ics_local_to_utc(*t)) return utc;
        return ics_date_to_iso(*value);
    }
    if (icaltimezone* zone = zones.find(*tzid))
        if (auto utc = ics_zoned_to_utc(*t, zone)) return utc;
    // A zone nobody knows: the wall-clock time as written.
    return ics_date_to_iso(*value);
}

CalendarEvent ics_event(const IcsRawEvent& raw, IcsZones& zones, const VideoServiceHosts& hosts) {
    CalendarEvent event;
    const std::string* uid = ics_text(raw.props, "UID");
    event.uid = "ics:" + (uid ? *uid : ics_props_hash(raw.props));
    const std::string* summary = ics_text(raw.props, "SUMMARY");
    event.title = summary ? *summary : std::string(kUntitledMeeting);
    event.calendar = std::string(kIcsCalendarName);
    event.start_at = ics_time(ics_text(raw.props, "DTSTART"), raw.start_tzid, zones);
    event.end_at = ics_time(ics_text(raw.props, "DTEND"), raw.end_tzid, zones);
    if (const std::string* location = ics_text(raw.props, "LOCATION")) event.location = *location;
    const std::string* description = ics_text(raw.props, "DESCRIPTION");
    if (description) event.notes = *description;
    auto count = raw.props.find(kIcsAttendeeCount);
    event.attendee_count = count != raw.props.end() && count->second.number ? *count->second.number : 0;
    event.video_url = ics_video_url(description, hosts);
    return event;
}

// The whole file; the error is the system's text.
Result<std::string> ics_read_file(const std::filesystem::path& path) {
    auto system_error = [](int err) { return std::unexpected(Error(std::strerror(err), ErrorKind::Io, err)); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return system_error(errno);
    std::string text;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return system_error(err);
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) return fail("stream did not contain valid UTF-8", ErrorKind::InvalidArgument);
    return text;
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
    for (std::string_view line : split_lines(text)) {
        if (!line.empty() && ics_is_fold_space(line.front())) {
            if (!lines.empty()) lines.back() += trim_start_unicode(line);
            continue;
        }
        lines.emplace_back(trim_unicode(line));
    }
    return lines;
}

std::vector<CalendarEvent> read_ics_events(std::string_view text, const VideoServiceHosts& hosts) {
    const IcsFile file = ics_scan(unfold_ics_lines(text));
    std::vector<CalendarEvent> events;
    events.reserve(file.events.size());
    std::lock_guard hold(ics_libical_lock());
    IcsZones zones(file.zones);
    for (const auto& raw : file.events) events.push_back(ics_event(raw, zones, hosts));
    return events;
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

Result<LocalImportResult> import_ics_path_data(db::Database& db, const std::filesystem::path& path) {
    if (auto done = upsert_source(db, kIcsFiles, kIcsSourceType, "ICS files", "file_selected", "importing",
                                  nlohmann::json{{"network", false}});
        !done)
        return std::unexpected(done.error());
    auto run_id = start_run(db, kIcsFiles, kIcsSourceType);
    if (!run_id) return std::unexpected(run_id.error());

    auto text = ics_read_file(path);
    if (!text) {
        // Closed like a failed scan, so the page never shows the import running on.
        const std::string message = fmt::format("Failed to read .ics: {}", text.error().message());
        log_if_failed(finish_run(db, *run_id, "failed", RunCounts{.failure_count = 1}, nlohmann::json::array({message})),
                      "[integrations] Closing the failed .ics run");
        log_if_failed(update_source_stats(db, kIcsFiles,
                                          SourceStats{.permission_status = "file_selected",
                                                      .status = "error",
                                                      .failure_count = 1,
                                                      .last_error = message}),
                      "[integrations] Marking the .ics source failed");
        return fail(message, text.error().kind());
    }
    return finish_calendar_import(db, *run_id, kIcsFiles, read_ics_events(*text));
}

}  // namespace qv::integrations

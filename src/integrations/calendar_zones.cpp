#include "integrations/calendar_zones.h"

#include <libical/ical.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/log.h"
#include "core/text.h"

namespace qv::integrations {
namespace {

// libical's built-in zone list is loaded lazily and shared, and its zones cache what they work
// out: one reader at a time.
std::mutex& zones_libical_lock() {
    static std::mutex lock;
    return lock;
}

// The system's zone of that name, or null; libical keeps it for the life of the process.
icaltimezone* zones_system(const std::string& tzid) { return icaltimezone_get_builtin_timezone(tzid.c_str()); }

std::int64_t zones_offset_at(icaltimezone* zone, std::int64_t utc) {
    icaltimetype at = icaltime_from_timet_with_zone(static_cast<time_t>(utc), 0, icaltimezone_get_utc_timezone());
    return icaltimezone_get_utc_offset_of_utc_time(zone, &at, nullptr);
}

// libical settles a repeated hour on its second occurrence; a calendar means the first (and,
// for a time the clocks skip, the offset before the change), as file zones have it.
std::int64_t zones_system_to_utc(const IcsDateTime& t, icaltimezone* zone) {
    const std::int64_t local = ics_seconds(t);
    // Changes lie days apart: the offsets a day either side are the two this time can have.
    const std::int64_t before = zones_offset_at(zone, local - 86400 - 43200);
    const std::int64_t after = zones_offset_at(zone, local + 86400 + 43200);
    std::optional<std::int64_t> utc;
    for (const std::int64_t offset : {before, after})
        if (zones_offset_at(zone, local - offset) == offset && (!utc || local - offset < *utc)) utc = local - offset;
    return utc.value_or(local - before);
}

}  // namespace

std::int64_t local_wall_to_utc(const IcsDateTime& t) {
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
    // Outside what the C library can place: the fields as UTC.
    if (secs == static_cast<std::time_t>(-1) && errno != 0) return ics_seconds(t);
    return secs;
}

void CalendarZones::add(const std::vector<std::string_view>& block) {
    auto zone = IcsFileZone::parse(block, budget_);
    if (!zone) return;
    std::string tzid = unescape_ics_text(zone->tzid());
    zones_.insert_or_assign(std::move(tzid), std::move(*zone));
}

std::optional<std::int64_t> CalendarZones::zoned_to_utc(const IcsDateTime& wall, const std::string& tzid) {
    if (auto it = zones_.find(tzid); it != zones_.end()) {
        if (auto utc = it->second.to_utc(ics_seconds(wall), budget_)) return utc;
        if (!budget_told_) {
            budget_told_ = true;
            qv::log("[integrations] A calendar's time zones need more work than one read may spend; their times are "
                    "read as local time");
        }
        return std::nullopt;
    }
    std::lock_guard hold(zones_libical_lock());
    if (icaltimezone* zone = zones_system(tzid)) return zones_system_to_utc(wall, zone);
    return std::nullopt;
}

std::int64_t CalendarZones::to_utc(const IcsDateTime& wall, const std::optional<std::string>& tzid) {
    if (wall.utc) return ics_seconds(wall);
    if (tzid) {
        if (auto utc = zoned_to_utc(wall, *tzid)) return *utc;
        // Some writers escape the parameter as they escape the zone's own TZID.
        if (tzid->find('\\') != std::string::npos)
            if (auto utc = zoned_to_utc(wall, unescape_ics_text(*tzid))) return *utc;
    }
    return local_wall_to_utc(wall);
}

IcsDateTime CalendarZones::to_wall(std::int64_t utc, const std::optional<std::string>& tzid) {
    // The offset of a wall time a day away differs from the one at `utc` only across a change.
    IcsDateTime guess = ics_civil(utc);
    guess.utc = false;
    const std::int64_t offset = ics_seconds(guess) - to_utc(guess, tzid);
    IcsDateTime wall = ics_civil(utc + offset);
    wall.utc = false;
    return wall;
}

}  // namespace qv::integrations

/*
 * Turns a SystemTime into SQLite or RFC 3339 text and back, and into epoch numbers and back. The
 * writers floor the time to whole seconds, break those into calendar fields and, where the format
 * has a fraction, write it from the remainder. The parsers read digits at fixed positions with
 * time_digits, check the ranges, and build the instant from the calendar date and clock time less
 * the zone offset. Text that does not fit gives nullopt.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace qv {
namespace {

bool time_digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    // The bound comes first, so callers may pass a position at or past the end. `out` is written
    // only on success.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

// The digits after a '.' at `pos` as nanoseconds (digits past the ninth dropped); `pos` ends after
// them. None when no digit follows. Whole numbers, so a written time reads back to the nanosecond.
std::optional<std::int64_t> time_fraction_ns(std::string_view s, std::size_t& pos) {
    std::int64_t ns = 0;
    std::size_t digits = 0;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
        if (digits < 9) ns = ns * 10 + (s[pos] - '0');
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nine digits: ".5" is read as 5 with one digit, then multiplied
    // by ten eight times to 500,000,000.
    for (; digits < 9; ++digits) ns *= 10;
    return ns;
}

std::tm time_utc_tm(SystemTime t) {
    // Callers pass a time already floored to seconds, so the conversion has nothing left to round.
    // gmtime_r fills the local `tm`, not a buffer shared between threads.
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return tm;
}

// ".123", ".123456" or ".123456789", the fewest of those that keep the value; empty when whole.
std::string time_fraction(std::chrono::nanoseconds below_second) {
    const auto ns = below_second.count();
    if (ns == 0) return {};
    if (ns % 1'000'000 == 0) return fmt::format(".{:03}", ns / 1'000'000);
    // 1,000 ns gives ".000001", while 1,500 ns is no whole number of microseconds and needs all
    // nine digits, ".000001500".
    if (ns % 1'000 == 0) return fmt::format(".{:06}", ns / 1'000);
    return fmt::format(".{:09}", ns);
}

}  // namespace

std::string to_sqlite_utc(SystemTime t) {
    // Floored, not cut towards zero: half a second before 1970 belongs to 23:59:59 on 31 December
    // 1969, not to the midnight after it.
    std::tm tm = time_utc_tm(std::chrono::floor<std::chrono::seconds>(t));
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string to_rfc3339_ms(SystemTime t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    // `secs` is floored, so this is 0 to 999 for times before 1970 too. Finer digits are dropped,
    // so .9999 is written as .999 and never carries into the next second.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - secs).count();
    std::tm tm = time_utc_tm(secs);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

std::string to_rfc3339_utc(SystemTime t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    std::tm tm = time_utc_tm(secs);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, time_fraction(t - secs));
}

std::string to_rfc3339_local(SystemTime t) {
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    localtime_r(&tt, &tm);
    // Zones with second offsets (old local mean times) are written to the whole minute.
    const long offset_min = tm.tm_gmtoff / 60;
    // The sign is written on its own and the parts come from the absolute value, since the
    // remainder of a negative number is negative: -210 minutes becomes "-03:30".
    const long abs_min = offset_min < 0 ? -offset_min : offset_min;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, time_fraction(t - secs),
                       offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // Twenty is the nineteen characters of date and time plus at least one for the zone, which
    // keeps the fixed indexes here and s[19] below in range.
    if (s.size() < 20 || !time_digits(s, 0, 4, y) || s[4] != '-' || !time_digits(s, 5, 2, mo) || s[7] != '-' ||
        !time_digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !time_digits(s, 11, 2, h) ||
        s[13] != ':' || !time_digits(s, 14, 2, mi) || s[16] != ':' || !time_digits(s, 17, 2, sec))
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t frac_ns = 0;
    if (s[pos] == '.') {
        auto ns = time_fraction_ns(s, pos);
        if (!ns) return std::nullopt;
        frac_ns = *ns;
    }
    int offset_min = 0;
    // After a fraction `pos` can be the size of `s`. Both length tests then fail before s[pos] is
    // read, and a time without a zone is refused.
    if (pos + 1 == s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        // UTC
    } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
        int oh, om;
        if (!time_digits(s, pos + 1, 2, oh) || !time_digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset_min = (oh * 60 + om) * (s[pos] == '+' ? 1 : -1);
    } else {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Knows month lengths and leap years, so 30 February is refused here though it passes the
    // checks above.
    if (!ymd.ok()) return std::nullopt;
    // Local time less its offset is UTC: 12:00 at +02:00 gives 10:00. A leap second, 23:59:60,
    // becomes 00:00:00 of the next day.
    SystemTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_min};
    return t + duration_cast<system_clock::duration>(nanoseconds{frac_ns});
}

// Looser than parse_rfc3339: the clock time, its seconds and the zone may each be missing and then
// count as midnight, zero and UTC. The separator and the Z must be upper case, though.
std::optional<SystemTime> parse_sqlite_utc(std::string_view s) {
    int y, mo, d, h = 0, mi = 0, sec = 0;
    if (!time_digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !time_digits(s, 5, 2, mo) ||
        s[7] != '-' || !time_digits(s, 8, 2, d))
        return std::nullopt;
    std::size_t pos = 10;
    std::int64_t frac_ns = 0;
    if (pos < s.size()) {
        if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
        // The length is checked before s[pos + 3] is read, as the text may end right after the
        // hour.
        if (!time_digits(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
            !time_digits(s, pos + 4, 2, mi))
            return std::nullopt;
        pos += 6;
        if (pos < s.size() && s[pos] == ':') {
            if (!time_digits(s, pos + 1, 2, sec)) return std::nullopt;
            pos += 3;
            if (pos < s.size() && s[pos] == '.') {
                frac_ns = time_fraction_ns(s, pos).value_or(0);   // a bare '.' is no fraction
            }
        }
    }
    int offset_min = 0;
    // Whatever is left must be one complete zone, so any other trailing text makes the whole parse
    // fail.
    if (pos < s.size()) {
        if (s[pos] == 'Z' && pos + 1 == s.size()) {
            ++pos;
        } else if ((s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size() && s[pos + 3] == ':') {
            int oh, om;
            if (!time_digits(s, pos + 1, 2, oh) || !time_digits(s, pos + 4, 2, om)) return std::nullopt;
            offset_min = (oh * 60 + om) * (s[pos] == '+' ? 1 : -1);
            pos = s.size();
        } else {
            return std::nullopt;
        }
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    SystemTime t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_min};
    return t + duration_cast<system_clock::duration>(nanoseconds{frac_ns});
}

std::int64_t epoch_seconds(SystemTime t) {
    // Cuts towards zero, unlike the text writers: half a second before 1970 gives 0, not -1.
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}
std::int64_t epoch_millis(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::int64_t epoch_seconds_now() { return epoch_seconds(std::chrono::system_clock::now()); }
std::int64_t epoch_millis_now() { return epoch_millis(std::chrono::system_clock::now()); }
SystemTime from_epoch_seconds(std::int64_t s) { return SystemTime(std::chrono::seconds(s)); }
SystemTime from_epoch_millis(std::int64_t ms) {
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace qv

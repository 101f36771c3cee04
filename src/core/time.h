// Time text and epoch helpers. The database stores times as SQLite UTC text
// ("YYYY-MM-DD HH:MM:SS", what datetime('now') gives); token-level rows use epoch seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using SystemTime = std::chrono::system_clock::time_point;

std::string to_sqlite_utc(SystemTime t);
// Accepts "YYYY-MM-DD HH:MM:SS" and the forms SQLite also reads: a 'T' separator, fractional
// seconds, a trailing 'Z' or "+00:00", and a bare date. Other offsets are applied.
std::optional<SystemTime> parse_sqlite_utc(std::string_view text);
// RFC 3339 with milliseconds and 'Z': "2026-12-16T21:04:55.123Z".
std::string to_rfc3339_ms(SystemTime t);
// RFC 3339 in UTC with the offset written out, the fraction in 3, 6 or 9 digits as needed
// (none when whole): "2026-12-16T21:04:55.123456789+00:00".
std::string to_rfc3339_utc(SystemTime t);
// The same in the local zone (TZ) with its offset, never 'Z': "2026-12-16T22:04:55.123+01:00".
std::string to_rfc3339_local(SystemTime t);
// Strict RFC 3339: date, 'T' (or 't' or a space), time with seconds, an optional fraction, and
// 'Z' (or 'z') or a "+hh:mm" / "-hh:mm" offset, which is applied.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

std::int64_t epoch_seconds(SystemTime t);
std::int64_t epoch_millis(SystemTime t);
std::int64_t epoch_seconds_now();
std::int64_t epoch_millis_now();
SystemTime from_epoch_seconds(std::int64_t s);
SystemTime from_epoch_millis(std::int64_t ms);

}  // namespace qv

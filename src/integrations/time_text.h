// Time texts exchanged with calendars and the workspace service: strict RFC 3339 (an offset is
// required) and the RFC 3339 form the workspace payload writes. The database's own
// "YYYY-MM-DD HH:MM:SS" text is core/time.h's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"

namespace qv::integrations {

// "2025-06-02T13:05:00Z", "2025-06-02 09:05:00.5-04:00": a date, 'T' (or 't' or a space), a
// time with seconds and an optional fraction, then 'Z' or an offset; the instant in UTC.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

// UTC with the fraction the clock gives (none, 3, 6 or 9 digits) and "+00:00":
// "2025-06-02T13:05:00.123456789+00:00".
std::string to_rfc3339_utc(SystemTime t);

// UTC with whole seconds and "Z": "2025-06-02T13:05:00Z".
std::string to_rfc3339_seconds(SystemTime t);

}  // namespace qv::integrations

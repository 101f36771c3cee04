// Reading JSON that comes from outside the process: control files, page calls, model-server
// replies, rows and files that an earlier run (or another program) wrote. Arrays and objects
// nested deeper than kJsonMaxDepth are refused before any parsing: nlohmann's dump, copy and
// comparison recurse once per level, so a few tens of thousands of brackets in a small file
// would overflow the stack of whichever thread touched the value.
// Thread rule: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv {

inline constexpr std::size_t kJsonMaxDepth = 256;

// Whether arrays and objects in `text` nest at most `max_depth` deep. Brackets inside strings
// do not count; text that is not JSON is only scanned, not judged.
bool json_depth_within(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Parses `text`; fails (InvalidArgument) with nlohmann's message for bad syntax and with
// "JSON nested deeper than 256 levels" for too deep a value.
Result<nlohmann::json> parse_json(std::string_view text);
Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text);

// Compact JSON text that never throws: bytes that are not UTF-8 (a transcript or a reply cut
// inside a character) are written as U+FFFD instead of failing the whole request.
std::string dump_json(const nlohmann::json& value);
std::string dump_json(const nlohmann::ordered_json& value);

}  // namespace qv

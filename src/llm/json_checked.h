// JSON reading that notices duplicate keys: the files we read treat an object with a key
// given twice as unreadable, which plain parsing would hide by keeping the last value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::llm {

// Parses `text` into `out`. Returns the JSON pointers of the members whose key appears more
// than once in its object ("/threads", "/speculative/mode"); fails when `text` is not JSON.
Result<std::vector<std::string>> parse_json_checked(std::string_view text, nlohmann::ordered_json& out);

// Whether one of `duplicates` is a member of the object at `object_pointer` ("" for the top).
bool has_duplicate_in(const std::vector<std::string>& duplicates, std::string_view object_pointer);
// The keys, unescaped, of the `duplicates` that are members of the object at `object_pointer`.
std::vector<std::string> duplicate_keys_in(const std::vector<std::string>& duplicates,
                                           std::string_view object_pointer);

}  // namespace qv::llm

// Strict reading of one record from a model's JSON, the rules every typed reply record shares:
// the object form (keys in any order, unknown keys skipped) or the array form (fields by
// position, missing trailing ones left at their defaults); a key given twice fails with
// "duplicate field `<key>`"; a value of the wrong kind fails with "invalid type: <kind>,
// expected <what>". Records that allow null for a field say so in their own reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::llm {

// Reads field `index` (of the list handed to read_record_fields) from `value`; `pointer` is the
// value's JSON pointer, for the duplicate test of nested records.
using RecordFieldReader =
    std::function<Status(std::size_t index, const nlohmann::ordered_json& value, const std::string& pointer)>;

// `duplicates` are the pointers parse_json_checked reported for the whole text; `pointer` is
// the record's own ("" at the top).
Status read_record_fields(const nlohmann::ordered_json& v, std::string_view type_name,
                          const std::vector<std::string_view>& fields, const std::string& pointer,
                          const std::vector<std::string>& duplicates, const RecordFieldReader& set);

Error record_type_error(const nlohmann::ordered_json& v, std::string_view expected);
Status read_record_string(const nlohmann::ordered_json& v, std::string& out);
// A JSON array read element by element (each at `pointer` + "/-"); the first failure stops it.
Status read_record_array(const nlohmann::ordered_json& v, const std::string& pointer,
                         const std::function<Status(const nlohmann::ordered_json& element,
                                                    const std::string& element_pointer)>& read_one);
// Any JSON number.
Status read_record_real(const nlohmann::ordered_json& v, double& out);
// A non-negative integer no larger than `max`; `expected` names the type in the errors ("u32").
Status read_record_unsigned(const nlohmann::ordered_json& v, std::uint64_t max, std::string_view expected,
                            std::uint64_t& out);
template <class T>
Status read_record_unsigned(const nlohmann::ordered_json& v, std::string_view expected, T& out) {
    std::uint64_t n = 0;
    if (auto st = read_record_unsigned(v, std::numeric_limits<T>::max(), expected, n); !st) return st;
    out = static_cast<T>(n);
    return {};
}
// A JSON array of strings.
Status read_record_strings(const nlohmann::ordered_json& v, std::vector<std::string>& out);

}  // namespace qv::llm

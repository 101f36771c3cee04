// The JSON form of a value that may be missing: the value, or null. Records sent to the page or
// written to a file keep every key, so a reader sees "no value" rather than a missing field; JSON
// has no NaN or infinity, so a number that is not finite is null too.
// Thread rule: pure.
//
//   j["ended_at"] = json_or_null(session.ended_at);                       // nlohmann::json
//   j["error"] = json_or_null<nlohmann::ordered_json>(status.error);      // keeps key order
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv {

// Made for std::string, bool, int, std::uint32_t, std::int64_t, std::uint64_t, float and double, in
// nlohmann::json and nlohmann::ordered_json (json_null.cpp).
template <class Json = nlohmann::json, class T>
Json json_or_null(const std::optional<T>& value);

template <class Json = nlohmann::json>
Json finite_or_null(double value);
template <class Json = nlohmann::json>
Json finite_or_null(const std::optional<float>& value);

}  // namespace qv

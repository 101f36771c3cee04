// How every tool reads its arguments: only a value of the expected JSON type counts; anything
// else (missing, null, another type, a fraction or a numeric string for a count) reads as
// absent, so the handler falls back to its default or reports what is missing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qv::agent {

// The string under `key`, or none.
std::optional<std::string> arg_opt_text(const nlohmann::json& args, std::string_view key);
// The string under `key`, or "".
std::string arg_text(const nlohmann::json& args, std::string_view key);
// A JSON integer of at least 0 under `key`, or none.
std::optional<std::uint64_t> arg_count(const nlohmann::json& args, std::string_view key);
// A JSON integer under `key` that fits 32 bits, negative ones included, or none.
std::optional<std::int32_t> arg_int32(const nlohmann::json& args, std::string_view key);
// Underscores as spaces: how an entity or attribute key is shown.
std::string display_key(std::string_view key);
// Indented two spaces; text that is not UTF-8 cannot fail the answer.
std::string pretty_json(const nlohmann::json& value);

}  // namespace qv::agent

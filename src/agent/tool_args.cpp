#include "agent/tool_args.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace qv::agent {
namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::optional<std::string> arg_opt_text(const nlohmann::json& args, std::string_view key) {
    const auto* v = member(args, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::string arg_text(const nlohmann::json& args, std::string_view key) {
    return arg_opt_text(args, key).value_or(std::string());
}

std::optional<std::uint64_t> arg_count(const nlohmann::json& args, std::string_view key) {
    const auto* v = member(args, key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int32_t> arg_int32(const nlohmann::json& args, std::string_view key) {
    const auto* v = member(args, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(u);
    }
    auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<std::int32_t>::min() || i > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(i);
}

std::string display_key(std::string_view key) { return replace_all(key, "_", " "); }

std::string pretty_json(const nlohmann::json& value) {
    return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qv::agent

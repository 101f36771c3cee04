#include "agent/tool_args.h"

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

std::string display_key(std::string_view key) { return replace_all(key, "_", " "); }

}  // namespace qv::agent

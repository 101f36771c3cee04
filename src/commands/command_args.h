// Reading a call's arguments, which the dispatcher has already checked: a required key is
// present with its type, an optional one is absent, null or of its type.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::commands {

inline const std::string& arg_text(const nlohmann::json& args, const char* key) {
    return args.at(key).get_ref<const std::string&>();
}

template <class T>
std::optional<T> arg_optional(const nlohmann::json& args, const char* key) {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return std::nullopt;
    return it->get<T>();
}

}  // namespace qv::commands

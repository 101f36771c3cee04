#include "core/json_parse.h"

#include <nlohmann/json.hpp>

namespace qv {
namespace {

template <class Json>
Result<Json> json_parse_bounded(std::string_view text) {
    if (!json_depth_within(text))
        return fail(fmt::format("JSON nested deeper than {} levels", kJsonMaxDepth), ErrorKind::InvalidArgument);
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what(), ErrorKind::InvalidArgument);
    }
}

}  // namespace

bool json_depth_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;   // the escaped character cannot end the string
            else if (c == '"') in_string = false;
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > max_depth) return false;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return true;
}

Result<nlohmann::json> parse_json(std::string_view text) { return json_parse_bounded<nlohmann::json>(text); }

Result<nlohmann::ordered_json> parse_ordered_json(std::string_view text) {
    return json_parse_bounded<nlohmann::ordered_json>(text);
}

std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string dump_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qv

#include "core/json_parse.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace qv {
namespace {

// The tree of what read_json reports, built as nlohmann builds it: a repeated key keeps its
// first place and its last value.
template <class Json>
class JsonTreeBuilder {
public:
    void null() { put(nullptr); }
    void boolean(bool b) { put(b); }
    void number_integer(std::int64_t v) { put(static_cast<typename Json::number_integer_t>(v)); }
    void number_unsigned(std::uint64_t v) { put(static_cast<typename Json::number_unsigned_t>(v)); }
    void number_float(double v) { put(static_cast<typename Json::number_float_t>(v)); }
    void string(std::string& s) { put(std::move(s)); }
    void key(std::string& k) { slot_ = &(*open_.back())[std::move(k)]; }
    void start_object() { open_.push_back(put(Json::value_t::object)); }
    void end_object() { open_.pop_back(); }
    void start_array() { open_.push_back(put(Json::value_t::array)); }
    void end_array() { open_.pop_back(); }
    Json take() { return std::move(root_); }

private:
    template <class V>
    Json* put(V&& v) {
        if (open_.empty()) {
            root_ = Json(std::forward<V>(v));
            return &root_;
        }
        if (open_.back()->is_array()) {
            auto& array = open_.back()->template get_ref<typename Json::array_t&>();
            array.emplace_back(std::forward<V>(v));
            return &array.back();
        }
        *slot_ = Json(std::forward<V>(v));
        return slot_;
    }

    Json root_;
    std::vector<Json*> open_;
    Json* slot_ = nullptr;
};

template <class Json>
Result<Json> json_parse_bounded(std::string_view text) {
    if (!json_depth_within(text))
        return fail(fmt::format("JSON nested deeper than {} levels", kJsonMaxDepth), ErrorKind::InvalidArgument);
    // nlohmann reads what the fast reader leaves, and words every error.
    JsonTreeBuilder<Json> tree;
    if (read_json(text, tree, kJsonMaxDepth)) return tree.take();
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

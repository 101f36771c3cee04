/*
 * Parses JSON while a callback follows the parser through the nesting, keeping a stack with one
 * frame for each open object or array. A key met again in its object is recorded as a JSON
 * pointer. The lookup functions then split those pointers at the last slash to find the direct
 * members of one object, which works because keys are escaped when recorded.
 */
#include "llm/json_checked.h"

#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/text.h"

namespace qv::llm {
namespace {

// The tilde must go first: "a/b~c" becomes "a~1b~0c", while the other order would escape the tilde
// of "~1" again.
std::string json_pointer_step(const std::string& key) { return replace_all(replace_all(key, "~", "~0"), "/", "~1"); }

// The member's escaped key when `duplicate` is a member of the object at `object_pointer`.
std::optional<std::string_view> json_member_step(std::string_view duplicate, std::string_view object_pointer) {
    // An escaped key holds no slash, so the last one ends the parent's pointer:
    // "/speculative/mode" belongs to "/speculative", not to "".
    auto slash = duplicate.rfind('/');
    if (slash == std::string_view::npos || duplicate.substr(0, slash) != object_pointer) return std::nullopt;
    return duplicate.substr(slash + 1);
}

}  // namespace

bool has_duplicate_in(const std::vector<std::string>& duplicates, std::string_view object_pointer) {
    for (const auto& d : duplicates)
        if (json_member_step(d, object_pointer)) return true;
    return false;
}

std::vector<std::string> duplicate_keys_in(const std::vector<std::string>& duplicates,
                                           std::string_view object_pointer) {
    // Unescaping runs in the reverse order, so "~01" comes back as "~1" and not as "/". A key
    // given three times is listed twice.
    std::vector<std::string> keys;
    for (const auto& d : duplicates)
        if (auto step = json_member_step(d, object_pointer))
            keys.push_back(replace_all(replace_all(*step, "~1", "/"), "~0", "~"));
    return keys;
}

Result<std::vector<std::string>> parse_json_checked(std::string_view text, nlohmann::ordered_json& out) {
    using Json = nlohmann::ordered_json;
    struct Frame {
        std::string pointer;
        bool object = false;
        std::set<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> stack;
    std::vector<std::string> duplicates;
    auto on_event = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start: {
                std::string pointer;
                if (!stack.empty()) {
                    // Array items all share the step "-", so a repeat inside any item of "a" reads
                    // "/a/-/b".
                    const auto& top = stack.back();
                    pointer = top.pointer + "/" + (top.object ? json_pointer_step(top.last_key) : "-");
                }
                stack.push_back({std::move(pointer), event == Json::parse_event_t::object_start, {}, {}});
                break;
            }
            case Json::parse_event_t::key: {
                auto& top = stack.back();
                // Kept beyond the duplicate test because it names the container that may open next
                // as this key's value.
                top.last_key = parsed.get<std::string>();
                if (!top.keys.insert(top.last_key).second)
                    duplicates.push_back(top.pointer + "/" + json_pointer_step(top.last_key));
                break;
            }
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end: stack.pop_back(); break;
            case Json::parse_event_t::value: break;
        }
        // Returning true keeps the parsed element; false would make the parser drop it.
        return true;
    };
    if (!json_depth_within(text))
        return fail(fmt::format("JSON nested deeper than {} levels", kJsonMaxDepth), ErrorKind::InvalidArgument);
    // `out` is assigned only after a complete parse, so a syntax error leaves its old value.
    try {
        out = Json::parse(text.begin(), text.end(), on_event);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what(), ErrorKind::InvalidArgument);
    }
    return duplicates;
}

}  // namespace qv::llm

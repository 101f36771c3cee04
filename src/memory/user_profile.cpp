/*
 * Reads the same key/value rows in two ways, as a trimmed profile of three known keys and as
 * untrimmed prompt text, and turns a failed read into an empty result, so callers need no error
 * path.
 */
#include "memory/user_profile.h"

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "db/state.h"

namespace qv::memory {

UserProfile UserProfile::load(db::Database& db) {
    auto rows = db::get_user_profile(db);
    if (!rows) {
        qv::log("[user_profile] load failed, using defaults: {}", rows.error().describe());
        return {};
    }
    UserProfile profile;
    for (const auto& [key, value] : *rows) {
        // A view into the row's own string; the fields take copies because `rows` ends with this
        // function.
        std::string_view v = trim_unicode(value);
        if (v.empty()) continue;
        if (key == "name") {
            profile.name = std::string(v);
        } else if (key == "role") {
            profile.role = std::string(v);
        } else if (key == "organization") {
            profile.organization = std::string(v);
        }
    }
    return profile;
}

std::string UserProfile::display_label() const {
    if (name) {
        // The field can be set without load, so it is trimmed again: a name of spaces gives "You".
        std::string_view n = trim_unicode(*name);
        if (!n.empty()) return std::string(n);
    }
    return "You";
}

std::string profile_text(db::Database& db) {
    auto rows = db::get_user_profile(db);
    if (!rows) return {};
    std::vector<std::string> parts;
    parts.reserve(rows->size());
    for (const auto& [key, value] : *rows) parts.push_back(fmt::format("{}: {}", key, value));
    return join(parts, ", ");
}

}  // namespace qv::memory

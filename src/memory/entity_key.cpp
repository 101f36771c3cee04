#include "memory/entity_key.h"

#include <algorithm>

#include "core/code_points.h"
#include "core/text.h"
#include "core/unicode.h"

namespace qv::memory {

namespace {
// Keys of long names are cut here, at a word break when one is near: longer keys keep two long names
// apart, shorter merge names that only share their start.
constexpr std::size_t kEntityKeyMaxBytes = 40;
// A cut ending at an "_" this early would keep too little of the name to be useful.
constexpr std::size_t kEntityKeyMinCutAt = 10;
}  // namespace

std::string normalize_entity(std::string_view name) {
    const std::string lower = to_lower_full(trim_unicode(fold_lookalikes(name)));
    std::string key;
    key.reserve(lower.size());
    for (std::size_t i = 0; i < lower.size();) {
        char32_t c = 0;
        const std::size_t len = code_point_at(lower, i, c);
        if (c == U' ') {
            key += '_';
        } else if (c == U'_' || (c != U'.' && c != U',' && is_alphabetic_or_numeric(c))) {
            key.append(lower, i, len);
        }
        i += len;
    }
    if (key.size() > kEntityKeyMaxBytes) {
        key = std::string(truncate_utf8(key, kEntityKeyMaxBytes));
        const auto last = key.rfind('_');
        if (last != std::string::npos && last > kEntityKeyMinCutAt) return key.substr(0, last);
    }
    const bool digits_only = std::all_of(key.begin(), key.end(), [](char c) { return c == '_' || (c >= '0' && c <= '9'); });
    if (key.size() < 2 || digits_only) return {};
    return key;
}

std::string normalize_attribute(std::string_view attribute) {
    const std::string folded = fold_lookalikes(attribute);
    std::string key;
    for (auto word : split_unicode_whitespace(folded)) {
        if (!key.empty()) key += '_';
        key += word;
    }
    return to_lower_utf8(key);
}

std::vector<std::string> normalize_entity_list(std::string_view names) {
    std::vector<std::string> keys;
    for (const auto piece : split(names, ','))
        if (auto key = normalize_entity(piece); !key.empty()) keys.push_back(std::move(key));
    return keys;
}

}  // namespace qv::memory

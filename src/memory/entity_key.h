// The entity key: the one rule that turns a free-text name ("  Acme Corp. ") into the key
// facts are stored under ("acme_corp"). Every writer and reader of facts by entity uses it, so
// two spellings of one name meet in the store. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::memory {

// Lookalikes folded (fold_lookalikes: "ＡＣＭＥ" is "ACME", a zero-width space is nothing),
// trimmed, lower-cased, spaces to "_", "." and "," removed, only letters, numbers and "_"
// kept; cut to 40 bytes (at the last "_" beyond byte 10 when the cut has one). "" when the
// key would be shorter than 2 bytes or only digits and "_".
std::string normalize_entity(std::string_view name);
// The attribute key: lookalikes folded, lower-cased, its words (split at any white space, which
// is trimmed away) joined by one "_". "Annual Revenue", " annual  revenue\t", "ANNUAL REVENUE"
// and "ＡＮＮＵＡＬ ＲＥＶＥＮＵＥ" are one key.
std::string normalize_attribute(std::string_view attribute);
// The keys of a comma-separated list of names ("Dana Reyes, Lee"), in order, empty ones dropped
// and repeats kept.
std::vector<std::string> normalize_entity_list(std::string_view names);

}  // namespace qv::memory

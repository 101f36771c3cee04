// Rows as the page's JSON objects: a list of columns, each with the rule that turns its value
// into JSON, serves both as the SELECT list and as the reader, so the two cannot drift apart.
// Keys are the column names (nlohmann::json, so alphabetical). Included only by src/db/*.cpp.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/statement.h"

namespace qv::db::detail {

enum class JsonCol {
    Text,          // a string; NULL or another type fails the row
    TextOrNull,    // a string, or null for NULL
    Int32,         // an integer within 32 bits; anything else fails the row
    IntOrZero,     // an integer, NULL as 0; text fails the row
    IntAsBool,     // true for a stored integer other than 0, false for 0 or NULL
    IntOrNull,     // an integer, or null for NULL and for anything unreadable
    BoolOrNull,    // true / false for an integer, null for NULL; text fails the row
    Number,        // a number; NULL or text fails the row
    NumberOrNull,  // a number, or null for NULL and for anything unreadable
};

struct JsonColumn {
    std::string_view name;
    JsonCol kind;
};

// "a.id, a.title, ..." for a SELECT (prefix "a." or empty).
std::string json_select_list(std::span<const JsonColumn> columns, std::string_view prefix = {});
// The row's columns 0.. read by `columns`; the first column that breaks its rule is the error.
Result<nlohmann::json> json_row(const Statement& row, std::span<const JsonColumn> columns);

}  // namespace qv::db::detail

/*
 * Turns a result row into a JSON object, driven by a column list. The same list must first build
 * the SELECT through `json_select_list` and then be given to `json_row`, which matches columns by
 * position and not by name.
 */
#include "db/json_row.h"

#include <fmt/format.h>

#include "db/json_values.h"

namespace qv::db::detail {

// Names are written unquoted, so they must be plain SQL identifiers. An empty list gives an empty
// string, which is no valid SELECT list.
std::string json_select_list(std::span<const JsonColumn> columns, std::string_view prefix) {
    std::string out;
    for (const auto& c : columns) {
        if (!out.empty()) out += ", ";
        out += prefix;
        out += c.name;
    }
    return out;
}

namespace {

// Reads one column by its rule. Most kinds pass a read error up, which fails the row; IntOrNull
// and NumberOrNull turn it into null.
Result<nlohmann::json> json_row_value(const Statement& row, int col, JsonCol kind) {
    using Json = nlohmann::json;
    switch (kind) {
        case JsonCol::Text: {
            auto v = row.get<std::string>(col);
            if (!v) return std::unexpected(v.error());
            return Json(std::move(*v));
        }
        case JsonCol::TextOrNull: {
            auto v = row.get<std::optional<std::string>>(col);
            if (!v) return std::unexpected(v.error());
            return json_or_null<Json>(*v);
        }
        case JsonCol::Int32: {
            auto v = row.get<std::int32_t>(col);
            if (!v) return std::unexpected(v.error());
            return Json(*v);
        }
        case JsonCol::IntOrZero: {
            auto v = row.get<std::optional<std::int64_t>>(col);
            if (!v) return std::unexpected(v.error());
            return Json(v->value_or(0));
        }
        case JsonCol::IntAsBool: {
            auto v = row.get<std::optional<std::int64_t>>(col);
            if (!v) return std::unexpected(v.error());
            return Json(v->value_or(0) != 0);
        }
        case JsonCol::IntOrNull: {
            auto v = row.get<std::optional<std::int64_t>>(col);
            return v ? json_or_null<Json>(*v) : Json(nullptr);
        }
        case JsonCol::BoolOrNull: {
            auto v = row.get<std::optional<bool>>(col);
            if (!v) return std::unexpected(v.error());
            return json_or_null<Json>(*v);
        }
        case JsonCol::Number: {
            auto v = row.get<double>(col);
            if (!v) return std::unexpected(v.error());
            // A stored infinity becomes null here and does not fail the row; only a failed read
            // does.
            return json_finite_or_null<Json>(*v);
        }
        case JsonCol::NumberOrNull: {
            auto v = row.get<std::optional<double>>(col);
            return v ? json_or_null<Json>(*v) : Json(nullptr);
        }
    }
    // Reached only by a value outside the enumerators, as every case above returns.
    return Json(nullptr);
}

}  // namespace

Result<nlohmann::json> json_row(const Statement& row, std::span<const JsonColumn> columns) {
    nlohmann::json out = nlohmann::json::object();
    // Position i in the list is column i of the row, so the listed columns must come first in the
    // SELECT; later ones are ignored.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto v = json_row_value(row, static_cast<int>(i), columns[i].kind);
        // Names the column in the error, as the position alone would say little to a reader of the
        // log.
        if (!v) return std::unexpected(std::move(v.error()).context(fmt::format("column {}", columns[i].name)));
        out[std::string(columns[i].name)] = std::move(*v);
    }
    return out;
}

}  // namespace qv::db::detail

// Row-reading helpers of the operations in src/db: typed columns of one row, and list reads
// that keep what they can. Included only by src/db/*.cpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "db/database.h"

namespace qv::db::detail {

// A 32-bit float feature as a parameter: widened, and NULL when absent or not finite.
inline Param finite_f32_param(std::optional<float> v) {
    if (v && std::isfinite(*v)) return Param(static_cast<double>(*v));
    return Param(nullptr);
}

// The error of an operation on a session that is missing or in another scope; the page shows
// this text.
inline Error session_not_found(std::string_view session_id) {
    return Error(fmt::format("Session not found: {}", session_id), ErrorKind::NotFound);
}

// The error of an operation whose row must exist and does not ("no segments row with id 7").
inline Error no_row_error(std::string_view table, std::string_view key) {
    return Error(fmt::format("no {} row with {}", table, key), ErrorKind::NotFound);
}

// One statement run for its effect alone; the changed-row count is dropped.
inline Status execute_status(Database& db, std::string_view sql, Params params = {}) {
    auto r = db.execute(sql, params);
    if (!r) return std::unexpected(r.error());
    return {};
}

// The integer in the first column of the first row (a COUNT(*)); 0 when there is no row.
inline Result<std::int64_t> query_count(Database& db, std::string_view sql, Params params = {}) {
    auto n = db.query_one(sql, params, [](const Statement& row) { return row.get<std::int64_t>(0); });
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
}

template <class... T, std::size_t... I>
Result<std::tuple<T...>> read_columns_at(const Statement& row, int first, std::index_sequence<I...>) {
    std::optional<Error> bad;
    std::tuple<T...> out;
    auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
        if (bad) return;
        auto v = row.get<std::tuple_element_t<K, std::tuple<T...>>>(first + static_cast<int>(K));
        if (v) {
            std::get<K>(out) = std::move(*v);
        } else {
            bad = std::move(v.error());
        }
    };
    (one(std::integral_constant<std::size_t, I>{}), ...);
    if (bad) return std::unexpected(std::move(*bad));
    return out;
}

// Columns first, first+1, ... read strictly (Statement::get) as T...; the first column that
// does not decode is the error.
//   auto c = read_columns<std::string, std::optional<std::string>>(row);
//   if (!c) return std::unexpected(c.error());
//   auto& [id, title] = *c;
template <class... T>
Result<std::tuple<T...>> read_columns(const Statement& row, int first = 0) {
    return read_columns_at<T...>(row, first, std::index_sequence_for<T...>{});
}

enum class OnStepError { Fail, EndList };

// Every row mapped by `row` (returning Result<T>); a row it cannot map goes to `on_bad(row,
// error)` and is left out. A failure while stepping is the read's error (Fail) or ends the list
// with the rows read so far (EndList). A failure to prepare is always the error.
template <class F, class OnBad>
auto read_rows(Database& db, std::string_view sql, Params params, F&& row, OnBad&& on_bad, OnStepError on_step)
    -> Result<std::vector<RowValue<F>>> {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(params);
    std::vector<RowValue<F>> out;
    while (true) {
        auto more = st->step();
        if (!more) {
            if (on_step == OnStepError::EndList) break;
            return std::unexpected(more.error());
        }
        if (!*more) break;
        auto v = row(std::as_const(*st));
        if (v) {
            out.push_back(std::move(*v));
        } else {
            on_bad(std::as_const(*st), v.error());
        }
    }
    return out;
}

// Undecodable rows skipped silently; a stepping failure ends the list.
template <class F>
auto read_rows_lenient(Database& db, std::string_view sql, Params params, F&& row)
    -> Result<std::vector<RowValue<F>>> {
    return read_rows(db, sql, params, std::forward<F>(row), [](const Statement&, const Error&) {},
                     OnStepError::EndList);
}

// Undecodable rows skipped silently; a stepping failure is the read's error.
template <class F>
auto read_rows_skipping(Database& db, std::string_view sql, Params params, F&& row)
    -> Result<std::vector<RowValue<F>>> {
    return read_rows(db, sql, params, std::forward<F>(row), [](const Statement&, const Error&) {},
                     OnStepError::Fail);
}

}  // namespace qv::db::detail

// Prepared statements of a Database: bound parameters in, typed columns out.
//
//   auto st = db.prepare("SELECT id, title FROM sessions WHERE local_scope = ?1");
//   if (!st) return std::unexpected(st.error());
//   st->bind_all({scope});
//   while (true) {
//       auto row = st->step();
//       if (!row) return std::unexpected(row.error());
//       if (!*row) break;
//       auto title = st->get<std::optional<std::string>>(1);   // strict: TEXT or NULL
//   }
//
// Values from outside always go in as parameters; SQL text is never assembled from them.
// A Statement holds its Database's lock from prepare to destruction, so the statements of one
// operation run without another thread's statements in between. Dropping it keeps the prepared
// statement in the handle for the next prepare of the same text. Thread rule: a Statement
// belongs to the thread that prepared it.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/error.h"

struct sqlite3_stmt;

namespace qv::db {

// Bytes bound as a BLOB (a plain string binds as TEXT). The layout of array columns is
// core/le_array.h's.
struct BlobRef {
    std::string_view bytes;
};
inline BlobRef as_blob(std::string_view bytes) { return BlobRef{bytes}; }

// A BLOB read back; `get<Blob>` accepts only the BLOB storage class.
struct Blob {
    std::string bytes;
    bool operator==(const Blob&) const = default;
};

// One bound parameter. Borrows text and bytes (the referenced data must outlive the bind call;
// a temporary in the same full expression does), except a moved-in std::string, which it owns.
class Param {
public:
    Param(std::nullptr_t) {}
    Param(std::nullopt_t) {}
    template <std::integral T>
    Param(T v) : value_(static_cast<std::int64_t>(v)) {}
    template <std::floating_point T>
    Param(T v) : value_(static_cast<double>(v)) {}
    Param(const char* s) : value_(std::string_view(s)) {}
    Param(std::string_view s) : value_(s) {}
    Param(const std::string& s) : value_(std::string_view(s)) {}
    Param(std::string&& s) : value_(std::move(s)) {}
    Param(BlobRef b) : value_(b) {}
    template <class T>
    Param(const std::optional<T>& v) {
        if (v) *this = Param(*v);
    }

    using Value = std::variant<std::monostate, std::int64_t, double, std::string_view, BlobRef, std::string>;
    const Value& value() const { return value_; }

private:
    Value value_;
};
using Params = std::initializer_list<Param>;

// The storage class of a column value.
enum class ColumnType { Integer, Real, Text, Blob, Null };

// SQLite result codes that callers test for. `Error::code()` holds the extended code; its low
// byte is the primary one.
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteIoErr = 10;
inline constexpr int kSqliteConstraint = 19;
inline constexpr int kSqliteMismatch = 20;
inline int primary_code(const Error& e) { return e.code() & 0xff; }

namespace detail {
struct DbCore;
struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using Inner = T;
};
}  // namespace detail

class Statement {
public:
    Statement(Statement&&) noexcept = default;
    // Not assignable: the old statement must be finalised before its lock is let go.
    Statement& operator=(Statement&&) = delete;
    ~Statement();

    // Binds ?index (1-based). A bind error is kept and returned by the next step().
    Statement& bind(int index, const Param& p);
    // Binds ?1, ?2, ... in order.
    Statement& bind_all(Params params);
    // Clears the bindings' errors and rewinds for another run with new bindings.
    void reset();

    // true: a row is ready; false: done. Errors carry the engine's message and code.
    Result<bool> step();
    // Steps to the end; the number of rows changed by the statement.
    Result<int> run();

    int column_count() const;
    std::string column_name(int col) const;
    ColumnType column_type(int col) const;
    bool is_null(int col) const { return column_type(col) == ColumnType::Null; }

    // Lenient reads with SQLite's own conversions (NULL gives 0, 0.0 or "").
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;
    // The same text without a copy: valid until the row is stepped past or the statement ends.
    std::string_view text_view(int col) const;
    std::string blob(int col) const;

    // Strict reads: std::int64_t, int, std::int32_t (range checked) and bool want INTEGER;
    // double takes REAL or INTEGER; std::string wants TEXT; Blob wants BLOB. NULL is an error
    // unless T is std::optional<...>, which gives nullopt.
    template <class T>
    Result<T> get(int col) const {
        if constexpr (detail::IsOptional<T>::value) {
            if (is_null(col)) return T{};
            auto v = get<typename detail::IsOptional<T>::Inner>(col);
            if (!v) return std::unexpected(v.error());
            return T{std::move(*v)};
        } else if constexpr (std::is_same_v<T, bool>) {
            if (auto bad = expect(col, ColumnType::Integer, "INTEGER")) return std::unexpected(*bad);
            return int64(col) != 0;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            if (auto bad = expect(col, ColumnType::Integer, "INTEGER")) return std::unexpected(*bad);
            return int64(col);
        } else if constexpr (std::is_integral_v<T>) {
            if (auto bad = expect(col, ColumnType::Integer, "INTEGER")) return std::unexpected(*bad);
            auto v = int64(col);
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
                return std::unexpected(out_of_range(col, v));
            return static_cast<T>(v);
        } else if constexpr (std::is_same_v<T, double>) {
            if (column_type(col) == ColumnType::Integer) return static_cast<double>(int64(col));
            if (auto bad = expect(col, ColumnType::Real, "REAL")) return std::unexpected(*bad);
            return real(col);
        } else if constexpr (std::is_same_v<T, std::string>) {
            if (auto bad = expect(col, ColumnType::Text, "TEXT")) return std::unexpected(*bad);
            return text(col);
        } else {
            static_assert(std::is_same_v<T, Blob>, "unsupported column type");
            if (auto bad = expect(col, ColumnType::Blob, "BLOB")) return std::unexpected(*bad);
            return Blob{blob(col)};
        }
    }

private:
    friend class Database;
    Statement(detail::DbCore* core, std::unique_lock<std::recursive_mutex> lock, sqlite3_stmt* stmt, std::string sql);
    std::optional<Error> expect(int col, ColumnType want, const char* want_name) const;
    Error out_of_range(int col, std::int64_t v) const;

    detail::DbCore* core_;
    std::unique_lock<std::recursive_mutex> lock_;
    std::unique_ptr<sqlite3_stmt, detail::StmtDeleter> stmt_;
    std::string sql_;   // the text it was prepared for: its key in the handle's statement cache
    std::optional<Error> bind_error_;
    bool started_ = false;
};

}  // namespace qv::db

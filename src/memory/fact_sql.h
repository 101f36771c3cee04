// Pieces shared by the fact store's files and the knowledge domains: lenient column reads, the
// RawFact reader, the one archiving statement and the strict time form. Included only by
// src/memory/*.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "db/database.h"
#include "memory/fact_store.h"

namespace qv::memory::detail {

// Column reads that give nullopt instead of an error: a row the caller cannot use is skipped
// (or the field takes its default), never the whole read.
inline std::optional<std::string> text_col(const db::Statement& r, int col) {
    if (r.column_type(col) != db::ColumnType::Text) return std::nullopt;
    return r.text(col);
}
inline std::optional<double> number_col(const db::Statement& r, int col) {
    const auto t = r.column_type(col);
    if (t == db::ColumnType::Integer) return static_cast<double>(r.int64(col));
    if (t == db::ColumnType::Real) return r.real(col);
    return std::nullopt;
}
inline std::optional<bool> bool_col(const db::Statement& r, int col) {
    if (r.column_type(col) != db::ColumnType::Integer) return std::nullopt;
    return r.int64(col) != 0;
}

// The RawFact columns, in the order read_raw_fact expects.
inline constexpr std::string_view kRawFactColumns =
    "id, entity, attribute, value, source, confidence, locked, last_accessed, access_count, created_at, importance, "
    "source_type, mentioned_in_sessions, last_confirmed_at";

// Columns 0 to 3 of every fact read: id, entity, attribute, value; none when one is not text.
struct FactHead {
    std::string id, entity, attribute, value;
};
std::optional<FactHead> read_fact_head(const db::Statement& r);

std::optional<RawFact> read_raw_fact(const db::Statement& r);

// Every row of `sql` that `read` (returning std::optional<T>) accepts; a failure to prepare,
// bind or step is the error.
template <class T, class F>
Result<std::vector<T>> read_kept_rows(db::Database& db, std::string_view sql, db::Params params, F&& read) {
    auto st = db.prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(params);
    std::vector<T> out;
    while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        if (std::optional<T> v = read(std::as_const(*st))) out.push_back(std::move(*v));
    }
    return out;
}

inline Result<std::vector<RawFact>> read_raw_facts(db::Database& db, std::string_view sql, db::Params params) {
    return read_kept_rows<RawFact>(db, sql, params, read_raw_fact);
}

// The number of facts stored under the entity (exact name).
inline Result<std::int64_t> count_entity_facts(db::Database& db, std::string_view entity) {
    auto n = db.query_one("SELECT COUNT(*) FROM facts WHERE entity = ?1", {entity},
                          [](const db::Statement& r) { return r.get<std::int64_t>(0); });
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
}

// A LIKE pattern (with ESCAPE '\') that finds `text` anywhere, its '%' and '_' as themselves.
std::string like_anywhere(std::string_view text);

// Copies the fact's row into facts_archive as it is now; `superseded_by` is the replacing
// fact's id, or none when the value leaves (decay, cap, merge clash). An id without a row
// copies nothing.
Status archive_fact(db::Database& db, std::string_view id, std::optional<std::string_view> superseded_by);

// Times written by this store and by datetime('now'): exactly "YYYY-MM-DD HH:MM:SS", UTC.
// Other spellings (a 'T', fractions, offsets) do not count as readable here.
std::optional<SystemTime> parse_fact_time(std::string_view text);

}  // namespace qv::memory::detail

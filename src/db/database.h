// The handle of the one SQLite store, `listener.db`, in the app data folder.
//
//   auto db = db::Database::open(app_dir);          // builds or upgrades the schema
//   if (!db) return std::unexpected(db.error().context("open database"));
//   auto n = db->execute("UPDATE sessions SET title = ?1 WHERE id = ?2", {title, id});
//   auto titles = db->query("SELECT title FROM sessions", {},
//                           [](const db::Statement& row) { return row.text(0); });
//   auto done = db->transaction([&]() -> Status { ...several statements...; return {}; });
//
// Ownership and threads: a Database owns one connection, opened without SQLite's own mutex;
// a re-entrant lock guards it instead. Every operation (each call here, a live Statement, a
// Transaction, the guard of lock()) holds that lock for its whole duration, and may call other
// operations of the same handle on the same thread. Other threads wait without a time-out.
// There is no pool: every worker thread opens its own Database on the same folder, and rows
// pass between handles only through the file, where SQLite's file locks arbitrate (one writer
// at a time, a 5000 ms busy wait, then the statement fails with ErrorKind::Busy).
//
// Errors carry the engine's message unchanged and its extended result code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "db/statement.h"

namespace qv::db {

inline constexpr std::string_view kDatabaseFileName = "listener.db";
inline constexpr int kBusyTimeoutMs = 5000;

// A failure planted for tests (SQLite's fault loop): the matching statement fails once, at its
// first step, with `code` and `message`, as if the engine had reported them. Statements of
// batches and of transaction control (BEGIN, COMMIT, SAVEPOINT) count; rollbacks never fail.
struct Fault {
    std::string sql_contains;   // empty matches every statement
    int skip = 0;               // matching statements that still succeed before the failure
    int code = kSqliteIoErr;
    std::string message = "disk I/O error";
};

// The error of a single-row read that finds no row, in the words callers pass to the page
// unchanged: "Query returned no rows".
inline Error query_returned_no_rows() { return Error("Query returned no rows", ErrorKind::NotFound); }

class Transaction;
struct TokenFeatureRecord;
struct EncodedTokenFeatures;
struct TokenFeatureRow;
struct TokenFeatures;
struct MultimodalTokenRow;
struct SegmentSignalMeans;
struct SegmentTextFeatures;

// How an outermost transaction takes the file: Deferred waits for its first write; Immediate
// takes the write lock at BEGIN (waiting out the busy timeout). Use Immediate when the work
// reads before it writes: a deferred read cannot become a write once another handle has
// committed in between, and fails at once with SQLITE_BUSY instead of waiting. Nested calls
// are savepoints of the outer transaction whatever the mode.
enum class TxMode { Deferred, Immediate };

namespace detail {
template <class R>
struct ResultValue {
    using type = R;
};
// Row mappers return either T or Result<T>.
template <class T>
struct ResultValue<Result<T>> {
    using type = T;
};
template <class F>
using RowValue = typename ResultValue<std::invoke_result_t<F&, const Statement&>>::type;
}  // namespace detail

class Database {
public:
    using Lock = std::unique_lock<std::recursive_mutex>;

    // Opens (creating when missing) `listener.db` directly in `dir`, which must exist, and
    // brings the schema up to date. Fails with the engine's error; the connection is closed.
    static Result<Database> open(const std::filesystem::path& dir);

    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    ~Database();

    const std::filesystem::path& path() const;

    // Holds the handle's lock until the guard is dropped, so several calls run as one
    // operation. conn_for_embeddings() is the same guard for code that keeps SQL of its own.
    [[nodiscard]] Lock lock();
    [[nodiscard]] Lock conn_for_embeddings() { return lock(); }

    Result<Statement> prepare(std::string_view sql);
    // One statement with bound parameters; returns the number of rows it changed.
    Result<int> execute(std::string_view sql, Params params = {});
    // Several statements in one text, run in order; for fixed SQL only (no parameters).
    Status execute_batch(std::string_view sql);

    // Every row mapped by `row` (a function of `const Statement&` returning T or Result<T>);
    // the first mapping error ends the read.
    template <class F>
    auto query(std::string_view sql, Params params, F&& row) -> Result<std::vector<detail::RowValue<F>>>;
    // The first row mapped by `row`, or nullopt when there is none.
    template <class F>
    auto query_one(std::string_view sql, Params params, F&& row) -> Result<std::optional<detail::RowValue<F>>>;

    std::int64_t last_insert_rowid();

    // All-or-nothing work: BEGIN (see TxMode) ... COMMIT, rolled back when `fn` returns an error
    // or throws. Nested calls on the same thread become savepoints of the outer transaction.
    // `fn` returns Status or Result<T>.
    template <class F>
    auto transaction(F&& fn, TxMode mode = TxMode::Deferred) -> std::invoke_result_t<F&>;
    // The same as an object: commit() ends it, destruction without commit rolls it back.
    Result<Transaction> begin_transaction(TxMode mode = TxMode::Deferred);

    // --- local scope (every scoped row belongs to "local_legacy" or "account:<sha256 hex>") ---

    // Last step of every open: scope columns, the folder table, the scope indexes.
    Status ensure_local_scope_schema();
    // The stored active scope; nullopt when missing or blank. Read errors are returned.
    Result<std::optional<std::string>> active_local_scope();
    // The active scope, or "local_legacy" when none is stored. A read error is returned
    // rather than mapped to "local_legacy": a signed-in account's rows must never be written
    // to, or shown from, the legacy scope because of a failed read.
    Result<std::string> current_local_scope();
    // Normalises and checks the address, stores the scope and the address together; returns
    // the new scope.
    Result<std::string> set_active_local_account(std::string_view email);
    Status clear_active_local_account();

    // --- token feature matrix (records and encodings: db/token_features.h) ---

    // Writes one token's row, replacing a row with the same (session, row, token) as a whole.
    // The first form encodes before taking the lock; the lock is held for the INSERT alone.
    Status add_token_features(const TokenFeatureRecord& record);
    Status add_token_features(const EncodedTokenFeatures& encoded);
    // Tokens whose midpoint (t_start + t_end) / 2 lies in [t0, t1], by t_start then
    // token_index. The readers check no local scope: callers pass session ids they hold.
    Result<std::vector<TokenFeatureRow>> get_token_features_for_time_range(std::string_view session_id, double t0,
                                                                           double t1);
    // Every token of the session, by t_start then token_index.
    Result<std::vector<TokenFeatures>> get_boundary_signal_tokens(std::string_view session_id);
    // Every token of the session, by segment_seq then token_index.
    Result<std::vector<MultimodalTokenRow>> get_multimodal_token_features(std::string_view session_id);
    // (t_start, token_text) of every token, by t_start only.
    Result<std::vector<std::pair<double, std::string>>> get_session_token_starts_and_text(
        std::string_view session_id);
    // (t_start, t_end) of one transcript row's tokens, by token_index.
    Result<std::vector<std::pair<double, double>>> get_segment_token_times(std::string_view session_id,
                                                                           std::int32_t segment_seq);
    // Voice means of one transcript row's tokens; all absent when it has none.
    Result<SegmentSignalMeans> get_segment_signal_means(std::string_view session_id, std::int32_t segment_seq);
    // Store the text features on every `segments` row with that session and sequence number /
    // on the row with that id. Matching no row is not an error.
    Status update_segment_text_features(std::string_view session_id, std::int32_t sequence_number,
                                        const SegmentTextFeatures& features);
    Status update_segment_text_features_by_id(std::int64_t id, const SegmentTextFeatures& features);

    // Test seam; see Fault. A planted fault stays until it fires or is cleared.
    void inject_fault(Fault fault);
    void clear_fault();
    bool fault_pending();

private:
    friend class Transaction;
    explicit Database(std::unique_ptr<detail::DbCore> core);
    template <class F>
    auto collect(std::string_view sql, Params params, std::size_t max_rows, F& row)
        -> Result<std::vector<detail::RowValue<F>>>;
    Status end_transaction(bool commit);

    std::unique_ptr<detail::DbCore> core_;
};

// An open transaction (or savepoint, when nested). Rolls back on destruction unless
// committed. Holds the handle's lock for its lifetime.
class Transaction {
public:
    Transaction(Transaction&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), lock_(std::move(other.lock_)) {}
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    friend class Database;
    Transaction(Database* db, Database::Lock lock) : db_(db), lock_(std::move(lock)) {}
    Database* db_;
    Database::Lock lock_;
};

template <class F>
auto Database::collect(std::string_view sql, Params params, std::size_t max_rows, F& row)
    -> Result<std::vector<detail::RowValue<F>>> {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(params);
    std::vector<detail::RowValue<F>> out;
    while (out.size() < max_rows) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        Result<detail::RowValue<F>> v = row(std::as_const(*st));
        if (!v) return std::unexpected(v.error());
        out.push_back(std::move(*v));
    }
    return out;
}

template <class F>
auto Database::query(std::string_view sql, Params params, F&& row) -> Result<std::vector<detail::RowValue<F>>> {
    return collect(sql, params, std::numeric_limits<std::size_t>::max(), row);
}

template <class F>
auto Database::query_one(std::string_view sql, Params params, F&& row)
    -> Result<std::optional<detail::RowValue<F>>> {
    auto rows = collect(sql, params, 1, row);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return std::optional<detail::RowValue<F>>{};
    return std::optional<detail::RowValue<F>>(std::move(rows->front()));
}

template <class F>
auto Database::transaction(F&& fn, TxMode mode) -> std::invoke_result_t<F&> {
    auto tx = begin_transaction(mode);
    if (!tx) return std::unexpected(tx.error());
    auto result = fn();
    if (!result) return result;   // the Transaction rolls back as it goes
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    return result;
}

}  // namespace qv::db

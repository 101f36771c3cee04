/*
 * Writes a transcript row's tokens by deleting the old list and inserting the new one, and reads
 * them back in index order. Both public replace calls are thin adapters: they give tokens_replace
 * a binder for parameters 4 to 8, while it owns the transaction, the numbering and the remaining
 * parameters. The binders take end times from tokens_corrected_end, which looks one item ahead, so
 * list order decides stored times as well as indexes.
 */
#include "db/tokens.h"

#include <algorithm>

#include "core/time.h"
#include "db/database.h"
#include "db/row_reads.h"

namespace qv::db {

namespace {

// A token's stored end: its own when after its start, else where the next one starts.
template <class T, class Start, class End>
double tokens_corrected_end(std::span<const T> list, std::size_t i, Start start, End end) {
    double s = start(list[i]);
    double e = end(list[i]);
    if (e > s) return e;   // false for NaN on either side too
    // With starts 1.0 and 1.4, a first token ending at 1.0 is stored ending at 1.4; a last token
    // at 1.4 ending at 1.4 keeps zero length.
    return i + 1 < list.size() ? start(list[i + 1]) : s;
}

// Deletes the row's tokens and inserts `list` in order; `bind(st, i)` binds ?4..?8 of item i.
template <class T, class Bind>
Status tokens_replace(Database& db, std::string_view session_id, std::int64_t segment_id, std::span<const T> list,
                      Bind&& bind) {
    const std::int64_t created_at = std::max<std::int64_t>(0, epoch_seconds_now());
    return db.transaction([&]() -> Status {
        auto gone = db.execute("DELETE FROM segment_tokens WHERE session_id = ?1 AND segment_id = ?2",
                               {session_id, segment_id});
        if (!gone) return std::unexpected(gone.error());
        // An empty list stops after the delete and still succeeds, which clears the row's tokens.
        if (list.empty()) return {};
        auto st = db.prepare(
            "INSERT INTO segment_tokens (session_id, segment_id, token_index, t_start, t_end, token_text, token_prob, "
            "source, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        if (!st) return std::unexpected(st.error());
        for (std::size_t i = 0; i < list.size(); ++i) {
            // SQLite refuses new bindings on a statement that has run until it is reset, so this
            // comes before the binds of every round.
            st->reset();
            st->bind(1, session_id).bind(2, segment_id).bind(3, static_cast<std::int64_t>(i)).bind(9, created_at);
            bind(*st, i);
            if (auto r = st->run(); !r) return std::unexpected(r.error());
        }
        return {};
    });
}

}  // namespace

Result<std::vector<SegmentTokenRow>> get_segment_tokens(Database& db, std::string_view session_id,
                                                        std::int64_t segment_id) {
    return db.query(
        "SELECT token_index, t_start, t_end, token_text, token_prob, source FROM segment_tokens "
        "WHERE session_id = ?1 AND segment_id = ?2 ORDER BY token_index",
        {session_id, segment_id}, [](const Statement& row) -> Result<SegmentTokenRow> {
            auto c = detail::read_columns<std::int32_t, double, double, std::string, std::optional<double>,
                                          std::optional<std::string>>(row);
            if (!c) return std::unexpected(c.error());
            auto& [index, start, end, text, prob, source] = *c;
            // Since NULL becomes 1.0 here, rows read and then passed to replace_segment_token_rows
            // are stored with 1.0, not NULL.
            return SegmentTokenRow{index, start, end, std::move(text), prob.value_or(1.0), std::move(source)};
        });
}

Status replace_segment_tokens(Database& db, std::string_view session_id, std::int64_t segment_id,
                              std::span<const DecodedToken> tokens, std::string_view source) {
    auto start = [](const DecodedToken& t) { return t.start; };
    auto end = [](const DecodedToken& t) { return t.end; };
    return tokens_replace(db, session_id, segment_id, tokens, [&](Statement& st, std::size_t i) {
        const DecodedToken& t = tokens[i];
        // The float probability is widened, not rounded: 0.9f is stored as about 0.89999998.
        st.bind(4, t.start)
            .bind(5, tokens_corrected_end(tokens, i, start, end))
            .bind(6, t.text)
            .bind(7, static_cast<double>(t.prob))
            .bind(8, source);
    });
}

Status replace_segment_token_rows(Database& db, std::string_view session_id, std::int64_t segment_id,
                                  std::span<const SegmentTokenRow> rows) {
    auto start = [](const SegmentTokenRow& t) { return t.t_start; };
    auto end = [](const SegmentTokenRow& t) { return t.t_end; };
    return tokens_replace(db, session_id, segment_id, rows, [&](Statement& st, std::size_t i) {
        const SegmentTokenRow& t = rows[i];
        // Ends are corrected afresh for the new neighbours: a row read as 2.0 to 2.0 that now
        // precedes one starting at 2.5 is stored as 2.0 to 2.5.
        st.bind(4, t.t_start)
            .bind(5, tokens_corrected_end(rows, i, start, end))
            .bind(6, t.token_text)
            .bind(7, t.token_prob)
            .bind(8, t.source);
    });
}

}  // namespace qv::db

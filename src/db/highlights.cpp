/*
 * Stores and reads three kinds of rows tied to a session: highlights, insights and action items.
 * Nothing is cached here; each call goes to the database it is given and reports failure through
 * its result. Readers decode columns by position, so a SELECT list, the type list of
 * `read_columns` and the names bound from it must change together. Where the scope is checked, the
 * SQL itself tests the session's `local_scope`, so another account's session behaves like one that
 * does not exist.
 */
#include "db/highlights.h"

#include "db/database.h"
#include "db/json_values.h"
#include "db/row_reads.h"
#include "db/scoped.h"

namespace qv::db {

void to_json(nlohmann::ordered_json& j, const LocalActionItemRow& a) {
    // Drops whatever `j` held before; the assignments below then fix the key order, since
    // ordered_json keeps keys as inserted.
    j = nlohmann::ordered_json::object();
    j["id"] = a.id;
    j["session_id"] = a.session_id;
    j["action_summary"] = a.action_summary;
    j["evidence_quote"] = detail::json_or_null<nlohmann::ordered_json>(a.evidence_quote);
    j["confidence"] = a.confidence;
    j["status"] = a.status;
}

// The caller's six values fill ?1 to ?6 and the active scope is ?7, so a new column's value must
// move the scope's number along.
Status insert_highlight(Database& db, std::string_view id, std::string_view session_id, std::string_view type,
                        std::string_view text, std::int64_t segment_start, std::int64_t segment_end) {
    // The insert selects its values only when the session is in scope.
    auto n = detail::execute_in_scope(db,
                                      "INSERT INTO highlights (id, session_id, type, text, segment_start, segment_end) "
                                      "SELECT ?1, ?2, ?3, ?4, ?5, ?6 "
                                      "WHERE EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?2 AND s.local_scope = ?7)",
                                      id, session_id, type, text, segment_start, segment_end);
    if (!n) return std::unexpected(n.error());
    // Zero rows can only mean that the EXISTS test failed, because a repeated id arrives as an
    // error above.
    if (*n == 0) return std::unexpected(detail::session_not_found(session_id));
    return {};
}

// The session id is used twice, to pick the highlights and to test the session's scope. A session
// that fails the test gives an empty list, not an error, unlike the insert.
Result<std::vector<HighlightRow>> get_highlights(Database& db, std::string_view session_id) {
    return detail::with_active_scope(db, [&](const std::string& scope) {
        return db.query(
            "SELECT id, type, text, segment_start, segment_end, created_at FROM highlights WHERE session_id = ?1 "
            "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?1 AND s.local_scope = ?2) ORDER BY created_at ASC",
            {session_id, scope}, [](const Statement& row) -> Result<HighlightRow> {
                auto c = detail::read_columns<std::string, std::string, std::string, std::int64_t, std::int64_t,
                                              std::string>(row);
                if (!c) return std::unexpected(c.error());
                // These names refer into the tuple in `c`, so the moves below take its strings
                // without copying them.
                auto& [id, type, text, start, end, created] = *c;
                return HighlightRow{std::move(id), std::move(type), std::move(text), start, end, std::move(created)};
            });
    });
}

// REPLACE deletes the old row and inserts a new one with a new rowid, which also moves it in
// `get_insights`: save A, B and then A again within one second, and the list reads B, A.
Status insert_insight(Database& db, std::string_view id, std::string_view session_id, std::string_view type,
                      std::string_view content) {
    return detail::execute_status(
        db, "INSERT OR REPLACE INTO local_insights (id, session_id, type, content) VALUES (?1, ?2, ?3, ?4)",
        {id, session_id, type, content});
}

Result<std::vector<InsightRow>> get_insights(Database& db, std::string_view session_id) {
    // rowid orders the rows of one run, which share their second.
    return detail::with_active_scope(db, [&](const std::string& scope) {
        return detail::read_rows_skipping(
            db,
            "SELECT i.id, i.type, i.content, i.created_at FROM local_insights i WHERE i.session_id = ?1 "
            "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?1 AND s.local_scope = ?2) "
            "ORDER BY i.created_at ASC, i.rowid ASC",
            {session_id, scope}, [](const Statement& row) -> Result<InsightRow> {
                auto c = detail::read_columns<std::string, std::string, std::string, std::string>(row);
                // An error returned here drops this one row and the read goes on; in
                // `get_highlights` the same return ends the whole call.
                if (!c) return std::unexpected(c.error());
                auto& [id, type, content, created] = *c;
                return InsightRow{std::move(id), std::move(type), std::move(content), std::move(created)};
            });
    });
}

// Needs no active scope, so the rows come back whichever account is active.
Result<std::vector<LocalActionItemRow>> local_action_items_list(Database& db, std::string_view session_id) {
    return db.query(
        "SELECT id, session_id, action_summary, evidence_quote, confidence, status FROM local_action_items "
        "WHERE session_id = ?1 ORDER BY created_at ASC",
        {session_id}, [](const Statement& row) -> Result<LocalActionItemRow> {
            auto c = detail::read_columns<std::string, std::string, std::string, std::optional<std::string>, double,
                                          std::string>(row);
            if (!c) return std::unexpected(c.error());
            auto& [id, session, summary, quote, confidence, status] = *c;
            return LocalActionItemRow{std::move(id),    std::move(session), std::move(summary),
                                      std::move(quote), confidence,         std::move(status)};
        });
}

// One statement is prepared and reused for the whole list. An empty list inserts nothing and
// succeeds.
Status local_action_items_insert_many(Database& db, const std::vector<LocalActionItemRow>& items) {
    return db.transaction([&]() -> Status {
        auto st = db.prepare(
            "INSERT INTO local_action_items (id, session_id, action_summary, evidence_quote, confidence, status) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        if (!st) return std::unexpected(st.error());
        for (const auto& a : items) {
            // SQLite refuses new bindings on a statement that has run and not been reset. A reset
            // keeps the old values, so all six are bound each time; otherwise an item without a
            // quote could take the previous item's.
            st->reset();
            st->bind_all({a.id, a.session_id, a.action_summary, a.evidence_quote, a.confidence, a.status});
            // Returning the error out of the lambda is what makes the transaction roll back the
            // items already inserted.
            if (auto r = st->run(); !r) return std::unexpected(r.error());
        }
        return {};
    });
}

// Two pending items and one dismissed give 2. A NULL status would not be counted, since comparing
// NULL with != is not true in SQL.
Result<std::int64_t> local_action_items_count_active(Database& db, std::string_view session_id) {
    return detail::query_count(
        db, "SELECT COUNT(*) FROM local_action_items WHERE session_id = ?1 AND status != 'dismissed'", {session_id});
}

}  // namespace qv::db

/*
 * Stores, lists and dismisses the cards of a session, each inside the active scope that
 * with_active_scope hands to the callback. Every statement checks the session's scope in its own
 * SQL. Adding counts similar active cards first and inserts only when none is found; dismissing
 * sets a flag that both this count and the listing filter on.
 */
#include "db/cards.h"

#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "db/database.h"
#include "db/json_row.h"
#include "db/row_reads.h"
#include "db/scoped.h"

namespace qv::db {

namespace {

using detail::JsonCol;

// Feeds both the select list and json_row, so the order in the query and in the decoder stays the
// same.
constexpr std::array<detail::JsonColumn, 9> kCardColumns = {{
    {"id", JsonCol::Text},
    {"type", JsonCol::Text},
    {"headline", JsonCol::Text},
    {"created_at", JsonCol::Text},
    {"detail", JsonCol::TextOrNull},
    {"depth", JsonCol::TextOrNull},
    {"triggered_by", JsonCol::TextOrNull},
    {"timestamp_seconds", JsonCol::NumberOrNull},
    {"segment_seq", JsonCol::IntOrNull},
}};

}  // namespace

Result<CardAdded> add_briefing_card(Database& db, const NewBriefingCard& card) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Result<CardAdded> {
        // The prefix is compared as text, not as a LIKE pattern: model-written headlines hold
        // "%" and "_", and one starting with "%" would otherwise suppress every later card.
        std::string_view prefix = take_utf8_chars(card.headline, kCardDuplicatePrefixChars);
        // The new headline's length sets how much is compared. A new "Budget" is dropped beside an
        // active "budget risk", but a new "Budget risk" is stored beside "Budget". The length is
        // passed in characters because substr counts characters in text, not bytes.
        auto duplicates =
            detail::query_count(db,
                                "SELECT COUNT(*) FROM briefing_cards WHERE session_id = ?1 AND dismissed = 0 "
                                "AND substr(headline, 1, ?3) = ?2 COLLATE NOCASE "
                                "AND EXISTS (SELECT 1 FROM sessions WHERE id = ?1 AND local_scope = ?4)",
                                {card.session_id, prefix, static_cast<std::int64_t>(utf8_length(prefix)), scope});
        // A failed count only risks a duplicate card; the card itself is kept.
        if (duplicates && *duplicates > 0) return CardAdded::Duplicate;
        // Selecting the values under WHERE EXISTS ties the scope check to the insert: a session
        // outside the scope yields no row.
        auto stored = db.execute(
            "INSERT INTO briefing_cards (id, session_id, type, headline, detail, depth, triggered_by, "
            "timestamp_seconds, segment_seq) "
            "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9 "
            "WHERE EXISTS (SELECT 1 FROM sessions WHERE id = ?2 AND local_scope = ?10)",
            {card.id, card.session_id, card.type, card.headline, card.detail, card.depth, card.triggered_by,
             card.timestamp_seconds, card.segment_seq, scope});
        if (!stored) return std::unexpected(stored.error());
        // Zero inserted rows therefore means the session was not found.
        if (*stored == 0) return std::unexpected(detail::session_not_found(card.session_id));
        return CardAdded::Stored;
    });
}

Result<std::vector<nlohmann::json>> get_active_cards(Database& db, std::string_view session_id) {
    // rowid orders cards created within the same second.
    static const std::string sql = fmt::format(
        "SELECT {} FROM briefing_cards c WHERE c.session_id = ?1 AND c.dismissed = 0 "
        "AND EXISTS (SELECT 1 FROM sessions s WHERE s.id = ?1 AND s.local_scope = ?2) "
        "ORDER BY c.created_at DESC, c.rowid DESC",
        detail::json_select_list(kCardColumns, "c."));
    return detail::with_active_scope(db, [&](const std::string& scope) {
        return detail::read_rows_skipping(db, sql, {session_id, scope},
                                          [](const Statement& row) { return detail::json_row(row, kCardColumns); });
    });
}

Status dismiss_card(Database& db, std::string_view card_id) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Status {
        // The row stays in the table.
        return detail::execute_status(db,
                                      "UPDATE briefing_cards SET dismissed = 1 WHERE id = ?1 "
                                      "AND session_id IN (SELECT id FROM sessions WHERE local_scope = ?2)",
                                      {card_id, scope});
    });
}

}  // namespace qv::db

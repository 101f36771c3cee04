/*
 * Writes knowledge items and reads them back newest first, as full JSON objects for a text search
 * or as short summaries. Both reads skip a row they cannot decode, so a result may hold fewer rows
 * than its LIMIT. No session scope is tested.
 */
#include "db/knowledge.h"

#include <array>

#include <fmt/format.h>

#include "core/text.h"
#include "db/database.h"
#include "db/json_row.h"
#include "db/row_reads.h"

namespace qv::db {

namespace {

using detail::JsonCol;

// Serves as SELECT list and reader at once, so an entry added here appears in both. The array size
// must be raised with it.
constexpr std::array<detail::JsonColumn, 10> kKnowledgeColumns = {{
    {"id", JsonCol::Text},
    {"type", JsonCol::Text},
    {"content", JsonCol::Text},
    {"created_at", JsonCol::Text},
    {"session_id", JsonCol::TextOrNull},
    {"entity", JsonCol::TextOrNull},
    {"people", JsonCol::TextOrNull},
    {"source_quote", JsonCol::TextOrNull},
    {"contradicts", JsonCol::TextOrNull},
    {"confidence", JsonCol::Number},
}};

}  // namespace

Status add_knowledge(Database& db, const NewKnowledge& item) {
    return detail::execute_status(
        db,
        "INSERT OR REPLACE INTO knowledge (id, session_id, type, content, entity, people, "
        "source_quote) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {item.id, item.session_id, item.type, item.content, item.entity, item.people, item.source_quote});
}

// The SQL is built once, on the first call. Only the pattern changes: "5%" is searched as "%5\%%",
// where the outer signs match any text and the escaped one matches itself.
Result<std::vector<nlohmann::json>> get_knowledge_for_entity(Database& db, std::string_view text) {
    // rowid orders items replaced or added within the same second.
    static const std::string sql = fmt::format(
        "SELECT {} FROM knowledge WHERE entity LIKE ?1 ESCAPE '\\' OR content LIKE ?1 ESCAPE '\\' "
        "ORDER BY created_at DESC, rowid DESC LIMIT 20",
        detail::json_select_list(kKnowledgeColumns));
    return detail::read_rows_skipping(db, sql, {fmt::format("%{}%", escape_like(text))},
                                      [](const Statement& row) { return detail::json_row(row, kKnowledgeColumns); });
}

// A limit of 0 gives no items; SQLite takes a negative one as no limit.
Result<std::vector<KnowledgeSummary>> get_all_knowledge_summary(Database& db, std::int64_t limit) {
    return detail::read_rows_skipping(
        db, "SELECT type, content, entity FROM knowledge ORDER BY created_at DESC, rowid DESC LIMIT ?1", {limit},
        [](const Statement& row) -> Result<KnowledgeSummary> {
            auto c = detail::read_columns<std::string, std::string>(row);
            if (!c) return std::unexpected(c.error());
            // Read apart from the two required columns, so that an unreadable entity becomes an
            // empty string and does not cost the whole row.
            auto entity = row.get<std::optional<std::string>>(2);
            return KnowledgeSummary{std::move(std::get<0>(*c)), std::move(std::get<1>(*c)),
                                    entity ? entity->value_or("") : std::string()};
        });
}

}  // namespace qv::db

#include "db/preps.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/log_failure.h"
#include "core/number.h"
#include "core/unicode.h"
#include "db/database.h"
#include "db/json_row.h"
#include "db/row_reads.h"
#include "db/scoped.h"
#include "db/sessions.h"

namespace qv::db {

namespace {

using detail::JsonCol;
using detail::JsonColumn;

constexpr std::array<JsonColumn, 25> kPrepColumns = {{
    {"id", JsonCol::Text},
    {"session_id", JsonCol::TextOrNull},
    {"title", JsonCol::Text},
    {"people", JsonCol::TextOrNull},
    {"topics", JsonCol::TextOrNull},
    {"goal", JsonCol::TextOrNull},
    {"prep_chat", JsonCol::TextOrNull},
    {"uploaded_docs", JsonCol::TextOrNull},
    {"talking_points", JsonCol::TextOrNull},
    {"context_cache", JsonCol::TextOrNull},
    {"status", JsonCol::Text},
    {"last_extraction_result", JsonCol::TextOrNull},
    {"generated_notes", JsonCol::TextOrNull},
    {"tooltip_definitions", JsonCol::TextOrNull},
    {"stream_id", JsonCol::TextOrNull},
    {"research_plan", JsonCol::TextOrNull},
    {"scheduled_start_at", JsonCol::TextOrNull},
    {"scheduled_end_at", JsonCol::TextOrNull},
    {"calendar_name", JsonCol::TextOrNull},
    {"meeting_location", JsonCol::TextOrNull},
    {"video_url", JsonCol::TextOrNull},
    {"attendee_count", JsonCol::IntOrZero},
    {"source_id", JsonCol::TextOrNull},
    {"source_external_id", JsonCol::TextOrNull},
    {"is_likely_meeting", JsonCol::IntAsBool},
}};

constexpr std::array<JsonColumn, 10> kPrepSummaryColumns = {{
    {"id", JsonCol::Text},
    {"title", JsonCol::Text},
    {"people", JsonCol::TextOrNull},
    {"status", JsonCol::Text},
    {"created_at", JsonCol::Text},
    {"scheduled_start_at", JsonCol::TextOrNull},
    {"scheduled_end_at", JsonCol::TextOrNull},
    {"calendar_name", JsonCol::TextOrNull},
    {"meeting_location", JsonCol::TextOrNull},
    {"attendee_count", JsonCol::IntOrZero},
}};

// The prep object as the session lookup returns it: without the two columns its callers never
// had.
const std::vector<JsonColumn>& prep_by_session_columns() {
    static const std::vector<JsonColumn> columns = [] {
        std::vector<JsonColumn> out;
        std::copy_if(kPrepColumns.begin(), kPrepColumns.end(), std::back_inserter(out),
                     [](const JsonColumn& c) { return c.name != "last_extraction_result" && c.name != "stream_id"; });
        return out;
    }();
    return columns;
}

// Every column of the prep object but id, and notes_hash.
constexpr std::array<std::string_view, 25> kPrepWritableFields = {
    "title", "people", "topics", "goal", "status", "session_id", "prep_chat", "uploaded_docs", "talking_points",
    "context_cache", "last_extraction_result", "generated_notes", "tooltip_definitions", "notes_hash", "stream_id",
    "research_plan", "scheduled_start_at", "scheduled_end_at", "calendar_name", "meeting_location", "video_url",
    "attendee_count", "source_id", "source_external_id", "is_likely_meeting",
};

// Sessions a prep lookup follows back through `continued_from`, the given one included.
constexpr int kPrepChainLookups = 10;

// The value to bind for `field`: the text as given, except the two integer columns, which take
// only what their readers can read back (a whole number; 0 or 1) and are bound as integers.
Result<Param> prep_field_value(std::string_view field, std::string_view value) {
    if (field != "attendee_count" && field != "is_likely_meeting") return Param(value);
    auto n = parse_unsigned<std::uint64_t>(value);
    bool ok = n && *n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) && value.front() != '+' &&
              (field == "attendee_count" || *n <= 1);
    if (!ok)
        return std::unexpected(
            Error(fmt::format("Invalid value for {}: {}", field, value), ErrorKind::InvalidArgument));
    return Param(static_cast<std::int64_t>(*n));
}

}  // namespace

Status create_meeting_prep(Database& db, std::string_view id, std::string_view title,
                           std::optional<std::string_view> people, std::optional<std::string_view> topics,
                           std::optional<std::string_view> goal) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Status {
        return detail::execute_status(
            db,
            "INSERT INTO meeting_prep (id, local_scope, title, people, topics, goal) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            {id, scope, title, people, topics, goal});
    });
}

std::optional<nlohmann::json> get_meeting_prep(Database& db, std::string_view prep_id) {
    static const std::string sql = fmt::format("SELECT {} FROM meeting_prep WHERE id = ?1 AND local_scope = ?2",
                                               detail::json_select_list(kPrepColumns));
    auto prep = detail::with_active_scope(db, [&](const std::string& scope) {
        return db.query_one(sql, {prep_id, scope},
                            [](const Statement& row) { return detail::json_row(row, kPrepColumns); });
    });
    if (!prep || !*prep) return std::nullopt;
    return std::move(**prep);
}

Result<std::vector<nlohmann::json>> list_meeting_preps(Database& db) {
    static const std::string sql = fmt::format(
        "SELECT {} FROM meeting_prep WHERE local_scope = ?1 "
        "ORDER BY COALESCE(scheduled_start_at, created_at) DESC LIMIT 20",
        detail::json_select_list(kPrepSummaryColumns));
    return detail::with_active_scope(db, [&](const std::string& scope) {
        return detail::read_rows_skipping(
            db, sql, {scope}, [](const Statement& row) { return detail::json_row(row, kPrepSummaryColumns); });
    });
}

std::optional<nlohmann::json> get_meeting_prep_by_session(Database& db, std::string_view session_id) {
    // rowid breaks ties between preps created within the same second.
    static const std::string sql = fmt::format(
        "SELECT {} FROM meeting_prep WHERE session_id = ?1 AND local_scope = ?2 "
        "ORDER BY created_at DESC, rowid DESC LIMIT 1",
        detail::json_select_list(prep_by_session_columns()));
    auto guard = db.lock();
    auto scope = db.current_local_scope();
    if (!scope) return std::nullopt;
    std::string current(session_id);
    for (int lookup = 0; lookup < kPrepChainLookups; ++lookup) {
        auto prep = db.query_one(sql, {current, *scope},
                                 [](const Statement& row) { return detail::json_row(row, prep_by_session_columns()); });
        if (prep && *prep) return std::move(**prep);
        if (lookup + 1 == kPrepChainLookups) break;
        auto earlier = get_continued_from(db, current);
        if (!earlier || earlier->empty()) break;
        current = std::move(*earlier);
    }
    return std::nullopt;
}

Status update_meeting_prep_field(Database& db, std::string_view prep_id, std::string_view field,
                                 std::string_view value) {
    auto known = std::find(kPrepWritableFields.begin(), kPrepWritableFields.end(), field);
    if (known == kPrepWritableFields.end())
        return std::unexpected(Error(fmt::format("Invalid field: {}", field), ErrorKind::InvalidArgument));
    auto bound = prep_field_value(field, value);
    if (!bound) return std::unexpected(bound.error());
    return detail::with_active_scope(db, [&](const std::string& scope) -> Status {
        if (field == "session_id" && !trim_unicode(value).empty()) {
            auto session = get_session_info(db, value);
            if (!session) return std::unexpected(session.error());
            if (!*session) return std::unexpected(detail::session_not_found(value));
        }
        // Only a name from the allow-list above reaches the statement text.
        return detail::execute_status(
            db, fmt::format("UPDATE meeting_prep SET {} = ?1 WHERE id = ?2 AND local_scope = ?3", *known),
            {*bound, prep_id, scope});
    });
}

Status delete_meeting_prep(Database& db, std::string_view prep_id) {
    return detail::with_active_scope(db, [&](const std::string& scope) -> Status {
        static constexpr std::array<std::pair<const char*, const char*>, 5> kDependents{{
            {"DELETE FROM briefing_cards WHERE session_id = "
             "(SELECT session_id FROM meeting_prep WHERE id = ?1 AND local_scope = ?2)",
             "[prep] Deleting the linked session's cards"},
            {"DELETE FROM prep_document_chunks WHERE document_id IN (SELECT d.id FROM prep_documents d "
             "JOIN meeting_prep p ON p.id = d.prep_id WHERE p.id = ?1 AND p.local_scope = ?2)",
             "[prep] Deleting document chunks"},
            {"DELETE FROM prep_documents WHERE prep_id = ?1 "
             "AND EXISTS (SELECT 1 FROM meeting_prep WHERE id = ?1 AND local_scope = ?2)",
             "[prep] Deleting documents"},
            {"DELETE FROM prep_evidence_cards WHERE prep_id = ?1 "
             "AND EXISTS (SELECT 1 FROM meeting_prep WHERE id = ?1 AND local_scope = ?2)",
             "[prep] Deleting evidence cards"},
            {"DELETE FROM prep_research_ledger WHERE prep_id = ?1 "
             "AND EXISTS (SELECT 1 FROM meeting_prep WHERE id = ?1 AND local_scope = ?2)",
             "[prep] Deleting the research ledger"},
        }};
        for (const auto& [sql, what] : kDependents) log_if_failed(db.execute(sql, {prep_id, scope}), what);
        return detail::execute_status(db, "DELETE FROM meeting_prep WHERE id = ?1 AND local_scope = ?2",
                                      {prep_id, scope});
    });
}

}  // namespace qv::db

#include "db/people.h"

#include <array>

#include <fmt/format.h>

#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/json_row.h"
#include "db/row_reads.h"

namespace qv::db {

namespace {

using detail::JsonCol;

constexpr std::array<detail::JsonColumn, 6> kPersonColumns = {{
    {"id", JsonCol::Text},
    {"name", JsonCol::Text},
    {"role", JsonCol::TextOrNull},
    {"organization", JsonCol::TextOrNull},
    {"notes", JsonCol::TextOrNull},
    {"meeting_count", JsonCol::Int32},
}};

const std::string& person_select() {
    static const std::string sql = fmt::format("SELECT {} FROM people", detail::json_select_list(kPersonColumns));
    return sql;
}

}  // namespace

Result<std::vector<nlohmann::json>> get_people(Database& db) {
    static const std::string sql = person_select() + " ORDER BY last_seen_session DESC";
    return detail::read_rows_skipping(db, sql, {},
                                      [](const Statement& row) { return detail::json_row(row, kPersonColumns); });
}

Status upsert_person(Database& db, std::string_view id, std::string_view name, std::optional<std::string_view> role,
                     std::optional<std::string_view> organization, std::optional<std::string_view> session_id) {
    return detail::execute_status(db, R"sql(
INSERT INTO people (id, name, role, organization, first_seen_session, last_seen_session)
VALUES (?1, ?2, ?3, ?4, ?5, ?5)
ON CONFLICT(id) DO UPDATE SET
    name = ?2,
    role = COALESCE(?3, role),
    organization = COALESCE(?4, organization),
    last_seen_session = COALESCE(?5, last_seen_session),
    meeting_count = meeting_count + 1)sql",
                                  {id, name, role, organization, session_id});
}

Status set_person_details(Database& db, std::string_view id, std::optional<std::string_view> role,
                          std::optional<std::string_view> organization) {
    return detail::execute_status(
        db, "UPDATE people SET role = COALESCE(?2, role), organization = COALESCE(?3, organization) WHERE id = ?1",
        {id, role, organization});
}

Result<std::optional<std::string>> find_person_id_by_name(Database& db, std::string_view trimmed_name) {
    // SQLite's LOWER folds A-Z only: names differing in the case of other letters stay apart.
    return db.query_one("SELECT id FROM people WHERE LOWER(name) = LOWER(?1) LIMIT 1", {trimmed_name},
                        [](const Statement& row) { return row.get<std::string>(0); });
}

Result<nlohmann::json> upsert_person_by_name(Database& db, std::string_view name,
                                             std::optional<std::string_view> session_id) {
    std::string_view trimmed = trim_unicode(name);
    if (trimmed.empty()) return std::unexpected(Error("person name cannot be empty", ErrorKind::InvalidArgument));
    auto guard = db.lock();
    auto found = find_person_id_by_name(db, trimmed);
    if (!found) return std::unexpected(found.error());
    std::string id;
    if (*found) {
        id = std::move(**found);
        if (session_id) {
            // The count rises only when the session differs from the last one counted.
            auto r = detail::execute_status(db, R"sql(
UPDATE people SET
    first_seen_session = COALESCE(first_seen_session, ?2),
    last_seen_session = ?2,
    meeting_count = CASE WHEN COALESCE(last_seen_session, '') = ?2 THEN meeting_count ELSE meeting_count + 1 END
WHERE id = ?1)sql",
                                            {id, *session_id});
            if (!r) return std::unexpected(r.error());
        }
    } else {
        id = new_uuid_v4();
        auto r = detail::execute_status(
            db,
            "INSERT INTO people (id, name, first_seen_session, last_seen_session, meeting_count) "
            "VALUES (?1, ?2, ?3, ?3, ?4)",
            {id, trimmed, session_id, session_id ? 1 : 0});
        if (!r) return std::unexpected(r.error());
    }
    static const std::string sql = person_select() + " WHERE id = ?1";
    auto person = db.query_one(sql, {id}, [](const Statement& row) { return detail::json_row(row, kPersonColumns); });
    if (!person) return std::unexpected(person.error());
    if (!*person) return std::unexpected(Error("upserted person not found", ErrorKind::NotFound));
    return std::move(**person);
}

}  // namespace qv::db

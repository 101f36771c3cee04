#include "memory/person_store.h"

#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/people.h"

namespace qv::memory {

Result<std::string> PersonStore::upsert_by_name(std::string_view name) {
    std::string_view trimmed = trim_unicode(name);
    if (trimmed.empty()) return std::unexpected(Error("upsert_by_name: empty name", ErrorKind::InvalidArgument));
    // The lock is not held from the lookup to the insert: two resolvers on separate handles may
    // each create the same new name, and the people list then shows both rows.
    auto found = db::find_person_id_by_name(*db_, trimmed);
    if (!found) return std::unexpected(found.error());
    if (*found) return std::move(**found);
    std::string id = new_uuid_v4();
    auto r = db_->execute("INSERT INTO people (id, name, meeting_count) VALUES (?1, ?2, 0)", {id, trimmed});
    if (!r) return std::unexpected(r.error());
    return id;
}

Status PersonStore::link_session(std::string_view person_id, std::string_view session_id) {
    auto guard = db_->lock();
    auto last = db_->query_one("SELECT last_seen_session FROM people WHERE id = ?1", {person_id},
                               [](const db::Statement& row) { return row.get<std::optional<std::string>>(0); });
    // A failed read is treated as "not counted yet": counting twice beats never counting.
    if (last && *last && **last == session_id) return {};
    auto r = db_->execute(
        "UPDATE people SET last_seen_session = ?2, first_seen_session = COALESCE(first_seen_session, ?2), "
        "meeting_count = meeting_count + 1 WHERE id = ?1",
        {person_id, session_id});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace qv::memory

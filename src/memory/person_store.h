// The speaker-name resolver's door to the people memory: after it has put a name on a speaker
// it finds or creates the person, then counts the recording session for them.
//
//   memory::PersonStore people(db);                    // shares the caller's Database
//   auto id = people.upsert_by_name("Dana Reyes");     // counts nothing
//   if (id) people.link_session(*id, session_id);      // + 1 once per distinct latest session
//
// For a new person the pair ends where db::upsert_person_by_name with a session ends: count
// 1, both seen columns the session. Holds no state of its own; copies share the Database,
// whose own lock serialises them (thread rule of db::Database).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::memory {

class PersonStore {
public:
    explicit PersonStore(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}

    // The id of the person with that trimmed name (ASCII case ignored), or of a new person
    // with meeting_count 0. "upsert_by_name: empty name" for a blank name.
    Result<std::string> upsert_by_name(std::string_view name);
    // Counts the session unless it is already the person's last seen one. An id of no person
    // changes nothing and succeeds.
    Status link_session(std::string_view person_id, std::string_view session_id);

private:
    std::shared_ptr<db::Database> db_;
};

}  // namespace qv::memory

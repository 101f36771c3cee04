// People the user meets: one row of `people` per person, shared by every account on the
// machine. Read as the person object: id, name, role, organization, notes (strings or null)
// and meeting_count (a 32-bit integer).
//
// Three ways to write a person, and how they count meetings:
//   upsert_person(db, id, ...)               by id; name replaced, role and organization when
//                                            given; + 1 on every call on an existing id
//   upsert_person_by_name(db, name, session) by trimmed name (ASCII case ignored); the stored
//                                            name never changes; + 1 once per distinct latest
//                                            session, only with a session; a new person
//                                            counts 1 with a session, 0 without
//   the speaker-name resolver's store        the same name match (find_person_id_by_name),
//                                            then + 1 per distinct latest session it links
// Two rows may carry one name (no unique constraint): the by-name match takes whichever row
// SQLite yields first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"

namespace qv::db {

class Database;

// Every person, by last_seen_session descending (the id's text); people never counted in a
// session come last. Unreadable rows are skipped.
Result<std::vector<nlohmann::json>> get_people(Database& db);
// Inserts (both seen columns = session, count 1) or updates the row with that id: name
// replaced, role / organization / last_seen_session replaced where given, meeting_count + 1.
Status upsert_person(Database& db, std::string_view id, std::string_view name, std::optional<std::string_view> role,
                     std::optional<std::string_view> organization, std::optional<std::string_view> session_id);
// Replaces role and organization where given; neither counts a meeting. An unknown id changes
// nothing and succeeds.
Status set_person_details(Database& db, std::string_view id, std::optional<std::string_view> role,
                          std::optional<std::string_view> organization);
// Finds the person by name or creates one, counts `session_id` when given (see above) and
// returns the stored person. "person name cannot be empty" for a blank name.
Result<nlohmann::json> upsert_person_by_name(Database& db, std::string_view name,
                                             std::optional<std::string_view> session_id);
// The id of the first person whose name equals `trimmed_name` with ASCII case ignored.
Result<std::optional<std::string>> find_person_id_by_name(Database& db, std::string_view trimmed_name);

}  // namespace qv::db

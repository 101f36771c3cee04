// The memory pages' direct edits: the facts (get_facts, get_fact_count, get_fact_history,
// update_fact, remove_fact, decay_facts), the people (get_people, upsert_person,
// upsert_person_by_name) and the user profile (get_user_profile, update_user_profile), each
// thin over one operation of the memory store. Facts, people and profile carry no local scope:
// every account on the machine sees the same rows. None touches the model or sends an event.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> get_facts(db::Database& db, const Args& args);   // at most 50
Result<Json> get_fact_count(db::Database& db, const Args& args);
Result<Json> get_fact_history(db::Database& db, const Args& args);
// Null also when the pair is missing or locked: the page cannot tell.
Result<Json> update_fact(db::Database& db, const Args& args);
Result<Json> remove_fact(db::Database& db, const Args& args);   // an unknown id is no error
Result<Json> decay_facts(db::Database& db, const Args& args);   // the number removed
Result<Json> get_people(db::Database& db, const Args& args);
Result<Json> upsert_person(db::Database& db, const Args& args);
Result<Json> upsert_person_by_name(db::Database& db, const Args& args);   // the stored person
Result<Json> get_user_profile(db::Database& db, const Args& args);
Result<Json> update_user_profile(db::Database& db, const Args& args);

}  // namespace qv::commands

// The store of authored grounding contracts, so later passes over the same work reuse the one
// the model wrote instead of paying for a new one: table `grounding_contracts`, one row per
// (surface, scope_id), holding the contract's JSON text. "meeting_notes" contracts are keyed by
// session id; "research" ones by "<prep id>|<entity>".
//
// The table is created by the first read or write (it is not part of the main schema); rows
// are never deleted. The store never fails loudly: a failed create or write is dropped and
// every read problem is "nothing stored". Reading the text as a contract is the caller's
// (meeting/grounding/contract_store.h). Each call holds the handle's lock for its statements.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/database.h"

namespace qv::memory {

// The stored contract JSON of (surface, scope_id); none when there is no row or the read fails.
std::optional<std::string> load_grounding_contract_json(db::Database& db, std::string_view surface,
                                                        std::string_view scope_id);
// Inserts the row, or replaces the contract of an existing one; updated_at becomes now.
void save_grounding_contract_json(db::Database& db, std::string_view surface, std::string_view scope_id,
                                  std::string_view contract_json);

}  // namespace qv::memory

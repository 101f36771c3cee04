// Stored target contracts by surface and scope: the memory store's JSON rows read back with the
// tolerant contract reader. A row whose text is not JSON, or not a usable contract, reads as
// none until the next save replaces it. Neither call reports an error.
#pragma once

#include <optional>
#include <string_view>

#include "db/database.h"
#include "meeting/grounding/target_contract.h"

namespace qv::meeting::grounding {

std::optional<TargetContract> load_grounding_contract(db::Database& db, std::string_view surface,
                                                      std::string_view scope_id);
void save_grounding_contract(db::Database& db, std::string_view surface, std::string_view scope_id,
                             const TargetContract& contract);

}  // namespace qv::meeting::grounding

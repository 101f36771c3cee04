/*
 * Keeps a grounding contract in the database as JSON text under a surface and a scope id, with
 * loading as the reverse of saving.
 */
#include "meeting/grounding/contract_store.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "memory/grounding_contracts.h"

namespace qv::meeting::grounding {

std::optional<TargetContract> load_grounding_contract(db::Database& db, std::string_view surface,
                                                      std::string_view scope_id) {
    auto text = memory::load_grounding_contract_json(db, surface, scope_id);
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    // Text that does not parse gives the same answer as no text at all, so the caller sees one "no
    // contract" case.
    if (!value) return std::nullopt;
    return TargetContract::from_value(*value);
}

void save_grounding_contract(db::Database& db, std::string_view surface, std::string_view scope_id,
                             const TargetContract& contract) {
    memory::save_grounding_contract_json(
        db, surface, scope_id, dump_json(contract.as_json()));
}

}  // namespace qv::meeting::grounding

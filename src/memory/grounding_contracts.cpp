#include "memory/grounding_contracts.h"

#include "core/log.h"

namespace qv::memory {
namespace {

constexpr std::string_view kCreateGroundingContracts =
    "CREATE TABLE IF NOT EXISTS grounding_contracts (\n"
    "    surface TEXT NOT NULL,\n"
    "    scope_id TEXT NOT NULL,\n"
    "    contract_json TEXT NOT NULL,\n"
    "    updated_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
    "    PRIMARY KEY (surface, scope_id)\n"
    ")";

// A failed create shows up in the statement that follows it, which the callers drop as well.
void grounding_contracts_table(db::Database& db) {
    if (auto st = db.execute(kCreateGroundingContracts); !st)
        QV_DEBUG("[grounding] create grounding_contracts: {}", st.error().message());
}

}  // namespace

std::optional<std::string> load_grounding_contract_json(db::Database& db, std::string_view surface,
                                                        std::string_view scope_id) {
    auto lock = db.lock();
    grounding_contracts_table(db);
    auto row = db.query_one("SELECT contract_json FROM grounding_contracts WHERE surface = ?1 AND scope_id = ?2",
                            {surface, scope_id}, [](const db::Statement& r) { return r.get<std::string>(0); });
    if (!row) {
        QV_DEBUG("[grounding] load contract {}|{}: {}", surface, scope_id, row.error().message());
        return std::nullopt;
    }
    return std::move(*row);
}

void save_grounding_contract_json(db::Database& db, std::string_view surface, std::string_view scope_id,
                                  std::string_view contract_json) {
    auto lock = db.lock();
    grounding_contracts_table(db);
    auto saved = db.execute(
        "INSERT INTO grounding_contracts (surface, scope_id, contract_json, updated_at)\n"
        "VALUES (?1, ?2, ?3, datetime('now'))\n"
        "ON CONFLICT(surface, scope_id) DO UPDATE SET contract_json = excluded.contract_json, "
        "updated_at = datetime('now')",
        {surface, scope_id, contract_json});
    if (!saved) QV_DEBUG("[grounding] save contract {}|{}: {}", surface, scope_id, saved.error().message());
}

}  // namespace qv::memory

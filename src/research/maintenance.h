// Maintenance job generation: what an idle cycle that found the queue empty asks to refill it.
// The jobs it queues run in later cycles, never in the cycle that asked.
//
// Thread rule: the idle cycle's thread and Database.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}

namespace qv::research {

// Queues the maintenance jobs that are due; returns how many. Not in this build yet: it queues
// nothing and says so once per process.
Result<std::int64_t> generate_maintenance_tasks(db::Database& db, const llm::SharedLlmEngine& engine);

}  // namespace qv::research

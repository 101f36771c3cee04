#include "research/maintenance.h"

#include <mutex>

#include "core/log.h"

namespace qv::research {

Result<std::int64_t> generate_maintenance_tasks(db::Database&, const llm::SharedLlmEngine&) {
    static std::once_flag said;
    std::call_once(said, [] { log("[idle] Maintenance job generation is not in this build; nothing queued"); });
    return 0;
}

}  // namespace qv::research

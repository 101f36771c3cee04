/*
 * Holds background model work back, waits for a loaded server and enters the User lane for a
 * command that answers the user, and tells background work whether it has to yield.
 */
#include "commands/model_access.h"

#include "core/log.h"
#include "llm/engine_start.h"

namespace qv::commands {

namespace priority = llm::llm_priority;

Result<llm::LlmLaneGuard> claim_user_priority(const llm::LlmHost& host, std::string_view reason) {
    // Raised before the wait, so background work is already held back while a server is still
    // starting.
    raise_user_priority(reason);
    if (auto ready = wait_for_model(host); !ready) return std::unexpected(ready.error());
    return priority::enter_lane(llm::LlmLane::User, reason);
}

Status wait_for_model(const llm::LlmHost& host) {
    if (host.engine.is_ready()) return {};
    return llm::ensure_llm_ready(host);
}

std::optional<std::string_view> background_gate(GateForm form, std::string_view tag) {
    const bool blocked = form == GateForm::Research ? priority::research_blocked() : priority::background_blocked();
    if (!blocked) return std::nullopt;
    const std::string_view reason =
        form == GateForm::Research ? priority::research_blocked_reason() : priority::blocked_reason();
    if (!tag.empty()) log("{} Skipping — {}", tag, reason);
    return reason;
}

}  // namespace qv::commands

#include "agent/prep_deep.h"

#include "agent/agent_loop.h"
#include "agent/tool_context.h"
#include "core/log.h"
#include "llm/llm_priority.h"
#include "meeting/new_prep_task.h"

namespace qv::agent {

Result<std::string> agent_loop_prep_deep(const llm::SharedLlmEngine& engine, db::Database& db,
                                         std::string_view prep_id, std::string_view message,
                                         std::optional<std::string_view> history,
                                         std::optional<std::string_view> user_words) {
    // Cleared also when something below throws, so the prep caps never outlive the run.
    struct PrepModeScope {
        PrepModeScope() { PREP_MODE = true; }
        ~PrepModeScope() { PREP_MODE = false; }
    } scope;
    // The user's stop ends the research planning after the run too.
    const llm::llm_priority::StopScope stop;
    SEARCH_COUNT = 0;
    FETCH_COUNT = 0;
    ToolContext ctx;
    if (user_words) ctx.user_words = std::string(*user_words);
    auto answer = agent_loop_v2_with_context(engine, db, prep_id, AgentMode::Prep, ctx, std::nullopt, message, history,
                                             kPrepIterations, std::nullopt);
    // A failed plan must not cost the user the answer.
    if (auto planned = meeting::plan_prep_research(db, engine, prep_id, kPrepResearchAfterChat); !planned)
        log("[agent] Research planning after the prep chat of {} failed: {}", prep_id, planned.error().describe());
    return answer;
}

}  // namespace qv::agent

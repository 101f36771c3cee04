#include "research/research_control.h"

#include <algorithm>

#include "core/log.h"
#include "db/agent_tasks.h"
#include "db/state.h"
#include "llm/llm_priority.h"

namespace qv::research {

namespace priority = llm::llm_priority;

std::uint64_t pause_background_research(std::optional<std::string_view> reason, std::optional<std::uint64_t> ttl_ms) {
    const std::string_view why = reason.value_or("foreground_work");
    const std::uint64_t length = ttl_ms ? std::clamp(*ttl_ms, kShortestPauseMs, kLongestPauseMs) : kDefaultPauseMs;
    priority::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS.store(priority::now_ms() + length);
    priority::cancel_active_llm_http(why);
    log("[llm-priority] paused background research for {}ms reason={}", length, why);
    return length;
}

void resume_background_research(std::optional<std::string_view> reason) {
    priority::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS.store(0);
    log("[llm-priority] resumed background research reason={}", reason.value_or("foreground_idle"));
}

std::string research_preference(db::Database& db, std::string_view entity) {
    return db::get_setting(db, db::research_preference_key(entity)).value_or("keep");
}

Status set_research_preference(db::Database& db, std::string_view entity, std::string_view preference) {
    return db::set_setting(db, db::research_preference_key(entity), preference);
}

}  // namespace qv::research

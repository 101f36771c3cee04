// The user's hold on background research: a pause while a recording, a meeting or its chat is
// open (the page asks; the deadline lives in memory only, llm_priority's
// BACKGROUND_RESEARCH_PAUSED_UNTIL_MS), and a per-entity preference ("keep", "stop",
// "prioritize") that the job queue reads when it picks (db/agent_tasks.h).
//
// Pause: none --pause(ttl)--> paused until now + ttl --deadline passes, or resume--> none.
// A later pause replaces an earlier one, also a longer one.
//
// Thread rule: any thread; the deadline is one atomic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::db {
class Database;
}

namespace qv::research {

// The pause's bounds and its length when the page names none.
inline constexpr std::uint64_t kShortestPauseMs = 5'000;
inline constexpr std::uint64_t kLongestPauseMs = 1'800'000;
inline constexpr std::uint64_t kDefaultPauseMs = 600'000;

// Pauses research for `ttl_ms` within the bounds (kDefaultPauseMs when absent) and cancels the
// model request in flight; the reason defaults to "foreground_work". Returns the length used.
std::uint64_t pause_background_research(std::optional<std::string_view> reason, std::optional<std::uint64_t> ttl_ms);
// Ends the pause; the reason defaults to "foreground_idle". Nothing restarts by itself.
void resume_background_research(std::optional<std::string_view> reason);

// The stored preference as sent, or "keep" when there is none or it cannot be read.
std::string research_preference(db::Database& db, std::string_view entity);
// Stores the text as it is; neither is checked or trimmed.
Status set_research_preference(db::Database& db, std::string_view entity, std::string_view preference);

}  // namespace qv::research

#include "meeting/card_state.h"

#include <functional>

#include "core/log.h"

namespace qv::meeting {

Guarded<std::uint64_t> CARD_LAST_HASH;
Guarded<std::uint64_t> FAST_ANSWER_LAST_HASH;
Guarded<std::unordered_map<std::string, std::unordered_set<std::string>>> CARD_TRIGGERED_FACTS;
Guarded<std::vector<memory::ActiveDomain>> CARD_ACTIVE_DOMAINS;

bool claim_recent_text(Guarded<std::uint64_t>& last, std::string_view recent) {
    const std::uint64_t hash = std::hash<std::string_view>{}(recent);
    return last.with([hash](std::uint64_t& stored) {
        if (stored == hash) return false;
        stored = hash;
        return true;
    });
}

void reset_card_pipeline_state() {
    CARD_LAST_HASH.set(0);
    FAST_ANSWER_LAST_HASH.set(0);
    CARD_TRIGGERED_FACTS.with([](auto& by_session) { by_session.clear(); });
    CARD_ACTIVE_DOMAINS.with([](auto& domains) { domains.clear(); });
    qv::log("[cards] Reset card pipeline state for new session");
}

std::pair<std::uint64_t, std::uint64_t> card_pipeline_counts() {
    const std::uint64_t domains = CARD_ACTIVE_DOMAINS.with([](const auto& d) { return d.size(); });
    const std::uint64_t facts = CARD_TRIGGERED_FACTS.with([](const auto& by_session) {
        std::uint64_t n = 0;
        for (const auto& [session, keys] : by_session) n += keys.size();
        return n;
    });
    return {domains, facts};
}

}  // namespace qv::meeting

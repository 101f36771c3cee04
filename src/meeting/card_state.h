// What the live cards pipeline remembers between its calls, for the whole process: the last
// recent text it handled and the fast-answer command's, the briefing-fact keys that already
// raised a card in each session, and the knowledge domains active in the meeting. Each value
// has its own lock, taken for one short step; nothing is persisted.
//
//   if (!claim_recent_text(CARD_LAST_HASH, recent)) return;   // the same text again: no work
//   auto cards = CARD_TRIGGERED_FACTS.with([&](auto& by_session) {
//       return packet.check_patterns(recent, by_session[session_id]);
//   });
//
// Lifecycle: empty at start-up; filled while a meeting is recorded; emptied by
// reset_card_pipeline_state at the start and at the stop of every recording.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "memory/domains.h"

namespace qv::meeting {

// Hash of the last recent text handled; 0 means none.
extern Guarded<std::uint64_t> CARD_LAST_HASH;
extern Guarded<std::uint64_t> FAST_ANSWER_LAST_HASH;
// Session id -> briefing-fact keys that raised a card in it.
extern Guarded<std::unordered_map<std::string, std::unordered_set<std::string>>> CARD_TRIGGERED_FACTS;
extern Guarded<std::vector<memory::ActiveDomain>> CARD_ACTIVE_DOMAINS;

// True when `recent` differs from the last text handled through `last`, which then remembers
// it; false for the same text again.
bool claim_recent_text(Guarded<std::uint64_t>& last, std::string_view recent);

// Empties the four values, one lock at a time, and logs that it did.
void reset_card_pipeline_state();

// For the memory report: active domains, and triggered fact keys over all sessions.
std::pair<std::uint64_t, std::uint64_t> card_pipeline_counts();

}  // namespace qv::meeting

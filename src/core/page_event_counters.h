// Counters of the events sent to the page, for the memory watch's 30-second summary. Emitters
// anywhere in the program add to them; the memory watch swaps them to 0 when it reports, so an
// increment lands in exactly one report.
// Thread rule: atomics, relaxed ordering is enough (they are only summed).
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::page_events {

inline std::atomic<std::uint64_t> EMIT_TRANSCRIPT_SEGMENT{0};     // rows per "transcript:segment"
inline std::atomic<std::uint64_t> EMIT_TRANSCRIPT_RELABELED{0};   // one per "transcript:relabeled"
inline std::atomic<std::uint64_t> EMIT_TRANSCRIPT_CORRECTED{0};   // one per "transcript:corrected"
inline std::atomic<std::uint64_t> EMIT_CHAT_TOKEN{0};             // one per "chat:token"

}  // namespace qv::page_events

// Counters of the events sent to the page, for the memory watch's 30-second summary. EventSink
// raises them as it sends each event; the memory watch swaps them to 0 when it reports, so an
// increment lands in exactly one report.
// Thread rule: atomics, relaxed ordering is enough (they are only summed).
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qv::page_events {

inline std::atomic<std::uint64_t> EMIT_TRANSCRIPT_SEGMENT{0};     // rows per "transcript:segment" and "transcript:split"
inline std::atomic<std::uint64_t> EMIT_TRANSCRIPT_RELABELED{0};   // one per "transcript:relabeled"
inline std::atomic<std::uint64_t> EMIT_TRANSCRIPT_CORRECTED{0};   // one per "transcript:corrected"
inline std::atomic<std::uint64_t> EMIT_CHAT_TOKEN{0};             // one per "chat:token"

// Raises the counter of `event`: by 1, or for "transcript:split" by the number of rows in its
// payload's "children". Other events count nowhere.
void count_emitted(std::string_view event, std::string_view payload_json);

}  // namespace qv::page_events

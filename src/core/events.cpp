#include "core/events.h"

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/page_event_counters.h"

namespace qv {

namespace page_events {

void count_emitted(std::string_view event, std::string_view payload_json) {
    constexpr auto relaxed = std::memory_order_relaxed;
    if (event == "chat:token") EMIT_CHAT_TOKEN.fetch_add(1, relaxed);
    else if (event == "transcript:segment") EMIT_TRANSCRIPT_SEGMENT.fetch_add(1, relaxed);
    else if (event == "transcript:relabeled") EMIT_TRANSCRIPT_RELABELED.fetch_add(1, relaxed);
    else if (event == "transcript:corrected") EMIT_TRANSCRIPT_CORRECTED.fetch_add(1, relaxed);
    else if (event == "transcript:split") {
        // One split announces all its rows; it comes at most once per committed row.
        auto payload = parse_json(payload_json);
        if (!payload || !payload->is_object()) return;
        auto children = payload->find("children");
        if (children != payload->end() && children->is_array()) EMIT_TRANSCRIPT_SEGMENT.fetch_add(children->size(), relaxed);
    }
}

}  // namespace page_events

void EventSink::emit(std::string_view event, std::string_view payload_json) {
    page_events::count_emitted(event, payload_json);
    deliver(event, payload_json);
}

}  // namespace qv

/*
 * Builds the JSON object for one feed entry and stamps it with a fresh id and the current time, so
 * equal texts still give distinct entries; appending and storing it is left to the caller.
 */
#include "notes/qel_work_events.h"

#include <chrono>

#include "core/time.h"
#include "core/uuid.h"

namespace qv::notes::qel_work_events {

nlohmann::json live_feed_entry(std::string_view title, std::string_view summary,
                               std::optional<std::string_view> details, nlohmann::json source_refs) {
    return nlohmann::json{{"id", new_uuid_v4()},
                          {"created_at", to_rfc3339_ms(std::chrono::system_clock::now())},
                          {"title", title},
                          {"summary", summary},
                          {"details", details.value_or("")},
                          {"source_refs", std::move(source_refs)}};
}

}  // namespace qv::notes::qel_work_events

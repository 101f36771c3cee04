// Entries of a Qel work's live feed: what the page shows of a work's history, oldest first.
// Feeds are only ever appended to.
//
//   auto feed = qel_work::as_array(work.live_feed);
//   feed.push_back(qel_work_events::live_feed_entry("Proposal ready", rationale, markdown, refs));
//
// An entry is the object {created_at (now, RFC 3339 UTC with milliseconds), details ("" when
// none), id (a new UUID v4), source_refs (as given), summary, title}, keys in byte order.
//
// Thread rule: pure apart from the clock and the id; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::notes::qel_work_events {

nlohmann::json live_feed_entry(std::string_view title, std::string_view summary,
                               std::optional<std::string_view> details, nlohmann::json source_refs);

}  // namespace qv::notes::qel_work_events

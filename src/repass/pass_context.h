// What the page-driven passes over a finished meeting share: the meeting's context lines from
// its prep (or its title), the transcript as "speaker: text" lines, the short summary of its
// opening that every chunk request carries, and the gate and readiness wait before they start.
//
// Thread rule: blocks the calling thread on the database and the model.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/records.h"

namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
struct LlmHost;
}  // namespace qv::llm

namespace qv::repass {

// The summary is written from this much of the transcript's start.
inline constexpr std::size_t kSummaryInputBytes = 4000;

// "Meeting: <title>\n", then "Participants: ", "Goal: " and (with `with_topics`) "Topics: " lines
// for the prep's non-empty values; without a prep, the session's title ("Untitled" for none)
// from the newest sessions; "" when neither is found.
std::string pass_meeting_context(db::Database& db, std::string_view session_id, bool with_topics);

// One "speaker: text" line per row, joined with "\n".
std::string pass_speaker_lines(std::span<const db::TranscriptSegment> segments);

// The model's short summary of the transcript, from its first kSummaryInputBytes followed by
// `continuation` when it is longer; "" when the request fails.
std::string pass_summary(const llm::SharedLlmEngine& engine, std::string_view transcript, std::string_view context,
                         std::string_view continuation);

// Whether the pass may start: nothing when it may; the reason word, logged as
// "<tag> Skipping — <reason>", while background work is held back.
std::optional<std::string_view> pass_blocked(std::string_view tag);

// Starts the model server when none is loaded; its error text reaches the page unchanged.
Status pass_model_ready(const llm::LlmHost& host);

}  // namespace qv::repass

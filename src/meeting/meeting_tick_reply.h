// The tick's second half: what the first half gathered, and the applying of the model's reply
// to the stored notes, topics, speaker labels and cards. Only meeting_tick.cpp includes this.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "db/records.h"
#include "db/topics.h"
#include "meeting/grounding/target_contract.h"
#include "meeting/live_notes.h"
#include "meeting/meeting_tick.h"

namespace qv::meeting {

inline constexpr std::string_view kMeetingNotesSurface = "meeting_notes";

struct TickContext {
    std::string session_id;
    std::int32_t last_seq = 0;
    std::int64_t row_count = 0;
    std::vector<db::TranscriptSegment> tail;    // oldest first
    std::vector<db::TranscriptSegment> since;   // every row after lastProcessedSeq, not only those sent
    std::vector<db::TranscriptSegment> opening;
    std::string document;
    std::optional<db::CurrentTopic> topic;   // open when the tick began
    LiveNoteHandles handles;
    std::string prep_context;
    // Loaded or authored in this tick; never the seeded one, which is not stored.
    std::optional<grounding::TargetContract> stored_contract;
};

nlohmann::ordered_json early_stop(std::string_view reason);

// From the model's result to the answer; `reply` is the request's outcome.
nlohmann::ordered_json apply_tick_reply(const TickServices& services, const TickContext& ctx,
                                        const Result<std::string>& reply);

}  // namespace qv::meeting

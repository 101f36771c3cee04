// The meeting tick: one pass that brings a running recording's living notes up to date. The
// page calls it while recording (at most every 30 s) with the newest row an earlier tick
// processed; the core has no timer for it.
//
//   gates -> context -> one model request (Notes lane) -> reply applied -> answer
//
//   gates:   recording, model ready, no user request or user priority, transcription not
//            critically behind within 45 s of the last notes run, at least 3 rows, new rows
//   context: transcript tail (16,000 bytes), opening rows, up to 60 new rows with voice-change
//            tags, the meeting document, topic outline, notes behind stable handles, the prep,
//            known people, the notes' target contract (authored once the meeting is 120 s in
//            or has a prep)
//   reply:   note operations, then speaker corrections, then a coaching card, then the topic
//            switch, so new notes carry the topic that was open when the tick began
//
// Every outcome is an answer object with "processed"; an early stop says why in "reason" and
// writes nothing (but a newly authored contract). Database writes after the model answered
// that fail are dropped: the answer is still a processed one.
//
// Thread rule: runs on the calling thread from start to end, and the Notes lane it enters is
// that thread's: call it from one blocking job. Two ticks of one session at once are not
// excluded; the page's pacing keeps them apart.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/guarded.h"

namespace qv {
class Clock;
class EventSink;
}  // namespace qv
namespace qv::db {
class Database;
}
namespace qv::llm {
class SharedLlmEngine;
}
namespace qv::speaker {
class SpeakerRegistry;
}

namespace qv::meeting {

// What a tick reads and writes besides the database rows; all must outlive the call.
struct TickServices {
    db::Database& db;
    const llm::SharedLlmEngine& engine;
    speaker::SpeakerRegistry& speakers;
    // Written with the id of each topic the tick opens, held for the whole switch.
    Guarded<std::optional<std::string>>& current_topic_slot;
    std::function<bool()> is_recording;
    // Whether a recorded acoustic change point lies in [start_s, end_s]; asked once per new row.
    std::function<bool(double start_s, double end_s)> change_point_within;
    EventSink* events = nullptr;   // "notes-updated", "transcript:corrected"; none when null
    // The authoring cadence's clock (the lanes keep their own: llm_priority::set_clock).
    const Clock* clock = nullptr;   // the system clock when null
};

// Limits of one request's context and reply.
inline constexpr std::size_t kTickTailBytes = 16000;
inline constexpr std::size_t kTickOpeningRows = 60;
inline constexpr std::size_t kTickNewRows = 60;
inline constexpr std::uint32_t kTickReplyTokens = 4000;
// Transcription that is critically behind keeps the notes back unless they last ran this long ago.
inline constexpr std::uint64_t kTickWhisperDeferMs = 45000;
// A meeting this far in (start of the newest tail row) gets a notes target even without a prep.
inline constexpr double kTickTargetAfterSeconds = 120.0;

// The answer object (keys in the order the page reads them).
nlohmann::ordered_json run_meeting_tick(const TickServices& services, std::string_view session_id,
                                        std::int32_t last_processed_seq);

// The reply's JSON schema, sent as the request's response format: the keys the reply is read
// for ("target_drift" only with a target), bounded so a whole reply fits the reply tokens.
nlohmann::json meeting_tick_reply_schema(bool with_target);

}  // namespace qv::meeting

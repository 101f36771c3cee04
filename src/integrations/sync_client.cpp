/*
 * Builds the JSON texts of a realtime session (start, transcript segment, highlight, end) and
 * passes them to a client that has no transport. The builders are free functions without state, so
 * their output depends on their arguments alone. Each send method of the client builds its message
 * first and hands it to send_raw, which drops it and returns an error.
 */
#include "integrations/sync_client.h"

#include <cassert>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "transcription/segment.h"

#ifndef QV_QEL_REALTIME_BASE
#define QV_QEL_REALTIME_BASE ""
#endif

namespace qv::integrations {
namespace {

using nlohmann::json;

// Seconds to whole milliseconds, truncated toward zero; held at the ends of the range, and 0
// for a time that is not a number, instead of the undefined cast.
std::int64_t sync_ms(double seconds) {
    // Truncation drops part milliseconds: 2.0009 s becomes 2000. NaN must be caught first, since
    // it fails both range comparisons and would reach the cast.
    const double ms = seconds * 1000.0;
    if (std::isnan(ms)) return 0;
    // The bound is 2^63, one above the largest int64, because a double cannot hold 2^63 - 1; hence
    // >= and not >.
    if (ms >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);
}

// Compact text; text that is not UTF-8 goes out with U+FFFD in place of the bad bytes.
std::string sync_text(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

std::string realtime_url() { return std::string(QV_QEL_REALTIME_BASE) + std::string(kRealtimePath); }

std::string session_start_message(const std::optional<std::string>& meeting_title,
                                  const std::optional<std::vector<std::string>>& participant_names) {
    // Both optional keys are present in every message: an absent value is null, while an empty
    // name list stays [], so a reader can tell them apart.
    json m = json::object();
    m["meetingTitle"] = meeting_title ? json(*meeting_title) : json(nullptr);
    m["participantNames"] = participant_names ? json(*participant_names) : json(nullptr);
    m["type"] = "session.start";
    return sync_text(m);
}

std::string segment_message(const transcription::Segment& row) {
    json m = json::object();
    // JSON has no NaN or infinity, so such a confidence goes out as null.
    m["confidence"] = std::isfinite(row.confidence) ? json(row.confidence) : json(nullptr);
    m["endTimeMs"] = sync_ms(row.end_time_seconds);
    m["isFinal"] = row.is_final;
    m["sequenceNumber"] = row.sequence_number;
    m["speaker"] = row.speaker;
    m["speakerIndex"] = row.speaker_index;
    m["startTimeMs"] = sync_ms(row.start_time_seconds);
    m["text"] = row.text;
    m["type"] = "transcript.segment";
    return sync_text(m);
}

std::string highlight_message(std::string_view highlight_type, std::string_view text,
                              std::optional<std::string_view> speaker, std::int64_t timestamp_ms) {
    json m = json::object();
    m["highlightType"] = highlight_type;
    m["speaker"] = speaker ? json(*speaker) : json(nullptr);
    m["text"] = text;
    // Already in milliseconds, so it bypasses sync_ms and is sent unchanged, negative values
    // included.
    m["timestampMs"] = timestamp_ms;
    m["type"] = "highlight";
    return sync_text(m);
}

std::string session_end_message() { return R"({"type":"session.end"})"; }

SyncClient::SyncClient(std::string url) : url_(std::move(url)) {}

Status SyncClient::start_session(std::optional<std::string> meeting_title,
                                 std::optional<std::vector<std::string>> participant_names) {
    // Replaced on every call and before the send, so the new id stays even when the send fails.
    // The message does not carry it.
    session_id_ = new_uuid_v4();
    return send_raw(session_start_message(meeting_title, participant_names));
}

Status SyncClient::end_session() { return send_raw(session_end_message()); }

Status SyncClient::send_segment(const transcription::Segment& row) { return send_raw(segment_message(row)); }

Status SyncClient::send_highlight(std::string_view highlight_type, std::string_view text,
                                  std::optional<std::string_view> speaker, std::int64_t timestamp_ms) {
    return send_raw(highlight_message(highlight_type, text, speaker, timestamp_ms));
}

// The text is neither queued nor kept, so a caller that needs it later must hold its own copy.
Status SyncClient::send_raw(std::string_view) {
    // Nothing opens the channel, so there is no transport to send on and no way to connect.
    assert(state_ != ConnectionState::Connected && "no transport ever connects the client");
    // Also reached where NDEBUG removes the assert, so the result is an error in every build.
    return fail("Not connected");
}

}  // namespace qv::integrations

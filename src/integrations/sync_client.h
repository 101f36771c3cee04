// The realtime client of the workspace service: the channel at "/api/listener/ws" of the
// service's realtime address, over which a live meeting would stream its start, its committed
// transcript rows, the user's highlights and its end, one compact JSON message each, keys in
// alphabetical order:
//
//   {"meetingTitle":<text|null>,"participantNames":<[text]|null>,"type":"session.start"}
//   {"confidence":<number|null>,"endTimeMs":<int>,"isFinal":<bool>,"sequenceNumber":<int>,
//    "speaker":<text>,"speakerIndex":<int>,"startTimeMs":<int>,"text":<text>,"type":"transcript.segment"}
//   {"highlightType":<text>,"speaker":<text|null>,"text":<text>,"timestampMs":<int>,"type":"highlight"}
//   {"type":"session.end"}
//
// Nothing in the program opens the channel, so the client stays disconnected: every send builds
// its message and is refused with "Not connected", which every caller ignores; nothing is
// queued or retried. The start-up installs one client into AppState::sync_client.
//
// Thread rule: not thread-safe; the application state's slot lock guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "session/app_state.h"

namespace qv::integrations {

inline constexpr std::string_view kRealtimePath = "/api/listener/ws";

// The realtime address (the build setting QV_QEL_REALTIME_BASE, empty unless configured) with
// the channel's path.
std::string realtime_url();

// The four messages as they go out.
std::string session_start_message(const std::optional<std::string>& meeting_title,
                                  const std::optional<std::vector<std::string>>& participant_names);
std::string segment_message(const transcription::Segment& row);
std::string highlight_message(std::string_view highlight_type, std::string_view text,
                              std::optional<std::string_view> speaker, std::int64_t timestamp_ms);
std::string session_end_message();

class SyncClient final : public session::WorkspaceSync {
public:
    enum class ConnectionState : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };

    // Disconnected, without a token and without a session.
    explicit SyncClient(std::string url);

    // Takes a new session id (a UUID v4) first, whether or not the message goes out.
    Status start_session(std::optional<std::string> meeting_title,
                         std::optional<std::vector<std::string>> participant_names) override;
    Status end_session() override;
    Status send_segment(const transcription::Segment& row) override;
    Status send_highlight(std::string_view highlight_type, std::string_view text,
                          std::optional<std::string_view> speaker, std::int64_t timestamp_ms) override;
    bool is_connected() const override { return state_ == ConnectionState::Connected; }
    // The one way out for every message: refused with "Not connected" unless connected.
    Status send_raw(std::string_view message);

    const std::string& url() const { return url_; }
    const std::optional<std::string>& session_id() const { return session_id_; }

private:
    std::string url_;
    std::optional<std::string> token_;
    std::optional<std::string> session_id_;
    ConnectionState state_ = ConnectionState::Disconnected;
};

}  // namespace qv::integrations

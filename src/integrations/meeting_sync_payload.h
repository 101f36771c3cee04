// The document a finished meeting is pushed to the workspace service as: who and when, the
// participants, a curated digest (meeting info from the prep, the assistant's structured notes,
// the meeting document, the user's own notes) and, when that digest is short or the workspace
// asks for it, the transcript as speaker turns; plus the open action items the user owns.
//
// Body layout (JSON, keys in this order): device_id, local_meeting_id, started_at, ended_at,
// title (left out when the session has none), participants [{speaker_label, email?}],
// transcript_segments [{speaker_label, text, start_time, end_time, sequence_number}],
// claimed_action_items [{description, owner_email, context}] (left out when empty).
// Digest segments come first with sequence numbers -1, -2, ...; turns follow from 0.
//
// Thread rule: pure but for the database reads and the device id, which is created in the
// account's secret store on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/notes.h"

namespace qv::db {
class Database;
}
namespace qv::memory::qel_session {
struct AccountIdentity;
}

namespace qv::integrations::meeting_sync {

// Transcript turns go along whenever the digest is shorter than this many bytes.
inline constexpr std::size_t kShortDigestBytes = 80;

struct ParticipantPayload {
    std::string speaker_label;
    std::optional<std::string> email;
};

struct TranscriptSegmentPayload {
    std::string speaker_label;
    std::string text;
    double start_time = 0.0;   // seconds from the start of the recording
    double end_time = 0.0;
    std::int32_t sequence_number = 0;
};

struct ClaimedActionItemPayload {
    std::string description;
    std::string owner_email;
    std::string context;
};

struct SyncPayload {
    std::string device_id;
    std::string local_meeting_id;
    std::string started_at;
    std::string ended_at;
    std::optional<std::string> title;
    std::vector<ParticipantPayload> participants;
    std::vector<TranscriptSegmentPayload> transcript_segments;
    std::vector<ClaimedActionItemPayload> claimed_action_items;
    // Not sent: the digest's size in bytes and whether the turns were added.
    std::size_t digest_bytes = 0;
    bool turns_included = false;
};

// Reads the session through `db` (the application state's; null: "Local app state not
// available"). Errors: "Couldn't read session: <cause>", "Session not found locally",
// "Couldn't read transcript: <cause>". Notes, the prep and the commitments that cannot be read
// count as none.
Result<SyncPayload> build_payload(db::Database* db, std::string_view session_id,
                                  const memory::qel_session::AccountIdentity& identity, bool include_raw,
                                  SystemTime now);

// The body; "Couldn't encode meeting payload: <cause>" when it cannot be written.
Result<std::string> encode_payload(const SyncPayload& payload);

// "Meeting: ", "Goal: " and "Participants: " lines from the prep's title, goal and people.
std::optional<std::string> render_meeting_info(const std::optional<nlohmann::json>& prep);
// The assistant's notes (tags hold "ai" and not "meeting-document") under "Decisions:",
// "Action items:" and "Key points:".
std::optional<std::string> render_structured_notes(const std::vector<db::MeetingNote>& notes);
// The session's open commitments that are the user's own action items.
std::vector<ClaimedActionItemPayload> build_claimed_action_items(db::Database& db, std::string_view session_id,
                                                                 std::string_view owner_email,
                                                                 const std::optional<std::string>& title);
// A stored time as "YYYY-MM-DDTHH:MM:SSZ": RFC 3339 (any offset), else "YYYY-MM-DD HH:MM:SS"
// read as UTC, else `now`.
std::string normalize_sqlite_datetime(std::string_view text, SystemTime now);

// Device id for the payload: the stored "device-id", created as a UUID v4 on first use; none
// when the secret store cannot keep it.
std::optional<std::string> read_device_id();

}  // namespace qv::integrations::meeting_sync

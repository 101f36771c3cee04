// The records the page reads: sessions, transcript rows, speech models and input devices. They
// are also how the database hands sessions and transcript rows to the rest of the core. Plain
// values, copied deeply.
//
// JSON: keys in the order of the fields below; an absent optional is null, except
// SessionInfo::stream_id, whose key is left out; a float that is not finite is null.
//   nlohmann::ordered_json j = sessions;   // a std::vector<SessionInfo> becomes an array
// The records are written to the page only, never read back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qv::db {

struct SessionInfo {
    std::string id;
    std::optional<std::string> title;
    std::string started_at;                  // SQLite UTC text, as stored
    std::optional<std::string> ended_at;     // none while the session is open
    std::int32_t total_segments = 0;
    std::optional<std::string> stream_id;
    bool operator==(const SessionInfo&) const = default;
};

struct TranscriptSegment {
    std::int64_t id = 0;
    std::int32_t sequence_number = 0;
    std::string speaker;                     // the speaker shown for the row
    std::int32_t speaker_index = 0;          // 0 is the microphone lane
    std::string audio_source;                // "microphone" or "system"
    std::string text;
    double start_time_seconds = 0.0;
    double end_time_seconds = 0.0;
    double confidence = 0.0;
    bool is_final = true;
    std::optional<std::int64_t> split_index;
    std::optional<std::int64_t> parent_segment_id;
    std::optional<std::string> span_status;
    std::optional<std::string> span_boundary_source;
    std::optional<double> span_confidence;
    std::optional<std::string> span_evidence_json;   // JSON text, sent as a string
    std::optional<std::string> speaker_identity_status;
    bool operator==(const TranscriptSegment&) const = default;
};

struct ModelInfo {
    std::string name;           // what the model commands take as modelName
    std::string display_name;
    std::uint64_t size_mb = 0;
    bool is_downloaded = false;
    bool operator==(const ModelInfo&) const = default;
};

struct AudioDevice {
    std::string id;             // what the recording and device commands take as deviceId
    std::string name;
    bool is_default = false;
    bool operator==(const AudioDevice&) const = default;
};

void to_json(nlohmann::ordered_json& j, const SessionInfo& s);
void to_json(nlohmann::ordered_json& j, const TranscriptSegment& s);
void to_json(nlohmann::ordered_json& j, const ModelInfo& m);
void to_json(nlohmann::ordered_json& j, const AudioDevice& d);

}  // namespace qv::db

// Speaker identity beside the transcript: the names of a session's speakers (`speakers`), the
// stored voices of known people (voice columns of `people`), and ground-truth labels
// (`ground_truth_labels`), time ranges the user marks with the true speaker's name for scoring
// diarization. Labels never change a transcript row.
//
//   db::upsert_speaker(db, sid, 2, "Chair");          // the rename command
//   auto voices = db::get_all_voices(db);             // at recording start, every scope
//
// Scope: the operations the page reaches with an id it sent (upsert_speaker and the three label
// operations) act only on sessions of the active scope; the others are called with sessions and
// people the core already holds and check none. Every operation holds the handle's lock for its
// statements. Voice bytes are stored as given; their formats belong to the diarizer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::db {

class Database;

struct PersonVoice {
    std::string id;
    std::string name;
    std::string voice_centroid;     // little-endian binary32 values
    float voice_variance = 0.0f;    // NULL reads as 0
    std::optional<std::string> voice_last_seen;
    std::optional<std::string> voice_multimodal;
};

struct GroundTruthLabelRow {
    std::int64_t id = 0;
    double t_start = 0.0;
    double t_end = 0.0;
    std::string speaker_name;
    std::int64_t created_at = 0;   // epoch seconds
};

struct VoicePersistEligibility {
    std::int64_t total_system_rows = 0;
    std::int64_t clean_assigned_rows = 0;
    std::int64_t blocked_rows = 0;
};

// (speaker index, name)
using SpeakerName = std::pair<std::int32_t, std::string>;

// Sets the display name of a session speaker, keeping its people link. Any index. A session
// outside the active scope fails with "Session not found: <id>" and writes nothing.
Status upsert_speaker(Database& db, std::string_view session_id, std::int32_t speaker_index,
                      std::string_view display_name);
// Every speakers row of the session, in no stated order.
Result<std::vector<SpeakerName>> get_session_speakers(Database& db, std::string_view session_id);
// The person linked to a session speaker; none for an index <= 0, no row, no link, or a failed
// read.
std::optional<std::string> get_speaker_people_id(Database& db, std::string_view session_id,
                                                 std::int32_t speaker_index);
// Links a session speaker to a person, creating the row with the name when there is none (an
// existing name stays). An index <= 0 fails with "microphone and pending speaker lanes cannot be
// linked to people".
Status set_speaker_people_id(Database& db, std::string_view session_id, std::int32_t speaker_index,
                             std::string_view people_id, std::string_view display_name);
// The first name of each system speaker index that is not a generic "Speaker..." or "Others..."
// (any case), in transcript order; empty for a session outside the active scope.
Result<std::vector<SpeakerName>> get_identified_speakers(Database& db, std::string_view session_id);

// Every person with a stored voice, across all scopes.
Result<std::vector<PersonVoice>> get_all_voices(Database& db);
// Stores a person's voice (no multimodal value clears the stored one); never inserts. Returns
// the rows changed, 0 for an unknown id.
Result<int> upsert_person_voice_multimodal(Database& db, std::string_view person_id, std::string_view centroid,
                                           std::string_view last_seen, std::optional<std::string_view> multimodal,
                                           float variance);
// How many of the speaker's system rows are clean and assigned or final; all 0 for index <= 0.
// The caller saves a voice only when total_system_rows > 0 and blocked_rows == 0.
Result<VoicePersistEligibility> get_speaker_voice_persist_eligibility(Database& db, std::string_view session_id,
                                                                      std::int32_t speaker_index);

// Stores the label as given (the command checks name and range); returns its id. A session
// outside the active scope fails with "Session not found: <id>".
Result<std::int64_t> add_ground_truth_label(Database& db, std::string_view session_id, std::string_view speaker_name,
                                            double t_start, double t_end);
// The session's labels by start time; rows that do not decode are skipped and a stepping
// failure ends the list. Empty for a session outside the active scope.
Result<std::vector<GroundTruthLabelRow>> list_ground_truth_labels(Database& db, std::string_view session_id);
// Deletes the label when its session is in the active scope; any other id changes nothing.
Status delete_ground_truth_label(Database& db, std::int64_t label_id);

}  // namespace qv::db

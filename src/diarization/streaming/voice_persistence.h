// The last act of a session's diarization: the voices of speakers linked to known people are
// saved to their `people` rows, so the next meeting recognises them. A voice is saved only when
// it was heard at least 5 times and every one of the speaker's system rows in this session is
// cleanly attributed ("clean" span, "assigned" or "final" identity); a doubtful voice would
// teach every later meeting the wrong person.
//
//   persist_voices_on_shutdown(app_dir, session_id, clustering.speakers);
//
// Never fails: every outcome is a log line. Speakers without a person open no database.
// Runs on the diarization thread after its loop, with its own connection.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "core/clock.h"
#include "diarization/streaming/online_clustering.h"

namespace qv::db {
class Database;
}

namespace qv::diarization {

// Speaker i of the list is the session's speaker index i + 1.
void persist_voices_on_shutdown(const std::filesystem::path& app_dir, std::string_view session_id,
                                std::span<const SpeakerCentroid> speakers);
// The same on a connection the caller opened.
void persist_voices_on_shutdown(db::Database& db, std::string_view session_id,
                                std::span<const SpeakerCentroid> speakers,
                                const Clock& clock = SystemClock::instance());

}  // namespace qv::diarization

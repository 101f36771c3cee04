// The final re-pass's wait for the last live rows: the session's last decodes may still be
// committing when the worker starts, so it polls until the rows reach within 8 s of the audio's
// end, or gives up after 30 s and goes on with what it has.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/records.h"

namespace qv {
class Clock;
}
namespace qv::db {
class Database;
}

namespace qv::repass {

struct HorizonTiming {
    const Clock* clock = nullptr;                       // steady time of the wait; real by default
    std::function<void(std::chrono::milliseconds)> sleep;   // empty: a real sleep
    std::stop_token stop;   // the program closing: the rows as they are, at once
};

// All rows of the session once their latest end is within 8 s of `audio_secs` (or after 30 s);
// a failed read is the error.
Result<std::vector<db::TranscriptSegment>> wait_for_transcript_horizon(db::Database& db, std::string_view session_id,
                                                                       double audio_secs, HorizonTiming timing = {});

}  // namespace qv::repass

// The final re-pass's wait for the last live rows: the session's last decodes may still be
// committing when the worker starts, so it polls until the live loop has stored them, or, where
// that is not known, until the rows reach within 8 s of the audio's end; it gives up after a
// while and goes on with what it has.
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
    // Whether the session's live loop has stored its last rows. Empty: unknown, and the rows'
    // end tells. Known, it is the only word: the loop's last decodes at the stop write and
    // replace rows near the end, whatever the rows' end says meanwhile.
    std::function<bool()> live_rows_stored;
};

// All rows of the session once the live loop has stored its last ones (up to 300 s), or, when
// that is not known, once their latest end is within 8 s of `audio_secs` (up to 30 s); a failed
// read is the error.
Result<std::vector<db::TranscriptSegment>> wait_for_transcript_horizon(db::Database& db, std::string_view session_id,
                                                                       double audio_secs, HorizonTiming timing = {});

}  // namespace qv::repass

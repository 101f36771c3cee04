// What the live gap repair (live_gap_repair.h) remembers between calls, kept in the
// application state: the places it tried, so that none is decoded again and again.
// The application state guards them with one lock.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace qv::session {

class LiveGapRescue;

// One remembered try at a place, by the ids of the two rows that bound it.
struct LiveSystemGapRescueAttempt {
    std::string session_id;
    std::int64_t first_row_id = 0;
    std::int64_t last_row_id = 0;
    std::uint32_t attempts = 0;
    double at = 0.0;   // the newest row end (F) of the last try, seconds
};

// A stretch of the system lane's audio, session seconds, that the live decode dealt with and
// found no words in: a full ring that decoded to nothing new, or new audio its gate judged silent.
struct HeardStretch {
    double start = 0.0;
    double end = 0.0;
};

// The repair's memory in the application state: the tries of the current session's last 90 s,
// the session the missing span builder was last reported for, the session's rescue worker
// (live_gap_rescue.h), made on first use, and the wordless stretches of the session's last
// minutes, in time order.
struct LiveGapRepairState {
    std::deque<LiveSystemGapRescueAttempt> attempts;
    std::string skip_reported_for;
    std::shared_ptr<LiveGapRescue> rescue;
    std::string heard_session;
    std::vector<HeardStretch> wordless;
};

}  // namespace qv::session

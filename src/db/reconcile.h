// Topic and note reconciliation at session stop: puts a stopped session's topics into their
// final state in one call, and checks how well they cover its transcript.
//
//   auto report = db::reconcile_session_at_stop(db, session, last_seq, end_time);
//   if (report && !report->clean()) qv::log("[session] ...", report->open_topics, ...);
//
// Steps, each committing on its own (no transaction; a failure leaves the earlier ones done):
//   1. close the open topics (a leading open topic ends where the next one starts, the rest
//      at `last_seq`, all at `end_time`);
//   2. tag each transcript row that has no topic with the first topic whose sequence range
//      holds it;
//   3. give every active note without a topic the topic holding its row (its linked row, or
//      the row that starts nearest its timestamp), else kUnscopedTopic;
//   4. seal the notes of the final topic (the one that ends last);
//   5. report topics, open topics, uncovered stretches and notes without a home, and log one
//      "[topic-coverage]" verdict line and one line of counts.
// A second run finds nothing left to do and reports the same verdict.
//
// Scope: closing, homing and sealing touch only a session of the active scope; the tagging and
// the coverage check read and tag by session id alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::db {

class Database;

// The topic of a note that no topic covers. It counts as a home.
inline constexpr std::string_view kUnscopedTopic = "__unscoped__";

struct CoverageReport {
    std::string session_id;
    std::uint64_t topics = 0;
    std::uint64_t open_topics = 0;
    // Stretches of [min_seq, max_seq] no topic covers, both ends inclusive, ascending.
    std::vector<std::pair<std::int32_t, std::int32_t>> gaps;
    std::int32_t min_seq = 0;   // 0 when the session has no transcript rows
    std::int32_t max_seq = 0;
    std::uint64_t active_notes = 0;     // status NULL or "active"
    std::uint64_t orphaned_notes = 0;   // of those, without a topic of the session or the marker
    bool clean() const { return open_topics == 0 && orphaned_notes == 0 && gaps.empty(); }
    bool operator==(const CoverageReport&) const = default;
};

// `last_seq` and `end_time`: the session's highest transcript sequence number and latest row
// end (0 and 0.0 when unknown).
Result<CoverageReport> reconcile_session_at_stop(Database& db, std::string_view session_id, std::int32_t last_seq,
                                                 double end_time);

}  // namespace qv::db

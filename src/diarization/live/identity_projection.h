// Live identity projection: centroids that turned out to be one speaker are merged, one EM pass
// of the token classifier re-estimates the recent rows, and the outcome is written onto the
// stored transcript through the speaker-label arbiter; the page hears "transcript:relabeled".
// Two schedules run it: the commit step after stored system rows and live row forming after a
// bounded commit (LiveSpeakerIdentity::project_identity, with archive eviction), and the row's
// identity maintenance every third tick (run_identity_maintenance, live_boundary_detectors.h).
//
//   tick -> [archive empty: stop] -> category merges -> support set -> EM pass -> "[em-pass]"
//        -> eviction (commit step only) -> merges, then reassignments, through the arbiter
//        -> "[live-identity] projected" and one event when a row changed
//
// Thread rule: the audio loop's thread; the centroid store and then its archive are held for the
// whole pass, the database reached through the arbiter meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "diarization/tokens/token_centroid_store.h"
#include "diarization/tokens/token_em_pass.h"

namespace qv {
class EventSink;
}

namespace qv::db {
class Database;
}

namespace qv::diarization {

inline constexpr float kDefaultTokenEmMerge = 0.88f;
inline constexpr float kDefaultCategoryMin = 0.7f;
inline constexpr double kArchiveWindowS = 180.0;

// One pass's settings and what it found.
struct IdentityPassSettings {
    float merge_threshold = kDefaultTokenEmMerge;
    float category_min = kDefaultCategoryMin;
    bool category_merge = true;
    std::optional<double> evict_window_s;   // set: prune the archive after the EM pass
};

// Category merges, support set, EM pass and its log lines over the locked store and archive;
// returns the joined merges (EM first, then category) and the reassignments.
struct IdentityPassOutcome {
    MergeMap merges;
    std::vector<token_diarize::SegmentReassign> reassigns;
};
IdentityPassOutcome run_identity_pass(db::Database& db, std::string_view session_id, TokenCentroidStore& store,
                                      TokenEmbeddingArchive& archive, std::uint64_t tick,
                                      const IdentityPassSettings& settings, double now);

// Writes merges and reassignments through the arbiter; the number of rows that changed. A merge
// into a cluster without a name writes "Speaker <n>".
std::size_t project_identity_outcome(db::Database& db, std::string_view session_id, const TokenCentroidStore& store,
                                     const IdentityPassOutcome& outcome);

// With a positive count: the log line, the counter and "transcript:relabeled" (to `app` when set).
void announce_projected_relabels(EventSink* app, std::size_t count, std::uint64_t tick);

}  // namespace qv::diarization

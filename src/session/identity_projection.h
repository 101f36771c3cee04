// Live identity projection: centroids that turned out to be one speaker are merged, one EM pass
// of the token classifier re-estimates the recent rows, and the outcome is written onto the
// stored transcript through the speaker-label arbiter; the page hears "transcript:relabeled".
// Two schedules run it: the commit step after every commit (run_live_identity_em_projection,
// with archive eviction) and the row's identity maintenance every third tick
// (run_identity_maintenance, token_feature_rows.h).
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

namespace qv::session {

struct AppState;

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
    diarization::MergeMap merges;
    std::vector<diarization::token_diarize::SegmentReassign> reassigns;
};
IdentityPassOutcome run_identity_pass(AppState& state, std::string_view session_id,
                                      diarization::TokenCentroidStore& store,
                                      diarization::TokenEmbeddingArchive& archive, std::uint64_t tick,
                                      const IdentityPassSettings& settings, double now);

// Writes merges and reassignments through the arbiter; the number of rows that changed. A merge
// into a cluster without a name writes "Speaker <n>".
std::size_t project_identity_outcome(AppState& state, std::string_view session_id,
                                     const diarization::TokenCentroidStore& store,
                                     const IdentityPassOutcome& outcome);

// With a positive count: the log line, the counter and "transcript:relabeled" (to `app` when set).
void announce_projected_relabels(EventSink* app, std::size_t count, std::uint64_t tick);

// The commit step's pass (the identity_projection hook): QUORVANE_TOKEN_EM_MERGE (0.88),
// QUORVANE_CATEGORY_MIN (0.7), QUORVANE_CATEGORY_MERGE (on), 180 s eviction. Takes a tick even
// when the archive is empty, and then does nothing else.
std::vector<diarization::token_diarize::SegmentReassign>
run_live_identity_em_projection(AppState& state, std::string_view session_id, EventSink* app, double now);

}  // namespace qv::session

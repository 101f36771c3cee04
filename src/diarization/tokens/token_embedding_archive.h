// The session's memory of recent word-token embeddings on the system-audio lane, each with the
// cluster it is labelled with and the authority of that label; beside them each committed
// segment's F0 and signal profile. Classification appends; the EM pass reads it whole,
// relabels entries in place and rebuilds the token centroids from it.
//
// Entries age out 180 s behind the newest token (pruned every 256 appends and after every EM
// pass). A trusted (Support) entry is not lost when it ages out: its embedding is folded into
// its cluster's retired summary, so a cluster whose live evidence is gone can still be rebuilt.
// Pending entries and entries without a cluster never age out. When centroids merge,
// apply_merge_map re-keys entries and summaries to the survivors.
//
// The application holds one archive (AppState::token_embedding_archive), emptied at each session
// start and never saved.
// Thread rule: no locking inside; callers hold the slot's lock, taken after the token centroid
// store's when they need both.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/acoustic_frame_series.h"
#include "diarization/tokens/identity_authority.h"
#include "diarization/tokens/token_centroid_store.h"

namespace qv::diarization {

// A committed segment's acoustic measures over its window: frame counts, 36 measures (not
// finite when absent; `reserved` stands for the rate variability) and the creaky and break
// counts, as FrameSeries::aggregate_over computes them.
using SegmentSignalProfile = audio::FrameAggregate;

struct ArchivedToken {
    std::vector<float> embedding;
    std::uint64_t token_index = 0;   // within its segment
    double start_secs = 0.0;
    double end_secs = 0.0;           // the eviction clock
    std::uint64_t label_tick = 0;    // EM tick of the last label write
    std::uint32_t segment_seq = 0;
    std::int32_t cluster_id = -1;    // -1: none
    float confidence = 0.0f;
    IdentityAuthority authority = IdentityAuthority::Pending;
};

// The aged-out support evidence of one cluster.
struct RetiredSupportSummary {
    std::optional<SegmentSignalProfile> profile;   // of the latest folded token's segment
    std::vector<float> embedding_sum;              // empty until the first fold
    std::vector<float> mean;                       // empty while nothing is folded
    std::optional<float> f0;                       // of the latest folded token's segment
    std::uint64_t count = 0;

    // Adds one embedding; an empty one, or one whose length differs from the sum's, is ignored.
    void fold_embedding(std::span<const float> embedding);
    void recompute_mean();
    // fold_embedding without the mean, for a caller that folds many and recomputes it once.
    // False when the embedding was ignored.
    bool add_to_sum(std::span<const float> embedding);
};

class TokenEmbeddingArchive {
public:
    static constexpr std::uint64_t kPruneEvery = 256;
    static constexpr double kWindowSecs = 180.0;

    std::vector<ArchivedToken> entries;                                 // append order
    std::map<std::uint32_t, float> segment_f0;                          // positive finite Hz only
    std::map<std::uint32_t, SegmentSignalProfile> segment_profiles;
    std::map<std::int32_t, RetiredSupportSummary> retired;
    std::uint64_t pushes_since_prune = 0;

    // The session start's reset.
    void clear();

    // Appends; every 256th append prunes with the 180 s window at the token's end time. Returns
    // what that prune removed (0 on the other appends).
    std::uint64_t append(ArchivedToken token);
    // Removes entries that ended at or before now - window, folding Support ones into their
    // cluster's retired summary. Nothing happens while eviction is off, for a `now_secs` that
    // is not finite or a window that is not a positive finite number. Returns the count removed.
    std::uint64_t prune_older_than(double window_secs, double now_secs);
    // Re-keys entries and retired summaries from each merged cluster to its survivor. Each
    // entry is mapped once: chains are not followed.
    void apply_merge_map(std::span<const ClusterMerge> merges);
};

}  // namespace qv::diarization

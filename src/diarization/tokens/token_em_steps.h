// The state that the steps of one support-filtered EM pass share, and the steps after the
// segment re-evaluation; for the pass's own files (token_em_*.cpp) only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "diarization/tokens/token_em_pass.h"

namespace qv::diarization::token_diarize {

struct EmPassState {
    TokenCentroidStore& store;
    TokenEmbeddingArchive& archive;
    std::uint64_t tick = 0;
    const std::set<std::uint32_t>* support_eligible = nullptr;
    double now_secs = 0.0;
    // Clusters with at least one Support entry, and per cluster its distinct support segments.
    std::set<std::int32_t> support_clusters;
    std::map<std::int32_t, std::uint64_t> support_segment_count;
    std::vector<SegmentReassign> reassigns;
};

// Step 4: pending segments found clusters or join one (bootstrap and retro-spawn).
void em_found_from_pending(EmPassState& pass);
// Step 5: every centroid rebuilt from support evidence alone.
void em_refit_centroids(TokenCentroidStore& store, const TokenEmbeddingArchive& archive, double now_secs);

// Adds `v` into `sum` (sized on the first add) over the shorter of the two lengths.
void em_accumulate(std::vector<float>& sum, std::span<const float> v);
// `sum` scaled by 1 / count, then to unit length.
void em_finish_mean(std::vector<float>& sum, std::uint64_t count);

// "Speaker 4": the name of a cluster without a label.
std::string em_speaker_name(std::int32_t cluster_id);

// A segment's signal profile and F0 as the archive holds them, for the audit lines.
struct EmSegmentSignals {
    const SegmentSignalProfile* profile = nullptr;
    std::optional<float> f0;
};
EmSegmentSignals em_segment_signals(const TokenEmbeddingArchive& archive, std::uint32_t segment_seq);
// "signals_present={} missing={} f0_seg={} profile={…}" with `f0_name` for "f0_seg".
std::string em_signal_fields(const EmSegmentSignals& signals, std::string_view f0_name);

}  // namespace qv::diarization::token_diarize

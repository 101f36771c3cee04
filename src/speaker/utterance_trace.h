// The utterance side of the attribution trace: what the audio loop knew about one committed
// system-audio utterance (its sound, segmentation, embeddings, cluster scores and the identity
// votes) and the speaker index it finally wrote, compared with the previous utterance and the
// last five seconds. One record gives one row of utterances.csv (90 cells, header below), four
// console lines and an update of the per-speaker statistics the trace sums up at session end.
//
// An UtteranceTrail holds what the comparisons need (previous utterance, recent window, cluster
// statistics) for one session; the attribution trace owns it and calls it under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diarization/live/utterance_report.h"

namespace qv::speaker::attrib_trace {

// Filled by the audio loop's speaker identity, which reports it (diarization/live/utterance_report.h).
using UtteranceRecord = diarization::UtteranceRecord;

// The comparison values of one utterance.
struct UttDerived {
    double t_gap_to_prev = 0.0;
    float wespeaker_cos_to_prev = 1.0f;
    float plda_cos_to_prev = 1.0f;
    float vbx_post_change = 0.0f;
    float rms_delta = 0.0f;
    std::int32_t prev_written_idx = -999;   // -999: no previous utterance
    std::uint32_t boundary_evidence_score = 0;   // 0..4
    float identity_margin = 0.0f;   // nearest_cos - second_cos
    float bayes_factor_log = 0.0f;  // the same difference
    bool orphan_risk = false;
    std::string_view attribution_agreement;   // "all_agree", ... "all_disagree"
    std::int32_t oracle_hypothetical = -1;
    bool oracle_agrees = false;
    float embedding_z_score = 0.0f;
    std::uint32_t attribution_stability_5s = 0;
    bool is_likely_interjection = false;
};

// One speaker index's sums over the session (only indices above 0).
struct ClusterStats {
    std::vector<float> embedding_sum;   // as long as the first utterance's embedding
    std::uint64_t n_utterances = 0;
    double total_duration_s = 0.0;
    double first_seen = 0.0;   // start of the first utterance
    double last_seen = 0.0;    // end of the latest
    std::uint64_t embedding_count = 0;
    std::uint64_t f0_count = 0;
    std::uint64_t rms_count = 0;
    float sum_sq_norms = 0.0f;
    float f0_sum = 0.0f;
    float rms_sum = 0.0f;
};

class UtteranceTrail {
public:
    // The record's comparison values; then the record joins the window, its speaker's statistics
    // (index above 0) and becomes the previous utterance.
    UttDerived observe(const UtteranceRecord& record);
    const std::map<std::int32_t, ClusterStats>& clusters() const { return clusters_; }

private:
    struct PrevUttState {
        std::vector<float> wespeaker_embedding;
        std::vector<float> plda_embedding;
        double t_end = 0.0;
        std::int32_t written_idx = 0;
        float vbx_best_post = 0.0f;
        float rms_mean = 0.0f;
    };
    std::optional<PrevUttState> prev_;
    std::deque<std::pair<double, std::int32_t>> window_;   // (t_start, written_idx), oldest first
    std::map<std::int32_t, ClusterStats> clusters_;
};

// The header of utterances.csv and one data line, both without line feed.
std::string_view utterances_header();
std::string serialize_utt_row(const UtteranceRecord& record, const UttDerived& derived);
// The four "[attrib-trace]" console lines of one utterance, without line feeds.
std::array<std::string, 4> utterance_console_lines(const UtteranceRecord& record, const UttDerived& derived);

}  // namespace qv::speaker::attrib_trace

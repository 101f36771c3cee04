// A second, purely acoustic chance for the candidates adaptive promotion did not promote: one
// voice prototype per final speaker label (the mean of its rows' unit embeddings), and a
// candidate is recovered when the rows on either side sit closer to two different prototypes,
// by a clearly larger margin than the session's typical candidate (mean + 1 std of the shifts).
// Pure; runs on the re-pass's worker thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "diarization/segment_row.h"

namespace qv::speaker {

struct UncertainCandidate {
    std::string source;   // "token_gap" or "silence_gap"
    double t = 0.0;
};

// Unit vectors by key (the speaker number of the label minus 1), in key order.
using Prototypes = std::map<std::uint32_t, std::vector<float>>;

struct CandidateScore {
    std::optional<std::uint32_t> arg_pre;
    std::optional<std::uint32_t> arg_post;
    std::optional<float> max_pre;
    std::optional<float> max_post;
    std::optional<float> shift;
};

struct PrototypeDecision {
    std::optional<std::uint32_t> arg_pre;
    std::optional<std::uint32_t> arg_post;
    std::optional<float> max_pre_sim;
    std::optional<float> max_post_sim;
    std::optional<float> shift_score;
    std::string source;
    double t = 0.0;
    bool recovered = false;
};

struct PrototypeFeedbackResult {
    std::vector<double> recovered_times;   // sorted, de-duplicated at 0.05 s
    std::vector<PrototypeDecision> decisions;
    std::uint64_t n_prototypes = 0;
    std::uint64_t n_candidates = 0;
    std::uint64_t n_recovered = 0;
    std::uint64_t n_rejected = 0;
    std::uint64_t n_skipped = 0;
    float shift_threshold = 0.0f;
    float shift_median = 0.0f;
    float shift_mad = 0.0f;
};

// The key of "Speaker N" / "Speaker +N" with N >= 1: N - 1.
std::optional<std::uint32_t> prototype_key(std::string_view label);

Prototypes build_prototypes(std::span<const diarization::SegmentRow> segments,
                            const diarization::RowEmbeddings& row_embeddings,
                            const diarization::WorkingLabels& labels);

CandidateScore score_candidate(const std::vector<float>* pre, const std::vector<float>* post,
                               const Prototypes& prototypes);

PrototypeFeedbackResult reevaluate_uncertain(std::span<const UncertainCandidate> candidates,
                                             std::span<const diarization::SegmentRow> segments,
                                             const diarization::RowEmbeddings& row_embeddings,
                                             const diarization::WorkingLabels& labels);

}  // namespace qv::speaker

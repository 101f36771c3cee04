// Speaker changes inside rows: long pauses between a row's tokens and long low-energy stretches
// of the session audio become candidates, those not within 0.5 s of an ensemble boundary are
// put to the local model in growing batches (batch_verify), and a candidate is promoted when
// the model's belief that it is a real change clears a threshold set by the session's own
// confident answers (the 70th percentile of them, never below 0.7). The audio is read in place.
// Runs on the re-pass's worker thread; writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/segment_row.h"
#include "speaker/batch_verify.h"

namespace qv::db {
class Database;
}

namespace qv::speaker {

struct PromotionCandidate {
    std::string source;   // "token_gap" or "silence_gap"
    double t = 0.0;       // midpoint of the gap
    double gap = 0.0;     // seconds
};

struct PromotionDecision {
    double t = 0.0;
    std::string source;
    double gap_duration_s = 0.0;
    std::optional<std::string> llm_verdict;   // none when the check failed
    std::optional<double> is_real_conf;
    std::uint64_t latency_ms = 0;
    std::string reason;
    bool kept = false;
};

struct PromotionResult {
    std::vector<double> promoted;   // sorted, de-duplicated at 0.05 s
    std::vector<PromotionDecision> decisions;
    std::vector<double> yes_confs;  // sorted
    std::uint64_t n_candidates = 0;
    std::uint64_t n_promoted = 0;
    std::uint64_t llm_calls = 0;
    std::uint64_t llm_failures = 0;
    std::uint64_t llm_total_ms = 0;
    std::uint64_t llm_max_ms = 0;
    std::uint64_t elapsed_ms = 0;
    double session_threshold = 0.7;
};

// `samples`: the session audio, 16 kHz mono. `llm_url`: the chat-completions endpoint; without
// one the pass is skipped.
PromotionResult promote(std::span<const double> ensemble_boundaries, std::span<const float> samples,
                        std::span<const diarization::SegmentRow> segments, db::Database& db,
                        std::string_view session_id, std::span<const SegmentTranscript> transcripts,
                        const std::optional<std::string>& llm_url);

// The candidates before de-duplication: the 15 longest token gaps (read from `token_features`),
// then the silence gaps among the 15 longest silent runs of `samples`.
std::vector<PromotionCandidate> collect_token_gaps(std::span<const diarization::SegmentRow> segments,
                                                   db::Database& db, std::string_view session_id);
std::vector<PromotionCandidate> collect_silence_gaps(std::span<const float> samples,
                                                     std::span<const diarization::SegmentRow> segments);

// The threshold of the sorted `yes_confs`: the value at round((n - 1) x 0.7), at least 0.7.
double promotion_threshold(std::span<const double> yes_confs);

std::vector<double> union_with_ensemble(std::span<const double> ensemble, std::span<const double> promoted);

}  // namespace qv::speaker

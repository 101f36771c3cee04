// The three-signal vote on the final re-pass's cluster boundaries (the times where the final
// label changes between neighbouring rows): A, how far apart the speaker embeddings of the rows
// on either side are; B, how different their pooled voice features are (multimodal_fp_filter);
// C, whether the local model, reading the transcript around it, hears a new speaker
// (batch_verify). A and B vote against the session's median z-score, C against an absolute
// belief of 0.5; two keep votes keep a boundary. A failed model check drops C for that boundary
// alone. Runs on the re-pass's worker thread; writes nothing.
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

struct BoundaryVote {
    double t = 0.0;
    float signal_a_raw = 0.0f;
    float signal_a_z = 0.0f;
    bool signal_a_keep = false;
    float signal_b_raw = 0.0f;
    float signal_b_z = 0.0f;
    bool signal_b_keep = false;
    std::optional<double> signal_c_conf;   // none when the model check failed
    std::optional<float> signal_c_z;
    bool signal_c_keep = false;
    std::uint32_t votes = 0;
    std::uint32_t available_signals = 2;
    bool keep = false;
};

struct EnsembleResult {
    std::vector<double> kept_boundaries;     // sorted, de-duplicated at 0.05 s
    std::vector<BoundaryVote> boundary_votes;   // one per input boundary, input order
    std::optional<float> signal_c_z_threshold;
    std::uint64_t llm_calls = 0;
    std::uint64_t llm_failures = 0;
    std::uint64_t llm_total_ms = 0;
    std::uint64_t llm_max_ms = 0;
    std::uint64_t elapsed_ms = 0;
    float threshold_a = 0.0f;
    float threshold_b = 0.0f;
};

// The median, the MAD around it and the threshold median + 0 x MAD.
struct SessionThreshold {
    float threshold = 0.0f;
    float median = 0.0f;
    float mad = 0.0f;
};
SessionThreshold session_threshold(std::span<const float> values);

// `llm_url`: the model server's chat-completions endpoint.
EnsembleResult run_ensemble(std::span<const double> boundaries, std::span<const diarization::SegmentRow> segments,
                            const diarization::RowEmbeddings& row_embeddings, db::Database& db,
                            std::string_view session_id, std::span<const SegmentTranscript> transcripts,
                            std::string_view llm_url);

// The first 8 characters of a session id for log lines (all of it when shorter).
std::string_view short_session_id(std::string_view session_id);

}  // namespace qv::speaker

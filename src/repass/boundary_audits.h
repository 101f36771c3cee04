// Step 21 of the re-clustering pass: how strongly the voice changes across every boundary between
// neighbouring rows, and whether that agrees with the settled labels on both sides. Two audits
// over the boundary-signal contrast: dense tokens (one per 1 s speaker-embedding window, with the
// nearest 2 s window and the voice frames around it) and the session's stored word tokens. Log
// lines, and records in the diarization debug log when it is open; nothing else changes.
// Runs on the re-pass's worker thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "diarization/segment_row.h"
#include "diarization/tokens/boundary_signal_contrast.h"
#include "repass/recluster_frame.h"

namespace qv::repass {

// The index in [window, n - window] whose time is nearest `t` (the earlier on ties); none when
// the range is empty. Tokens are in time order.
std::optional<std::size_t> nearest_reportable_token(std::span<const db::TokenFeatures> tokens, std::size_t window,
                                                    double t);

struct AuditCounts {
    std::size_t audited_edges = 0;
    std::size_t strong_edges = 0;
    std::size_t strong_candidates = 0;
    double mean_offset = 0.0;   // dense audit only; 0 with no audited edge
    double max_offset = 0.0;
};

// The dense audit; none when it was skipped for too few dense rows.
std::optional<AuditCounts> audit_dense_boundaries(std::span<const diarization::SegmentRow> rows,
                                                  const diarization::WorkingLabels& labels,
                                                  std::span<const db::TokenFeatures> dense_tokens,
                                                  std::size_t voice_frames, const std::string& session_id);

// The token audit; none when the tokens could not be read or were too few.
std::optional<AuditCounts> audit_token_boundaries(std::span<const diarization::SegmentRow> rows,
                                                  const diarization::WorkingLabels& labels,
                                                  const Result<std::vector<db::TokenFeatures>>& tokens,
                                                  const std::string& session_id);

void set_boundary_audit_step(SecondHalfSteps& steps);

}  // namespace qv::repass

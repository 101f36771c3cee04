// The span metadata every row this subsystem writes carries (the five span columns of
// `segments`, written together by db::set_segment_span_metadata_by_id), and the writer of the
// metadata of a split's children.
//
//   speaker_span_metadata::persist_split_child_metadata(db, child_ids, children, std::nullopt,
//       std::vector<SplitBoundary>{{4, BoundarySource::TokenPause}}, "span_atomizer",
//       speaker_span_metadata::kIdentityRefining);
//
// Vocabulary:
// - span status: span_status_word (speaker_span_decision.h); a row without one reads as "clean";
// - boundary source: a BoundarySource name (a split child's left boundary, else its right), or
//   "TokenOverlap", "full_decode_gap", "live_full_decode_gap", "full_decode_lane_conflict" from
//   the session-end repairs; NULL when none is known;
// - speaker identity status: "pending", "assigned", "assign_only", "final", "refining",
//   "pending_identity". The database stores "pending" instead unless the status is "final", or
//   the row's speaker index is 0 or more and the span is "clean";
// - evidence: a compact JSON object, keys in byte order; a child written without a decision gets
//   boundary_left, boundary_right (names or null), source, status, token_end, token_start;
// - token source tags of `segment_tokens`: "live_parent", "live_unsplit", "live_split", and the
//   evidence source name of each session-end repair.
//
// Thread rule: the caller's Database on the caller's thread. A failed write is logged and the
// next child is written; nothing is reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "diarization/spans/speaker_span_decision.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::diarization {

// A cut of a parent row: the index of the first token of the right piece, and what made it.
struct SplitBoundary {
    std::size_t token_index = 0;
    BoundarySource source = BoundarySource::External;
};

namespace speaker_span_metadata {

inline constexpr std::string_view kIdentityPending = "pending";
inline constexpr std::string_view kIdentityAssigned = "assigned";
inline constexpr std::string_view kIdentityAssignOnly = "assign_only";
inline constexpr std::string_view kIdentityFinal = "final";
inline constexpr std::string_view kIdentityRefining = "refining";
inline constexpr std::string_view kIdentityPendingIdentity = "pending_identity";

// Child j (rows paired with ids by position, as far as both lists reach) covers the parent's
// tokens [P, P + its token count), P running on from 0. With its decision (decisions[j] when
// given) the decision's status, boundaries (else the split boundaries at P and at the end),
// evidence and confidence are written; without, status "clean", the evidence object above and
// confidence 0.6. A child of negative speaker index gets identity "pending", the others
// `identity_status`. A failure logs "[span-metadata] write failed child_id=... source=...".
void persist_split_child_metadata(db::Database& db, std::span<const std::int64_t> child_ids,
                                  std::span<const transcription::Segment> children,
                                  std::optional<std::span<const SpanChildDecision>> decisions,
                                  std::span<const SplitBoundary> boundaries, std::string_view source,
                                  std::string_view identity_status);

}  // namespace speaker_span_metadata

}  // namespace qv::diarization

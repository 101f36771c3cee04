// Where one transcript row must be cut into single-speaker children, and how far each child
// can be trusted. The row's token feature rows give the evidence (pyannote speaker changes,
// embeddings, overlap); the span builder finds acoustically homogeneous spans; the materializer
// turns span boundaries and lexical turn shapes into cut points; cuts that would strand a
// sentence's last word or two on the wrong side are moved; every child gets a status, its
// boundaries, a confidence and an evidence record for the row's span metadata.
//
//   auto rows = db.get_token_features_for_time_range(sid, row.start - 0.05, row.end + 0.05);
//   auto evidence = rows ? speaker_span_decision::evidence_from_token_rows(*rows) : SpanDecisionEvidence{};
//   auto decision = speaker_span_decision::decide_speaker_spans(row.tokens, std::move(evidence),
//       {.min_side_tokens = 2, .lexical_turn_shapes = true, .terminal_punctuation_splits = true,
//        .dialogue_turn_cues = true});
//
// Evidence record of a child (one compact JSON object, keys in byte order, always all 14):
// best_split_gain, boundary_left, boundary_right, corroborating_families, embedding_windows,
// max_pairwise_distance, max_signal_shift_z, overlap_fraction, purity, self_sim_p10,
// signature_status, status, token_end, token_start. Numbers come from the child's covering span
// (0 / null without one); 32-bit values are widened to 64 bits (0.45 prints as
// 0.44999998807907104) and a value that is not finite is null.
//
// Thread rule: pure functions; nothing here touches the database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/token_features.h"
#include "diarization/spans/speaker_span_builder.h"
#include "diarization/spans/speaker_span_materializer.h"

namespace qv::diarization {

// A child's span status, stored as its word; the order is fixed (indices 0 to 3).
enum class SpanStatus : std::uint8_t { Clean, PendingIdentity, Disputed, Overlap };
// "clean", "pending_identity", "disputed", "overlap".
std::string_view span_status_word(SpanStatus status);

struct SpanDecisionOptions {
    std::size_t min_side_tokens = 1;         // fewest tokens on each side of a cut (0 acts as 1)
    bool lexical_turn_shapes = false;        // the materializer cuts on short replies and statements
    bool terminal_punctuation_splits = false;   // every sentence end is a cut candidate
    bool dialogue_turn_cues = false;         // lexical turn cues join the boundary candidates
};

// The evidence of one row: the builder's inputs. The empty evidence is valid.
using SpanDecisionEvidence = SpanBuildInputs;

struct SpanChildDecision {
    std::string text;
    std::string evidence_json;
    std::size_t token_start = 0;   // tokens [token_start, token_end) of the row
    std::size_t token_end = 0;
    double start_time = 0.0;
    double end_time = 0.0;
    float confidence = 0.0f;
    SpanStatus status = SpanStatus::Clean;
    std::optional<BoundarySource> boundary_left;
    std::optional<BoundarySource> boundary_right;
};

struct SpeakerSpanDecision {
    std::vector<SpeakerSpan> spans;
    std::vector<MaterializedSplit> splits;    // by token index
    std::vector<SpanChildDecision> children;  // cover the tokens in order, without gap or overlap
};

namespace speaker_span_decision {

// The evidence of a row from its token feature rows (time order). Rows whose start, or larger of
// start and end, is not finite are skipped. Consecutive rows of one pyannote label form a group;
// a labelled group of at least 0.45 s with at least 2 lexical rows gives PyannoteSpeakerChange
// candidates (0.88) at its edges towards other groups. Embedding windows at row midpoints;
// overlap regions for lexical rows of overlap ratio >= 0.35; one signal record per row.
SpanDecisionEvidence evidence_from_token_rows(std::span<const db::TokenFeatureRow> rows);
// One row's voice signals; values that are absent or not finite (also as float) are left out.
SpanTokenSignals signals_from_token_row(const db::TokenFeatureRow& row);

// Never fails; no tokens give an empty decision.
SpeakerSpanDecision decide_speaker_spans(std::span<const TokenTiming> tokens, SpanDecisionEvidence evidence,
                                         SpanDecisionOptions options);

// The pyannote label of most signal records whose midpoint lies in [t0, t1]; none on a tie, for
// no label, or for a bad range.
std::optional<std::int32_t> dominant_pyannote_signal(std::span<const SpanTokenSignals> signals, double t0, double t1);
// The smallest span containing [token_start, token_end) (the earliest on ties); otherwise the
// only span, or the nearest by the distance of both ends. None for no spans.
const SpeakerSpan* best_covering_span(std::span<const SpeakerSpan> spans, std::size_t token_start,
                                      std::size_t token_end);
// By the covering span's purity; NoSignal or no span is "clean" only for a child without
// boundaries with at least 4 lexical tokens lasting at least 1.0 s.
SpanStatus status_for_child(std::optional<SpanPurity> purity, std::span<const TokenTiming> tokens,
                            std::size_t token_start, std::size_t token_end, std::optional<BoundarySource> left,
                            std::optional<BoundarySource> right);
// The purity's base plus the larger increment of the two boundaries, at most 0.98.
float confidence_for_child(const SpeakerSpan* span, std::optional<BoundarySource> left,
                           std::optional<BoundarySource> right);
std::string evidence_json(const SpeakerSpan* span, std::size_t token_start, std::size_t token_end, SpanStatus status,
                          std::optional<BoundarySource> left, std::optional<BoundarySource> right);
// The record of the child over tokens [token_start, token_end) of a row cut at `splits`: its
// boundaries the splits at its edges (else its covering span's), its status, confidence and
// evidence from that span. 0 <= token_start < token_end <= tokens.size().
SpanChildDecision child_decision(std::span<const TokenTiming> tokens, std::span<const SpeakerSpan> spans,
                                 std::span<const MaterializedSplit> splits, std::size_t token_start,
                                 std::size_t token_end);
// The child ranges of a row of n tokens cut at `split_indices` (any order; indices outside
// (0, n) and repeats ignored).
std::vector<std::pair<std::size_t, std::size_t>> child_token_ranges(std::span<const std::size_t> split_indices,
                                                                    std::size_t n);

}  // namespace speaker_span_decision

}  // namespace qv::diarization

/*
 * Walks the children of a split row in order, keeping a running token offset so that each child's
 * range in the parent follows from the token counts before it. The two ends of that range are
 * looked up among the cuts, which fill in a boundary that the child's decision leaves open or that
 * has no decision at all. Each child then gets a database write of its own, so a failure costs
 * that child its metadata and no other.
 */
#include "diarization/spans/speaker_span_metadata.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "db/speaker_labels.h"

namespace qv::diarization::speaker_span_metadata {
namespace {

// A child cut without a span decision has no score of its own; 0.6 keeps it weak (0.65 or less)
// for the later passes, so they may still repair it.
constexpr float kMetaUndecidedConfidence = 0.6f;

// An exact match on the token index; when two cuts share an index, the first in the list gives the
// source.
std::optional<BoundarySource> meta_boundary_at(std::span<const SplitBoundary> boundaries, std::size_t index) {
    for (const auto& b : boundaries)
        if (b.token_index == index) return b.source;
    return std::nullopt;
}

nlohmann::json meta_name(std::optional<BoundarySource> s) {
    return s ? nlohmann::json(boundary_source_name(*s)) : nlohmann::json(nullptr);
}

}  // namespace

void persist_split_child_metadata(db::Database& db, std::span<const std::int64_t> child_ids,
                                  std::span<const transcription::Segment> children,
                                  std::optional<std::span<const SpanChildDecision>> decisions,
                                  std::span<const SplitBoundary> boundaries, std::string_view source,
                                  std::string_view identity_status) {
    std::size_t p = 0;
    for (std::size_t j = 0; j < std::min(child_ids.size(), children.size()); ++j) {
        // Children of 4 and 3 tokens cover [0, 4) and [4, 7), so a cut at token 4 is the right
        // boundary of the first and the left boundary of the second.
        const std::size_t r = p + children[j].tokens.size();
        // A decision list shorter than the children leaves the later ones undecided instead of
        // being read past its end.
        const SpanChildDecision* decision = decisions && j < decisions->size() ? &(*decisions)[j] : nullptr;
        const SpanStatus status = decision ? decision->status : SpanStatus::Clean;
        auto left = decision ? decision->boundary_left : std::nullopt;
        if (!left) left = meta_boundary_at(boundaries, p);
        auto right = decision ? decision->boundary_right : std::nullopt;
        if (!right) right = meta_boundary_at(boundaries, r);

        db::SpanMetadata span{.span_status = std::string(span_status_word(status))};
        // With no cut at token 0, the first child is named after the cut at its end; with neither
        // boundary known the field is left unset.
        if (auto named = left ? left : right) span.span_boundary_source = std::string(boundary_source_name(*named));
        if (decision) {
            span.span_evidence_json = decision->evidence_json;
            span.span_confidence = decision->confidence;
        } else {
            nlohmann::json evidence = {{"boundary_left", meta_name(left)},
                                       {"boundary_right", meta_name(right)},
                                       {"source", source},
                                       {"status", span_status_word(status)},
                                       {"token_end", r},
                                       {"token_start", p}};
            span.span_evidence_json = evidence.dump();
            span.span_confidence = kMetaUndecidedConfidence;
        }
        span.speaker_identity_status =
            std::string(children[j].speaker_index < 0 ? kIdentityPending : identity_status);
        if (auto written = db::set_segment_span_metadata_by_id(db, child_ids[j], span); !written)
            log("[span-metadata] write failed child_id={} source={}: {}", child_ids[j], source,
                written.error().message());
        // Reached after a failed write too, because the next child's start depends on token counts
        // and not on what was stored.
        p = r;
    }
}

}  // namespace qv::diarization::speaker_span_metadata

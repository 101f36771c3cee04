/*
 * Tallies span purities, writes split points as short text, and cuts a stored row into child
 * segments. The cut follows a fixed order: the row and its tokens become one parent segment, the
 * splitter divides it, each child sheds leftovers at its front, and the children's texts and times
 * are settled last, from the tokens that remain. Nothing is kept between calls; the counters live
 * in the caller's summary.
 */
#include "diarization/spans/speaker_span_atomizer.h"

#include <iterator>

#include <fmt/format.h>

#include "diarization/spans/span_boundary_tokens.h"
#include "diarization/spans/speaker_span_atomizer_merge.h"

namespace qv::diarization::speaker_span_atomizer {

void count_span_purity(SpanAtomizeSummary& summary, SpanPurity purity) {
    switch (purity) {
        case SpanPurity::Clean: ++summary.purity_clean; return;
        case SpanPurity::Mixed: ++summary.purity_mixed; return;
        case SpanPurity::Overlap: ++summary.purity_overlap; return;
        case SpanPurity::TooShort: ++summary.purity_short; return;
        // Leaving the switch instead of returning lets a value outside the enumeration land in the
        // same counter, so each call raises exactly one.
        case SpanPurity::NoSignal: break;
    }
    ++summary.purity_nosig;
}

std::string describe_split_points(std::span<const MaterializedSplit> splits) {
    std::string out;
    for (const auto& s : splits) {
        if (!out.empty()) out.push_back(',');
        fmt::format_to(std::back_inserter(out), "{}:{}:{}", s.token_index, boundary_source_name(s.source),
                       materialization_reason_name(s.reason));
    }
    return out;
}

std::expected<std::vector<transcription::Segment>, transcription::SplitError> split_row_at_points(
    const db::TranscriptSegment& row, std::span<const TokenTiming> tokens, std::span<const MaterializedSplit> splits) {
    transcription::Segment parent{.sequence_number = static_cast<std::uint32_t>(row.sequence_number),
                                  .speaker = row.speaker,
                                  .speaker_index = row.speaker_index,
                                  .audio_source = row.audio_source,
                                  .text = row.text,
                                  .start_time_seconds = row.start_time_seconds,
                                  .end_time_seconds = row.end_time_seconds,
                                  .confidence = row.confidence,
                                  .is_final = row.is_final,
                                  .tokens = {tokens.begin(), tokens.end()}};
    std::vector<transcription::SplitPoint> points;
    points.reserve(splits.size());
    for (const auto& s : splits)
        points.push_back({.speaker = row.speaker, .token_index = s.token_index, .speaker_index = row.speaker_index});
    auto children = transcription::split_segment(parent, points);
    if (!children) return children;
    // The strip gives nothing when a child is unchanged or holds only punctuation. Such a child
    // stays as it was cut, so this loop never changes the number of children.
    for (auto& child : *children)
        if (auto stripped = span_boundary_tokens::strip_leading_orphan_punctuation(child)) child = std::move(*stripped);
    normalize_child_surfaces_from_owned_tokens(*children);
    return children;
}

}  // namespace qv::diarization::speaker_span_atomizer

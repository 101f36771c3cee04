// The session span atomizer: after a meeting's whole recording has been decoded again, it cuts
// every system row into single-speaker children and repairs the fragments the cutting and the
// live pipeline left behind. This header holds what its passes share: the summary of counters
// it returns, the written form of its split points, and the cut of a stored row into cleaned
// children.
//
//   SpanAtomizeSummary summary;
//   speaker_span_atomizer::count_span_purity(summary, span.purity);
//   auto children = speaker_span_atomizer::split_row_at_points(row, tokens, splits);
//
// Thread rule: plain values and pure functions.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "db/records.h"
#include "diarization/spans/speaker_span_builder.h"
#include "diarization/spans/speaker_span_materializer.h"
#include "transcription/segment.h"
#include "transcription/splitter.h"

namespace qv::diarization {

// What one atomizer run did; every counter starts at 0.
struct SpanAtomizeSummary {
    std::size_t rows = 0;   // rows given
    std::size_t probed = 0;
    std::size_t with_tokens = 0;
    std::size_t context_candidate_windows = 0;
    std::size_t context_material_windows = 0;
    std::size_t context_splits = 0;
    std::size_t raw_fired = 0;
    std::size_t raw_splits = 0;
    std::size_t material_fired = 0;
    std::size_t material_splits = 0;
    std::size_t children = 0;
    std::size_t failed = 0;
    std::size_t cross_row_splices = 0;
    std::size_t purity_clean = 0;
    std::size_t purity_mixed = 0;
    std::size_t purity_overlap = 0;
    std::size_t purity_short = 0;
    std::size_t purity_nosig = 0;
    bool operator==(const SpanAtomizeSummary&) const = default;
};

namespace speaker_span_atomizer {

// One more span of this purity.
void count_span_purity(SpanAtomizeSummary& summary, SpanPurity purity);

// "7:TokenPunctuation:TerminalPunctuation,12:TurnCue:QuestionHandoff": index, source and reason
// of each split point, joined by ",".
std::string describe_split_points(std::span<const MaterializedSplit> splits);

// The stored row as a decoded segment over `tokens`, cut at the split points with the row's own
// speaker on every child; each child then loses the leftovers of its cut at its front and takes
// the text and times of the tokens it owns. The splitter's refusal comes back as it is.
std::expected<std::vector<transcription::Segment>, transcription::SplitError> split_row_at_points(
    const db::TranscriptSegment& row, std::span<const TokenTiming> tokens, std::span<const MaterializedSplit> splits);

}  // namespace speaker_span_atomizer

}  // namespace qv::diarization

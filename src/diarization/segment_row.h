// The transcript rows of a finished session as the final re-pass works on them, and the lists it
// keeps beside them, one element per row in the same order (time order):
//
//   rows            SegmentRow            read-only for every pass but the re-pass's own driver
//   labels          WorkingLabels         "Speaker <n>" (n from 1) or none; the label reviews
//                                         change it in place
//   texts           RowTexts              the stored text of the row's id when the re-pass read
//                                         the rows again ("" when no stored row has that id)
//   row_embeddings  RowEmbeddings         the pooled speaker embedding the clustering used; none
//                                         for a row that was not clustered
//
// The re-pass owns all four for one run; a pass that takes them borrows them for its call and
// checks that their lengths agree. Plain values; no thread rule beyond the owner's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::diarization {

// Copied from a stored system-audio row that carries a speaker and ends after it starts.
struct SegmentRow {
    std::optional<std::int32_t> split_index;          // place among the children of a split row
    std::optional<std::int64_t> parent_segment_id;    // the row it was split from
    std::string speaker;
    std::optional<std::string> span_status;           // "clean" (any ASCII case): one speaker only
    std::optional<std::string> span_boundary_source;
    std::optional<std::string> speaker_identity_status;   // "final", "assigned": identity committed
    std::int64_t id = 0;
    double start = 0.0;   // seconds on the recording's clock
    double end = 0.0;
    std::int32_t sequence_number = 0;
    std::int32_t speaker_index = 0;   // 0 microphone, 1... system speakers, -1 pending

    // Never below 0.
    double duration() const { return std::max(0.0, end - start); }
    bool operator==(const SegmentRow&) const = default;
};

using WorkingLabels = std::vector<std::optional<std::string>>;
using RowTexts = std::vector<std::string>;
using RowEmbeddings = std::vector<std::optional<std::vector<float>>>;

}  // namespace qv::diarization

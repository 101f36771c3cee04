// The pending-identity label gate of the final re-pass: a generic label ("Speaker 4", what a
// speaker nobody named is called) that nothing supports and whose rows all still wait for a
// settled identity is removed when it covers one row or at most 4 s of speech: such a label is
// more likely clustering noise than a person. Its rows are left without a label. Labels that do
// not begin with "Speaker " (a person's name) are never touched.
//
// A label is supported when one of its rows is in the clustering's support set, or the stored
// row already carries that speaker (the same trimmed name, or index N for "Speaker N"). A row is
// pending when its stored speaker index is negative, its identity status is "refining" or
// "pending", its span status is "overlap", "pending_identity", "disputed", "TooShort" or
// "NoSignal", or its span confidence is at most 0.6.
//
// Pure: changes only the label list it is given, on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "db/records.h"
#include "diarization/segment_row.h"

namespace qv::speaker::speaker_label_confidence_gate {

struct GateResult {
    std::size_t cleared = 0;    // rows whose label was removed
    std::size_t reviewed = 0;   // distinct generic labels examined
    bool operator==(const GateResult&) const = default;
};

// `stored`: the session's rows as stored, any order (the later of two with one id counts);
// `support_rows`: indices into `rows` the clustering used as support.
GateResult clear_unsupported_pending_identity_labels(std::span<const diarization::SegmentRow> rows,
                                                     std::span<std::optional<std::string>> labels,
                                                     std::span<const db::TranscriptSegment> stored,
                                                     std::span<const std::size_t> support_rows);

}  // namespace qv::speaker::speaker_label_confidence_gate

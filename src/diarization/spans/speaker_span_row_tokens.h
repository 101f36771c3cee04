// A stored transcript row's tokens with their timings: the row's own `segment_tokens` when it
// has any; otherwise the token feature rows of its time range whose words spell the row's text,
// aligned by their alignment keys (lower-cased word characters, nothing else).
//
//   auto tokens = speaker_span_row_tokens::recover_row_token_timings(db, sid, row,
//                                                                    "span-atomize terminal-bridge current", 0.05);
//   if (tokens.empty()) continue;   // no timing for this row
//
// Stored tokens keep their probability; aligned ones get 1.0. When several runs of feature rows
// spell the text, the one whose first start and last end lie closest to the row's start and end
// wins (the earliest on ties); when the text ends in a non-word character, punctuation-only rows
// right after the match are taken along.
//
// Thread rule: the caller's Database on the caller's thread. Failures are log lines
// ("[span-row-tokens] <caller tag> ...") and an empty list, never an error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
struct SegmentTokenRow;
struct TokenFeatureRow;
}

namespace qv::diarization::speaker_span_row_tokens {

using speaker_span_atomizer::append_alignment_text;
using speaker_span_atomizer::preview_text;

// `caller_tag` names the caller and the row's role in log lines; the feature rows read are those
// whose midpoint lies in the row's time range widened by `padding_secs` on both sides.
std::vector<transcription::TokenTiming> recover_row_token_timings(db::Database& db, std::string_view session_id,
                                                                  const db::TranscriptSegment& row,
                                                                  std::string_view caller_tag, double padding_secs);

// Stored tokens with their text, times and probability.
std::vector<transcription::TokenTiming> tokens_from_stored(std::span<const db::SegmentTokenRow> stored);
// Feature rows as tokens: their text and times, probability 1.0.
std::vector<transcription::TokenTiming> tokens_from_feature_rows(std::span<const db::TokenFeatureRow> features);
// The feature rows' texts joined as they stand: what a failed alignment logs as fetched.
std::string joined_feature_text(std::span<const db::TokenFeatureRow> features);

// Feature rows [first, last] of a time-ordered list.
struct FeatureRun {
    std::size_t first = 0;
    std::size_t last = 0;   // inclusive
    bool operator==(const FeatureRun&) const = default;
};

// The run of `features` whose alignment keys spell the alignment key of the row's text, as
// recover_row_token_timings aligns it; none for an empty key, no rows or no run.
std::optional<FeatureRun> align_row_text_to_feature_rows(std::span<const db::TokenFeatureRow> features,
                                                         const db::TranscriptSegment& row);

}  // namespace qv::diarization::speaker_span_row_tokens

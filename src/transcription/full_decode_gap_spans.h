// Decoded text that no stored transcript row carries: what a second decode of the audio finds
// between or inside the live rows, to be stored as new rows. A span may absorb live rows that
// carry the same speech badly; those go when the span is stored, if deleting them loses no
// words. The builder that compares a decode with the rows is not part of this build; the live
// gap repair takes it, and the delete test, as seams.
// Plain values; a span refers to rows only by id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transcription/segment.h"

namespace qv::transcription {

struct FullDecodeGapSpan {
    std::string text;
    std::vector<TokenTiming> tokens;              // in time order
    std::vector<std::int64_t> absorbed_row_ids;   // empty when it only fills a gap
    double start = 0.0;                           // the first token's start
    double end = 0.0;                             // the last token's end (or start)
    double mean_prob = 0.0;                       // over its content tokens
    std::int64_t left_row_id = 0;                 // the rows that bound it
    std::int64_t right_row_id = 0;
};

}  // namespace qv::transcription

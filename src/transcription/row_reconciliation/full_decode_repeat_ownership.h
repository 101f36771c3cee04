// Whether a decoded chunk only repeats the gap span emitted just before it. A second decode can
// hear one sentence twice (a hallucinated repeat, or two overlapping decode windows); the copy
// must not become a second row. Only a span that filled a gap without absorbing rows counts: a
// span that replaced rows is a correction, and a chunk after it is new text.
//
// Thread rule: pure.
#pragma once

#include <span>

#include "transcription/row_reconciliation/full_decode_gap_spans.h"
#include "transcription/segment.h"

namespace qv::transcription {

// The claim is the newest span that ends by the chunk's start + 0.25 s. The chunk (4+ words,
// 18+ normalised characters) repeats it when the claim absorbs nothing, started at most 180 s
// before the chunk (or 0.25 s after), and has the same normalised characters or the same number
// of words matching position by position.
bool token_chunk_repeats_prior_unabsorbed_gap_claim(std::span<const TokenTiming> tokens,
                                                    std::span<const FullDecodeGapSpan> spans);

}  // namespace qv::transcription

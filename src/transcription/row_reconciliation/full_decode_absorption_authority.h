// May a row that a gap span absorbs be deleted? Deleting a transcript row loses its text for
// good, so the final re-pass, the live gap repair and the gap-span builder's last filter all ask
// here first. A row may go when its words are covered:
//   1. losslessly by the spans that absorb it (absorbed_row_delete_is_lossless);
//   2. by those spans together with the rows of its lane that stay and lie within 0.25 s of it
//      (or overlap it by more than 0.05 s): all its words in order, its characters as one run,
//      or (5+ words) 86 % of its characters in order with one word missing at most;
//   3. for a row that does not end a sentence (3+ words), by the absorbing spans from their
//      first words on: the spans finish a sentence, reach within 0.25 s of both row ends, hold
//      70 % of its words (or a run of 78 % of its characters), and the row's first characters
//      (55 %, and 24 or all) open the spans' text.
// Any doubt keeps the row.
//
// Thread rule: pure.
#pragma once

#include <span>

#include "db/records.h"
#include "transcription/row_reconciliation/full_decode_gap_spans.h"
#include "transcription/row_reconciliation/full_decode_text_ownership.h"

namespace qv::transcription {

bool absorbed_row_delete_is_authorized(const db::TranscriptSegment& row, std::span<const db::TranscriptSegment> rows,
                                       std::span<const FullDecodeGapSpan> spans);
// The same over references; `rows` may hold the row itself (it is skipped by id).
bool absorbed_row_delete_is_authorized_for_refs(const db::TranscriptSegment& row, RowRefs rows,
                                                std::span<const FullDecodeGapSpan> spans);

}  // namespace qv::transcription

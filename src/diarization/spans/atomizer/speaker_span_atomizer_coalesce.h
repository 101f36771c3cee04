// The last clean-up of a finished session's system-audio transcript, run by the final re-pass
// after the final speaker labels are written, and again when the span boundary review split
// rows. By then the same speech is often there twice (a weak live row and a repaired or
// full-decode row, a replayed live window) or cut into fragments.
//
//   std::size_t changed = speaker_span_atomizer::coalesce_final_labeled_spans(db, session_id);
//
// Pass loop, at most 20 passes: read the rows afresh, keep the working rows (system rows whose
// speaker index is not 0, by start time, ties by id), run the phases in order; the first phase
// that changes something ends the pass (coalesce_pass.h lists them). A pass without a change ends
// the loop. Then the time-line normalisation, at most 6 rounds: the first adjacent pair whose
// current row ends with a sentence but runs more than 0.03 s into the next row has its end pulled
// back to its last word (no earlier than 0.12 s after its start) and, when that still overlaps,
// the next row's start moved up to it (never by more than 0.9 s); rows marked "overlap" are left
// alone.
//
// Microphone rows and rows with speaker index 0 are never read, deleted, trimmed or merged.
// Database failures never reach the caller: a failed read skips the row (or, at the start of a
// pass, ends the routine with the count so far), a failed write is logged and not counted. The
// writes of a suffix trim or a prefix carry (text and times, tokens, the carried row's deletion)
// are one transaction, so a failure leaves both rows as they were.
//
// Thread rule: the final re-pass worker's Database on its thread; it must be the only writer of
// the session's rows while this runs.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::db {
class Database;
}

namespace qv::diarization::speaker_span_atomizer {

// The rows deleted, trimmed, carried, moved or merged plus the time-line normalisations; logs
// "[span-coalesce] final labeled coalesced N adjacent rows" when N is not 0.
std::size_t coalesce_final_labeled_spans(db::Database& db, std::string_view session_id);

}  // namespace qv::diarization::speaker_span_atomizer

// The repairs the final re-pass runs after the whole-session decode has been merged into the
// rows, over the session's system rows in time order (session_system_rows):
// - boundary splices: cycles of eight cross-row passes until one repairs nothing (at most four);
//   three of them are here: a 1- or 2-letter lower-case fragment at the end of a row that opens
//   the next row's sentence ("... we should go a" + "Nd then ..."), a short phrase after a long
//   pause at a row's end that belongs to the next row, and an opening phrase decoded twice
//   ("so the so the budget is ...");
// - readable terminal splits: a long row of several sentences cut at sentence ends where both
//   sides are substantial, every piece keeping the row's speaker (at most six rows per call);
// - short continuation merges: a short row the next row continues ("we can" + "go now.") folded
//   into one (at most four merges per call).
//
//   std::size_t n = speaker_span_atomizer::repair_post_full_decode_boundary_splices(db, sid);
//   if (speaker_span_atomizer::split_post_full_decode_readable_terminal_spans(db, sid) > 0)
//       speaker_span_atomizer::repair_post_full_decode_boundary_splices(db, sid);
//   speaker_span_atomizer::coalesce_post_full_decode_short_continuations(db, sid);
//
// A move, merge or prefix trim writes the rows' words (text, times, tokens, a deleted row) in one
// transaction, so a failure leaves the rows as they were; a split replaces the row through the
// label arbiter in one transaction and then stores its children's tokens. Text features and
// span metadata follow; their failures are logged only. The edge and late-gap passes leave pairs of two different known
// speakers alone; the others do not look at speakers.
//
// Thread rule: the final re-pass worker's Database on its thread; nothing else writes the
// session's rows meanwhile. Failures are log lines, never errors; each function answers how
// many rows or pairs it changed.
#pragma once

#include <cstddef>
#include <string_view>

namespace qv::db {
class Database;
}

namespace qv::diarization::speaker_span_atomizer {

// The driver: in each cycle leading completion, terminal bridge tails, terminal suffixes, edge
// suffixes, late-gap suffixes, repeated prefixes, duplicate suffixes, trailing question replies.
std::size_t repair_post_full_decode_boundary_splices(db::Database& db, std::string_view session_id);

// The last token of the current row (a lower-case fragment of 1 or 2 letters, at most 0.45 s)
// moves to the capitalised next row that starts right after it (-0.1 to 0.35 s).
std::size_t repair_edge_suffix_fragments(db::Database& db, std::string_view session_id);
// 2 to 6 words after a pause of 2 s or more at the end of a row of 6 words and more, said within
// 2.25 s without a sentence end, move to the next row (4 words and more) starting right after.
std::size_t repair_late_gap_suffix_fragments(db::Database& db, std::string_view session_id);
// A row with repair-written tokens whose opening phrase of 2 to 8 words (within 2.25 s) is said
// again at once loses the first copy; the longest repeated opening goes. Metadata: the row's
// span status (else "disputed"), "TokenOverlap", 0.73, identity "refining", evidence
// {"segment_id","source","trimmed_preview","trimmed_tokens","trimmed_words"}.
std::size_t repair_repeated_prefix_fragments(db::Database& db, std::string_view session_id);

// Splits rows of 5 s or 12 words and more at sentence ends (4 words and 1 s before, 6 words
// and 1 s after, the next token starting a new spoken unit), not where the rest would end on an
// unfinished phrase of 1 to 6 words. Children: tokens "span_atomizer_readable_terminal", clean
// span metadata with TokenPunctuation edges, identity "refining". Reloads after every split.
std::size_t split_post_full_decode_readable_terminal_spans(db::Database& db, std::string_view session_id);

// Folds the next row (1 to 18 words, starting like a continuation 0.45 s before to 3.25 s after
// the current row) into a current row of 2 to 8 words said within 3.5 s without a sentence end
// or a question, both rows within 8 s. Reloads after every merge.
std::size_t coalesce_post_full_decode_short_continuations(db::Database& db, std::string_view session_id);

}  // namespace qv::diarization::speaker_span_atomizer

// How the session-end repairs put rows back together: fold the next row into the current one,
// cut off a tail of the current row that the next row repeats, build the text of a row from two
// token slices that used to belong to different rows, and make split children carry the text
// and times of the tokens they own.
//
//   if (speaker_span_atomizer::append_next_into_current_row_with_source(db, sid, cur, next, ct, nt,
//           "span_atomizer_final_coalesce", "span-coalesce", "final")) ...
//   std::string text = speaker_span_atomizer::reconstruct_text_from_joined_token_slices(moved, next_tokens);
//
// The two writers change the words of the rows (text, times, tokens, and for a merge the delete
// of the absorbed row) in one transaction: a failure leaves both rows as they were and is logged
// with the step that failed. Text features, the final label and the span metadata follow; their
// failures are logged and the edit stands.
//
// Thread rule: the text functions are pure. The writers use the session-end pass's Database on
// its thread; nothing else writes the session's rows meanwhile. Failures are log lines.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "db/records.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::diarization::speaker_span_atomizer {

// Folds the next row into the current one: the joined text and times on the current row, its
// tokens those of both rows (the stored rows with their own sources when their counts match the
// lists given, else the lists under `source`), the next row deleted. Span metadata: "clean" at
// 0.74 when both rows carry the same final speaker (the final labels when both have one, else the
// speaker texts); otherwise the current row's final label is cleared and the span is
// "pending_identity" at 0.58. Boundary "TokenPause", evidence {"from_segment_id","merged_words",
// "same_final_speaker_index","source","to_segment_id"}, `identity_status`. Log lines carry
// `log_tag` ("[span-coalesce] merged current_id=..."). True when the merge was written.
bool append_next_into_current_row_with_source(db::Database& db, std::string_view session_id,
                                              const db::TranscriptSegment& current, const db::TranscriptSegment& next,
                                              std::span<const transcription::TokenTiming> current_tokens,
                                              std::span<const transcription::TokenTiming> next_tokens,
                                              std::string_view source, std::string_view log_tag,
                                              std::string_view identity_status);

// Cuts the current row's tail when it repeats the next row's first 1 to 5 words (within 1.1 s):
// exactly, or nearly (the tail's letters and digits run 1 to 4 characters past the opening's),
// or for two words and more by edit similarity of at least 0.92. The part kept must look like
// a finished unit before the tail: a sentence end, or 8 words before an exact repeat of 2 words
// or more, or a comma, semicolon or colon after 3 words before a near or similar repeat; and the
// tail must be short (at most 1.1 s) and sit near the next row (at most 0.75 s before it, at
// most 0.25 s into it, 0.9 s for an exact repeat of 2 words or more). Of all cuts that qualify,
// the last one found (opening length ascending, then cut ascending) is made. The kept tokens are
// stored under "span_atomizer_boundary_dedup"; metadata: the row's span status (else
// "disputed"), boundary "TokenOverlap", 0.72, identity "refining", evidence
// {"next_segment_id","previous_segment_id","source","trimmed_preview","trimmed_tokens",
// "trimmed_words"}. True when the row was cut.
bool trim_duplicate_boundary_suffix_from_current(db::Database& db, std::string_view session_id,
                                                 const db::TranscriptSegment& current,
                                                 const db::TranscriptSegment& next,
                                                 std::span<const transcription::TokenTiming> current_tokens,
                                                 std::span<const transcription::TokenTiming> next_tokens);

// Each slice's text as reconstruct_text_from_tokens writes it, joined at the seam: a period
// between the letters of a glued single-letter initialism ("U" + "S." -> "U.S."), and a space
// where should_insert_repair_join_space asks for one. An empty slice gives the other's text.
std::string reconstruct_text_from_joined_token_slices(std::span<const transcription::TokenTiming> left,
                                                      std::span<const transcription::TokenTiming> right);

// For every child that owns tokens: its text rebuilt from them (trimmed; kept when that is
// empty), its times the earliest finite token start and latest finite token end (else its first
// start and last end, else unchanged), and its text features derived again.
void normalize_child_surfaces_from_owned_tokens(std::span<transcription::Segment> children);

}  // namespace qv::diarization::speaker_span_atomizer

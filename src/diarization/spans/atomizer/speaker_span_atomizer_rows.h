// The session-end atomizer's view of stored rows: the session's row list every repair walks,
// whether a row still waits for a speaker identity or holds a confident clean span, whether its
// tokens were written by a repair pass, the time bounds of a token list and the pyannote speaker
// that dominates a stretch; and the writes every split, splice and merge shares (a child's
// tokens, a row's text features, the all-or-nothing words of an edit).
//
//   if (speaker_span_atomizer::row_has_pending_identity(row)) continue;
//   auto ids = oracle::route_apply_segment_split_by_id(db, sid, row.id, pieces, WriteSource::segment_split);
//   if (ids) speaker_span_atomizer::persist_child_token_ownership(db, sid, *ids, children, "span_atomizer_split");
//
// Repair-generated token source tags: "full_decode_gap_span", "span_llm_boundary_review",
// "full_decode_reconcile", and every tag that begins with "span_atomizer_" or "span_decision_".
//
// Thread rule: the tests are pure. The writers and the two stored-token filters use the
// caller's Database on the caller's thread; a failed write is logged and never reported, a
// failed read drops the row.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

#include "db/records.h"
#include "db/token_features.h"
#include "db/tokens.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::diarization::speaker_span_atomizer {

using transcription::Segment;
using transcription::TokenTiming;

// ---- Row state ----

// The session's system rows with a speaker (index not 0; pending rows included), by start time
// (rows without a finite start last), ties by id: the row list the session-end repairs walk.
Result<std::vector<db::TranscriptSegment>> session_system_rows(db::Database& db, std::string_view session_id);

// Same lane, and the same speaker unless either index is 0 or below (not yet known).
bool compatible_speaker_rows(const db::TranscriptSegment& a, const db::TranscriptSegment& b);
// Span status "pending", "overlap", "disputed", "TooShort", "NoSignal" or "pending_identity";
// identity status "pending_identity", "refining" or "pending"; or a negative speaker index.
bool row_has_pending_identity(const db::TranscriptSegment& row);
// Span status exactly "clean" at a confidence (span confidence, else row confidence) >= 0.75.
bool row_has_confident_clean_span(const db::TranscriptSegment& row);
// At most 5 s long with 1 to 12 alignment words.
bool is_visible_supersede_candidate(const db::TranscriptSegment& row);
bool is_repair_generated_source(std::string_view source);
bool segment_tokens_are_repair_generated(std::span<const db::SegmentTokenRow> tokens);
// A low-confidence live row ("live_unsplit" tokens) of at most 12 s whose word tokens have
// collapsed to (nearly) zero length: at least 2 of them and at least 12 %.
bool is_temporal_bridge_supersede_candidate(const db::TranscriptSegment& row,
                                            std::span<const db::SegmentTokenRow> tokens);

// The three row filters of the final coalescing. The first alignment word of the row's text
// loosely matches `word` (speaker_span_atomizer_text.h).
bool row_first_word_matches(const db::TranscriptSegment& row, std::string_view word);
// A stored token's source is "span_atomizer_final_coalesce", "full_decode_reconcile" or
// "full_decode_gap_span".
bool row_has_coalesce_or_full_decode_tokens(db::Database& db, std::string_view session_id,
                                            const db::TranscriptSegment& row);
bool row_has_repair_generated_tokens(db::Database& db, std::string_view session_id, const db::TranscriptSegment& row);

// The two rows' span boundary source is "PyannoteSpeakerChange" (ASCII case ignored) on either.
bool pair_crosses_protected_pyannote_boundary(const db::TranscriptSegment& a, const db::TranscriptSegment& b);

// ---- Timing and pyannote bounds ----

// The first token's start and the last token's end are finite and in order (start < end).
bool token_run_has_valid_span(std::span<const TokenTiming> tokens);
// (earliest finite start, latest finite end), an end counting only when it is not before its
// start; none unless the end is after the start.
std::optional<std::pair<double, double>> token_time_bounds_minmax(std::span<const TokenTiming> tokens);
// (start of the first token with a word character, end of the last one); none unless finite
// and increasing. Not the terminal bridge's function of the same name.
std::optional<std::pair<double, double>> lexical_token_time_bounds(std::span<const TokenTiming> tokens);
// The pyannote speaker of most feature rows whose midpoint lies in [start, end]; none on a tie,
// for no rows, or for a bad range.
std::optional<std::int32_t> dominant_pyannote_speaker(std::span<const db::TokenFeatureRow> features, double start,
                                                      double end);
// The pyannote speaker of at least two thirds of the rows that carry one.
std::optional<std::int32_t> stable_pyannote_dom(std::span<const db::TokenFeatureRow> features);

// ---- Writes ----

// Stores children[j].tokens as the tokens of child_ids[j] under `source`, for every j both lists
// reach. A failed write logs "[span-atomize] child token ownership write failed ..." and the
// next child is written.
void persist_child_token_ownership(db::Database& db, std::string_view session_id,
                                   std::span<const std::int64_t> child_ids, std::span<const Segment> children,
                                   std::string_view source);
// Stores the text features derived from `tokens` on the row; a failure is logged only.
void refresh_segment_text_features(db::Database& db, std::int64_t segment_id, std::span<const TokenTiming> tokens);

// One write of a row edit, and its failure line up to the ": <error>" that ends it
// ("[span-coalesce] failed updating current id=7").
struct RowEditWrite {
    std::function<Status()> write;
    std::string failure;
};
// The text, time, token and delete writes of one edit of two rows, in order in one transaction:
// all reach the file or none does, so words are never lost between the rows or written twice.
// On a failure the failing write's line is logged and false returned; a failed BEGIN counts as
// the first write's failure and a failed COMMIT as the last one's (nothing reached the file).
bool write_row_edit(db::Database& db, std::span<const RowEditWrite> writes);

// The evidence of words moved from one row to its neighbour: {"from_segment_id","moved_words",
// "source","split_token_index","to_segment_id"}.
std::string row_move_evidence(std::int64_t from, std::int64_t to, std::size_t moved_words, std::string_view source,
                              std::size_t split_index);

// Two neighbouring rows after words moved between them.
struct RowMove {
    const db::TranscriptSegment& current;
    const db::TranscriptSegment& next;
    std::span<const TokenTiming> current_tokens;
    std::string current_text;
    std::span<const TokenTiming> next_tokens;
    std::string next_text;
    std::string_view source;     // of the tokens written
    std::string_view line;       // failure lines begin with it: "[span-atomize] trailing splice"
    std::string_view boundary;   // span boundary source of both rows
    float confidence = 0.0f;
    std::string evidence;
    std::string_view status = "disputed";
    std::string_view identity = "refining";
    // The rows' stored tokens with their own sources, written instead of the token runs when set.
    std::optional<std::span<const db::SegmentTokenRow>> current_rows, next_rows;
};
// Writes a move when both texts are non-empty and both token runs have a valid span: both rows'
// text, times and tokens in one transaction ("<line> failed updating current id=..", "..
// rewriting current tokens ..", ".. updating next ..", ".. rewriting next tokens .."), then both
// rows' text features, then both rows' span metadata (`status`, `identity`; a failure logs
// "<line> metadata failed id=..: .." only). True when the words were written.
bool write_row_move(db::Database& db, std::string_view session_id, const RowMove& move);

}  // namespace qv::diarization::speaker_span_atomizer

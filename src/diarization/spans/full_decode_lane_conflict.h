// Rows that the whole-session decode and the live transcript both wrote for the same speech in
// the same lane. The search finds the next such conflict in a finished session and says what to
// do (delete the weaker row, or trim it to what the full decode does not cover); the repair
// applies up to 20 of them; and before the re-pass stores its gap spans, the shifted-projection
// marking lets gap spans absorb a clean live row whose words the full decode placed a little
// later.
//
//   std::size_t fixed = full_decode_lane_conflict::repair_final_full_decode_lane_conflicts(db, sid);
//   std::size_t marked = full_decode_lane_conflict::annotate_shifted_live_projection_absorptions(db, sid, rows, spans);
//
// Rows: the session's rows whose audio_source is "system", speaker index not 0, with finite
// times and start < end, by start then id. Terms:
// - full-decode row: a token of source "full_decode_reconcile" or "full_decode_gap_span";
//   atomizer row: a token source beginning with "span_atomizer_";
// - lane overlap: two different rows of the same audio_source sharing at least 0.35 s;
// - row confidence: span_confidence, else confidence;
// - word: one token's text reduced to its letters and digits, lower-cased; tokens that reduce
//   to nothing give none. Normalised text: the words run together.
// The word rule is the one of transcription::words_match (equal, or both 4 bytes and more and one
// opening the other); unlike the reconciliation's in-order count, utils::ordered_word_matches
// stops counting at the first word of a that b lacks.
//
// Thread rule: the search and the marking only read; the repair writes with the re-pass
// worker's Database on its thread. The utils are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/records.h"
#include "db/tokens.h"
#include "transcription/row_reconciliation/full_decode_gap_spans.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::diarization::full_decode_lane_conflict {

// A full-decode row is authoritative from this authority score on.
inline constexpr double kAuthoritativeScore = 0.84;

struct LaneConflictDelete {
    std::string text;   // the deleted row's
    std::string reason;
    std::int64_t delete_segment_id = 0;
    std::int64_t owner_segment_id = 0;
    bool operator==(const LaneConflictDelete&) const = default;
};
struct LaneConflictTrim {
    std::vector<transcription::TokenTiming> kept_tokens;
    std::string reason;
    std::int64_t trimmed_segment_id = 0;
    std::int64_t owner_segment_id = 0;
    std::size_t removed_tokens = 0;
};
using LaneConflictAction = std::variant<LaneConflictDelete, LaneConflictTrim>;

// The first conflict by the rules, in order: alternate full decodes ("full_decode_alternate"),
// a full-decode row covering a weaker row ("full_decode_visible_duplicate"), two or more doing
// so together ("full_decode_visible_duplicate_window"), rows that cover a row shortly after it
// ("full_decode_shifted_visible_duplicate_window"), and trims of an atomizer row to what lies
// before or after a full-decode row ("full_decode_overlap_trim_suffix", "..._trim_prefix",
// "full_decode_overlap_delete"). None when there is none or a read fails.
std::optional<LaneConflictAction> next_lane_conflict_action(db::Database& db, std::string_view session_id);

// 0.7 x clamped row confidence + 0.3 x the mean clamped probability of the word tokens (0 when
// none gives a word; the clamped row confidence when the row has no tokens).
double full_decode_authority_score(const db::TranscriptSegment& row, std::span<const db::SegmentTokenRow> tokens);
// Span "clean", row confidence 0.75 and more, some token "live_split" or "live_unsplit".
bool row_is_authoritative_live_claim(const db::TranscriptSegment& row, std::span<const db::SegmentTokenRow> tokens);
// The candidate's speech lies within the full decode's: both 4 words and more, and 85 % of the
// candidate's words in order, or (more than 23 characters) a window of the full decode's
// normalised text of max(3v, v + 16) characters holding 86 % of the candidate's v characters as
// a common subsequence.
bool full_decode_covers_visible_candidate(std::span<const db::SegmentTokenRow> full_decode_tokens,
                                          std::span<const db::SegmentTokenRow> candidate_tokens);

// Applies one action: deletes the row, or writes the kept tokens' text, times and tokens (source
// "full_decode_lane_conflict_trim") in one transaction, then its text features and span
// metadata ("disputed", "full_decode_lane_conflict", 0.78, identity "refining", evidence
// {"owner_segment_id","reason","removed_tokens","source","trimmed_segment_id"}). False, with a
// log line for a failed write, when nothing was changed: the repair stops there.
bool apply_lane_conflict_action(db::Database& db, std::string_view session_id, const LaneConflictAction& action);

// Applies up to 20 actions, reading the session afresh for each; logs every change and, when
// any was made, "[full-decode-lane] resolved N final same-lane conflict(s) session=...". A
// trim's text, times and tokens are written in one transaction. Returns the actions applied.
std::size_t repair_final_full_decode_lane_conflicts(db::Database& db, std::string_view session_id);

// Adds each clean live row (tokens all "live_split"/"live_unsplit") to the absorbed lists of a
// window of 2 to 6 confident gap spans (mean_prob 0.84 and more) starting 0.1 s before to 35 s
// after it, in which 85 % of its words are found in order from the window's fourth word on.
// Returns the live rows matched; writes nothing.
std::size_t annotate_shifted_live_projection_absorptions(db::Database& db, std::string_view session_id,
                                                         std::span<const db::TranscriptSegment> live_rows,
                                                         std::vector<transcription::FullDecodeGapSpan>& gap_spans);

namespace utils {

// Leading words of a found in b in order (the word rule above); counting stops at the first miss.
std::size_t ordered_word_matches(std::span<const std::string> a, std::span<const std::string> b);
// Longest common subsequence of the two texts' characters.
std::size_t lcs_len(std::string_view a, std::string_view b);
std::string normalized_text_from_rows(std::span<const db::SegmentTokenRow> tokens);
// Tokens holding a letter or digit (not the word count of span_boundary_tokens: a word the
// decoder split over two tokens counts twice here).
std::size_t lexical_token_count(std::span<const transcription::TokenTiming> tokens);
// Words joined by single spaces; from 97 characters on, the first 93 and "...".
std::string preview_text(std::string_view text);

// Whether some window of `window` consecutive characters of f (every one when f is shorter)
// shares a common subsequence of at least `need` characters with c. Bit-parallel: the same
// answer as lcs_len over every window, at a 64th of the cost.
bool some_window_holds_subsequence(std::u32string_view c, std::u32string_view f, std::size_t window,
                                   std::size_t need);

}  // namespace utils

}  // namespace qv::diarization::full_decode_lane_conflict

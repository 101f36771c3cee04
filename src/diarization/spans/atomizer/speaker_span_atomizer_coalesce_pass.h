// One pass of the final coalescing (speaker_span_atomizer_coalesce.h) as its phases see it: the
// session's working rows read afresh, each row's stored tokens read at most once, the row tests
// the phases share, and the phases themselves in the order the driver runs them.
//
//   CoalescePass pass(db, sid, std::move(working_rows));
//   const StoredTokens* stored = pass.tokens_or_log(row, "supersession");
//   if (!stored) continue;   // logged; the next row is tried
//
// Terms:
// - working rows: system rows whose speaker index is not 0 (pending rows, -1, included), by start
//   time, ties by id;
// - effective confidence: the span confidence, else the row's confidence;
// - speaker-compatible (anchor A, other B): unless both have a speaker index of 1 or more, the
//   indices differ and A is a confident clean row (speaker_span_atomizer_rows.h);
// - gap of two rows: the later start minus the earlier row's end, negative when they overlap;
//   none unless all four times are finite. Near within G: a gap of at most G;
// - full-decode sources: "full_decode_reconcile", "full_decode_gap_span",
//   "span_atomizer_final_coalesce".
//
// A phase looks for its first case in row order, makes at most one change and returns the number
// of rows it changed (0: none; a replay deletion may remove several). The driver ends the pass at
// the first phase that changed something, so a pass never sees a row it changed.
//
// Thread rule: one pass on the final re-pass worker's thread and its Database; nothing else
// writes the session's rows meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "db/database.h"
#include "db/records.h"
#include "db/tokens.h"
#include "transcription/segment.h"

namespace qv::diarization::speaker_span_atomizer::coalesce {

using transcription::TokenTiming;

// A row's stored tokens, as stored and as timing tokens (same positions).
struct StoredTokens {
    std::vector<db::SegmentTokenRow> rows;
    std::vector<TokenTiming> timing;
    bool repair_generated = false;   // segment_tokens_are_repair_generated
    bool full_decode = false;        // some token has a full-decode source
    bool has_source(std::string_view source) const;
};

class CoalescePass {
public:
    CoalescePass(db::Database& db, std::string_view session_id, std::vector<db::TranscriptSegment> rows);

    db::Database& db() const { return db_; }
    std::string_view session_id() const { return session_id_; }
    std::span<const db::TranscriptSegment> rows() const { return rows_; }

    // The row's stored tokens, read the first time a phase asks in this pass. A failed read is
    // returned and not kept, so the next phase that asks reads again.
    Result<const StoredTokens*> tokens(const db::TranscriptSegment& row);
    // The same for a row consulted as an owner: none, without a log line, when the read fails.
    const StoredTokens* tokens_or_none(const db::TranscriptSegment& row);
    // The same for a phase's candidate: a failed read logs
    // "[span-coalesce] <what> token fetch failed id=<id>: <error>" and gives none.
    const StoredTokens* tokens_or_log(const db::TranscriptSegment& row, std::string_view what);
    // The row's tokens as recover_row_token_timings gives them (padding 0.05 s), recovered the
    // first time a phase asks in this pass; `tag` names the asker in the recovery's log lines.
    std::span<const TokenTiming> recovered(const db::TranscriptSegment& row, std::string_view tag);

private:
    db::Database& db_;
    std::string session_id_;
    std::vector<db::TranscriptSegment> rows_;
    std::unordered_map<std::int64_t, StoredTokens> cache_;
    std::unordered_map<std::int64_t, std::vector<TokenTiming>> recovered_;
};

// ---- Shared row and token tests ----

double effective_confidence(const db::TranscriptSegment& row);
bool speaker_compatible(const db::TranscriptSegment& anchor, const db::TranscriptSegment& other);
std::optional<double> row_gap(const db::TranscriptSegment& a, const db::TranscriptSegment& b);
bool rows_near(const db::TranscriptSegment& a, const db::TranscriptSegment& b, double within_s);
// Other rows of the row's lane, speaker-compatible with it as anchor, near within `near_s`, whose
// stored tokens are repair-generated; in row order.
std::vector<const db::TranscriptSegment*> repair_owners_near(CoalescePass& pass, const db::TranscriptSegment& row,
                                                             double near_s);
// The alignment words of the rows' texts, in row order.
std::vector<std::string> owner_text_words(std::span<const db::TranscriptSegment* const> owners);
// The token's effective end minus its start; NaN when the start is not finite.
double token_duration(const TokenTiming& token);
// The larger of the token's start and end: where it reaches at the latest.
double token_reach_max(const TokenTiming& token);
// A content token holds a letter or digit.
bool content_token(const TokenTiming& token);
// The first and the last content token of the run; none without one.
const TokenTiming* first_content_token(std::span<const TokenTiming> tokens);
const TokenTiming* last_content_token(std::span<const TokenTiming> tokens);
// Content tokens at the end of the run, counted back without a break, that each last at most
// 0.04 s: words a decoder lost at the end of a recording.
std::size_t collapsed_content_tail(std::span<const TokenTiming> tokens);
// Overlap of the two rows' times (negative when apart); not finite when a time is not.
double row_overlap(const db::TranscriptSegment& a, const db::TranscriptSegment& b);
double row_duration(const db::TranscriptSegment& row);

// Deletes `row` with its tokens as the phase's one change: on success logs `done` as it stands,
// on failure "[span-coalesce] failed deleting <what> id=<id>: <error>". 1 when deleted.
std::size_t delete_row(CoalescePass& pass, const db::TranscriptSegment& row, std::string_view what,
                       std::string_view done);
// The same with the line "[span-coalesce] deleted <what> id=<id> text="<preview>"".
std::size_t delete_row(CoalescePass& pass, const db::TranscriptSegment& row, std::string_view what);

// Runs one edit's writes in one transaction, so that a failure leaves its rows as they were.
// `writes` logs the failure of its own write and returns that error; a begin or commit that
// fails is handed to `on_failure` to log. True when the edit was committed.
template <class Writes, class OnFailure>
bool commit_edit(db::Database& db, Writes&& writes, OnFailure&& on_failure) {
    bool write_failed = false;
    auto done = db.transaction([&]() -> Status {
        Status s = writes();
        write_failed = !s;
        return s;
    });
    if (!done && !write_failed) on_failure(done.error());
    return done.has_value();
}

// ---- The phases, in the order each pass runs them ----

// The last row: an unconfirmed fragment captured at the end of the recording is deleted, or its
// repeated tail is cut off.
std::size_t delete_unconfirmed_stop_tail_fragment(CoalescePass& pass);
std::size_t trim_unconfirmed_stop_tail_suffix(CoalescePass& pass);
// A row whose words a more trustworthy row nearby already holds.
std::size_t delete_full_decode_superseded_row(CoalescePass& pass);
std::size_t delete_weak_prefix_live_row(CoalescePass& pass);
std::size_t delete_visible_superseded_row(CoalescePass& pass);
std::size_t delete_temporal_bridge_superseded_row(CoalescePass& pass);
// Live rows that replay earlier live rows; a visible row's prefix carried into its repair row.
std::size_t delete_live_replay_window_duplicate(CoalescePass& pass);
std::size_t carry_visible_prefix_into_repair_owner(CoalescePass& pass);
// Contained, recent and neighbour duplicates; then the walk over adjacent pairs with its
// duplicate repairs and, when none applies, the merge or partial prefix move of the pair.
std::size_t delete_contained_duplicate(CoalescePass& pass);
std::size_t delete_recent_duplicate_repair(CoalescePass& pass);
std::size_t trim_neighbour_covered_prefix(CoalescePass& pass);
std::size_t repair_adjacent_pairs(CoalescePass& pass);

using Phase = std::size_t (*)(CoalescePass&);
// The phases above in the order each pass runs them.
std::span<const Phase> coalesce_phases();
// coalesce_final_labeled_spans with the given phases: the pass loop, then the time-line
// normalisation. Tests run a prefix of the phase list to see earlier phases alone.
std::size_t coalesce_with_phases(db::Database& db, std::string_view session_id, std::span<const Phase> phases);

}  // namespace qv::diarization::speaker_span_atomizer::coalesce

// The live commit of one decoded transcript row: the row is cleaned (orphan punctuation at its
// front, a short sentence at its end that only repeats the one before), stored through the label
// arbiter and, when the span decision finds more than one speaker in a system-audio row, replaced
// at once by one child row per span. Every stored row gets its tokens, text features and span
// metadata (vocabulary in speaker_span_metadata.h).
//
//   auto out = speaker_span_live::commit_segment(db, sid, row, WriteSource::initial_insert_turn_stream);
//   if (!speaker_span_live::stored(out)) log(..., std::get<LiveSpanFailed>(out).error.message());
//   for (std::int64_t id : speaker_span_live::stored_row_ids(out)) ...;
//
// Order of writes, each its own commit, so readers (the page's poll, the label passes) can see
// the stages in between:
//   insert whole row -> its text features -> its tokens ("live_parent")
//     -> [split rejected] its span metadata ("disputed"); done
//     -> one transaction: row replaced by all children (no tokens, no metadata yet)
//     -> per child: tokens ("live_split"), then span metadata
// An unsplit commit: row, text features, tokens ("live_unsplit"), span metadata.
// Only the first insert can fail the commit (nothing is stored then); a failed cut or split
// leaves the whole row, "disputed"; a failed token, feature or metadata write is logged and the
// commit goes on.
//
// QUORVANE_LIVE_SPANS (read at every commit): "0" or "false" (trimmed, any case) stores every row
// whole; unset or anything else splits.
//
// Thread rule: the audio loop's task with its own Database, one row at a time; the arbiter
// serialises label writes with other writers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.h"
#include "diarization/oracle.h"
#include "diarization/spans/speaker_span_decision.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::diarization {

// Stored as one row (also when a split was tried and rejected).
struct LiveSpanUnsplit {
    transcription::Segment row;   // as stored: cleaned, its audio source normalised
    std::int64_t row_id = 0;
};
// Replaced by its children; parent_id names a row that no longer exists.
struct LiveSpanSplit {
    std::int64_t parent_id = 0;
    std::vector<std::int64_t> child_ids;             // in time order, as children
    std::vector<transcription::Segment> children;
    std::vector<SpanChildDecision> decisions;        // one per child, as decided
};
// The first insert failed; nothing was stored.
struct LiveSpanFailed {
    Error error;
};
using LiveSpanCommit = std::variant<LiveSpanUnsplit, LiveSpanSplit, LiveSpanFailed>;

namespace speaker_span_live {

bool stored(const LiveSpanCommit& commit);
// The rows the commit left: the whole row, or the children in order; none after a failure.
std::vector<std::int64_t> stored_row_ids(const LiveSpanCommit& commit);

LiveSpanCommit commit_segment(db::Database& db, std::string_view session_id, const transcription::Segment& row,
                              WriteSource source);
// Stores the row whole. Without a decision its metadata is a fallback covering the row: status
// "pending_identity" for a pending speaker, "disputed" for a row too small to stand alone, else
// "clean"; confidence 0.6 (0.3 without tokens); evidence source "live_fallback".
LiveSpanCommit commit_unsplit(db::Database& db, std::string_view session_id, transcription::Segment row,
                              WriteSource source, std::optional<SpanChildDecision> decision);

// The row without a repeated closing sentence: when its last one or two words repeat the words
// of the sentence before (case and punctuation aside), start within -0.18..0.08 s of that
// sentence's end, and their timestamp probabilities are not trustworthy (minimum at most 0.02,
// or mean more than 0.1 below the earlier sentence's). Rows of fewer than 4 tokens are kept.
// None when nothing is dropped.
std::optional<transcription::Segment> trim_repeated_tail(const transcription::Segment& row);

// The audio loop's label for a row of token identity: (-1, "(pending)") unless assigned to an
// index above 0; then the index with the registry's name for it, else "Speaker <index>".
std::pair<std::int32_t, std::string> token_diar_initial_label(bool assigned, std::int32_t speaker_index,
                                                              std::optional<std::string_view> stored_name);

// The text holds a word character.
bool token_has_lexical_content(std::string_view text);
// Over the lexical tokens, each timestamp probability floored at 0: the minimum (1 for none) and
// the mean (0 for none).
float min_lexical_timestamp_prob(std::span<const transcription::TokenTiming> tokens);
float mean_lexical_timestamp_prob(std::span<const transcription::TokenTiming> tokens);

// "pending" for a pending speaker or a span that is not clean; otherwise the row's own status
// carried over ("final", "assign_only"; the pending ones and "rejected" as "pending"), else
// "assigned".
std::string_view identity_status_for_segment(std::int32_t speaker_index, SpanStatus status,
                                             const transcription::Segment& row);
// A "disputed" decision over the whole row after a rejected split: the decision's boundaries,
// its confidence capped at 0.49 (0.49 when not a number), its evidence, or
// {"live_split_rejected":reason} when it carried none.
SpanChildDecision rejected_parent_metadata(const SpanChildDecision& decision, const transcription::Segment& row,
                                           std::string_view reason);
// One metadata write; a failure is logged.
void persist_live_span_metadata(db::Database& db, std::int64_t row_id, const SpanChildDecision& decision,
                                SpanStatus status, std::string_view identity_status);
// The row over these tokens: times, text, confidence (mean probability) and text features
// follow them; the rest is copied.
transcription::Segment rebuild_segment_from_tokens(const transcription::Segment& row,
                                                   std::vector<transcription::TokenTiming> tokens);
// Text features, then tokens tagged `token_source`; each failure is logged.
void persist_segment_features_and_tokens(db::Database& db, std::string_view session_id, std::int64_t row_id,
                                         const transcription::Segment& row, std::string_view token_source);

}  // namespace speaker_span_live
}  // namespace qv::diarization

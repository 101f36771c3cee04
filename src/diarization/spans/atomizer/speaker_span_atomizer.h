// The session span atomizer: after a meeting's whole recording has been decoded again, it cuts
// every system row into single-speaker children and repairs the fragments the cutting and the
// live pipeline left behind. The final re-pass calls atomize_session_spans once and reloads its
// rows when the summary shows cut (`children`) or merged (`cross_row_splices`) rows.
//
//   SpanAtomizeSummary summary = speaker_span_atomizer::atomize_session_spans(db, sid, rows);
//   if (summary.children || summary.cross_row_splices) rows = reload(db, sid);
//
// A run, in three phases over the rows given (eligible: lane "system", speaker index not 0):
// 1. context windows: every three neighbouring rows are searched for dialogue turns (a question,
//    then its reply) that cross row edges; the turn times are kept for the row that holds them;
// 2. row atomization: each eligible row long enough to probe gets its tokens (stored, else the
//    feature rows that spell its text), its speaker spans decided and its cuts gathered from the
//    decision, the materializer, a short question-and-answer exchange the voices tell apart, an
//    opening said over the previous speaker and the context turn times; the row is cut when
//    every child can stand alone, and the children are written through the label arbiter;
// 3. repair chain: tiny-orphan merges, leading completions, terminal bridge tails, terminal
//    suffix moves, duplicate suffixes, dangling-prefix merges, trailing question replies and
//    continuation merges, each over the session's rows read afresh.
// This header also holds what the passes share: the summary of counters, the written form of
// split points and the cut of a stored row into cleaned children.
//
// Thread rule: the final re-pass worker's Database on its thread; nothing else writes the
// session's rows meanwhile. The pure functions keep no state. Failures are log lines
// ("[span-atomize] ..."), never errors.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "diarization/spans/speaker_span_builder.h"
#include "diarization/spans/speaker_span_decision.h"
#include "diarization/spans/speaker_span_materializer.h"
#include "transcription/segment.h"
#include "transcription/splitter.h"

namespace qv::db {
class Database;
}

namespace qv::diarization {

// What one atomizer run did; every counter starts at 0.
struct SpanAtomizeSummary {
    std::size_t rows = 0;   // rows given
    std::size_t probed = 0;
    std::size_t with_tokens = 0;
    std::size_t context_candidate_windows = 0;
    std::size_t context_material_windows = 0;
    std::size_t context_splits = 0;
    std::size_t raw_fired = 0;
    std::size_t raw_splits = 0;
    std::size_t material_fired = 0;
    std::size_t material_splits = 0;
    std::size_t children = 0;
    std::size_t failed = 0;
    std::size_t cross_row_splices = 0;
    std::size_t purity_clean = 0;
    std::size_t purity_mixed = 0;
    std::size_t purity_overlap = 0;
    std::size_t purity_short = 0;
    std::size_t purity_nosig = 0;
    bool operator==(const SpanAtomizeSummary&) const = default;
};

namespace speaker_span_atomizer {

// How turn cues found across neighbouring rows, or in a row without tokens, become cuts: one
// token a side is enough, the dialogue shapes on.
inline constexpr SpeakerSpanMaterializer kContextMaterializer{.min_side_tokens = 1,
                                                              .max_reply_tokens = 8,
                                                              .acoustic_pause = 0.55,
                                                              .min_words_before = 6,
                                                              .lexical_turn_shapes = true,
                                                              .terminal_punctuation_splits = false,
                                                              .acoustic_boundaries = true};

// The whole pass over `rows` (the session's rows in time order, as the caller holds them); the
// counters of what it did, printed as one "[span-atomize] rows=..." line. No rows: zeros and no
// line. Phase 2 works from `rows` as given and never re-reads a row it split.
SpanAtomizeSummary atomize_session_spans(db::Database& db, std::string_view session_id,
                                         std::span<const db::TranscriptSegment> rows);

// The span builder's inputs over a stretch of feature rows: one embedding window per row with a
// PLDA vector (at its midpoint), an overlap region per row whose overlap ratio is at least 0.35,
// and one signal record per row; `candidates` become the external candidates.
SpanBuildInputs span_window_inputs(std::span<const db::TokenFeatureRow> features,
                                   std::vector<SpanBoundaryCandidate> candidates);

// A short question-and-answer exchange inside one row, each side one complete sentence of 2 to
// 6 words and at least 0.18 s, a pause of 0.06 s between them, and at least two voice families
// (differing_voice_families) telling the sides' feature rows apart. Candidates: `raw` (the span
// decision's boundaries), then every token after a sentence end. Each accepted cut is logged
// and comes back as (index, candidate source, TerminalPunctuation).
std::vector<MaterializedSplit> micro_terminal_exchange_splits(std::span<const TokenTiming> tokens,
                                                              std::span<const CutProposal> raw,
                                                              std::span<const db::TokenFeatureRow> features);

// The voice families whose feature rows differ between two stretches, in this order: "pyannote"
// (the stable pyannote speakers differ), "pitch", "energy", "spectral", "voicing", "formants",
// "phonation". Means are over present, finite values; a side without values fires nothing, and
// pitch, energy and spectral need both means positive.
std::vector<std::string_view> differing_voice_families(std::span<const db::TokenFeatureRow> left,
                                                       std::span<const db::TokenFeatureRow> right);

// ---- Neighbour merges of the repair chain ----
//
// Each walks the session's system rows (session_system_rows) in pairs and folds the current
// row into the next one when the pair passes its test: the next row takes both rows' tokens
// (under the step's source word), the joined text and their times, and the current row is
// deleted, in one transaction, so a failure leaves both rows as they were. Then the next row's
// text features and its span metadata ("disputed", "TokenPause", the step's confidence,
// evidence {"from_segment_id","moved_words","source","to_segment_id"}, identity "refining").
// The list is read once; a merged row is the current row of the following pair. Each returns
// its number of merges.

// A one- or two-word blip of at most 0.15 s, 0.05 s before to 2 s after the next row's first
// word, asking nothing ("?"): "span_atomizer_tiny_orphan", 0.5. A confident or 0.08 s short
// sentence of 2 to 6 words stays, and so does anything before a "TurnCue" row.
std::size_t repair_tiny_orphan_fragments(db::Database& db, std::string_view session_id);
// An unfinished phrase of 2 to 6 words within 2.75 s, the next row continuing it (lower case,
// digit or punctuation) -0.15 to 1.6 s later; never across a pyannote speaker change:
// "span_atomizer_dangling_prefix", 0.56.
std::size_t repair_dangling_prefix_fragments(db::Database& db, std::string_view session_id);
// An unfinished sentence of 2 to 20 words within 6.25 s that the next row completes, both of a
// compatible speaker and within 12 s; never a question, across a pyannote speaker change or
// before a "TurnCue" row: "span_atomizer_continuation", 0.6.
std::size_t repair_continuation_fragments(db::Database& db, std::string_view session_id);

// One more span of this purity.
void count_span_purity(SpanAtomizeSummary& summary, SpanPurity purity);

// "7:TokenPunctuation:TerminalPunctuation,12:TurnCue:QuestionHandoff": index, source and reason
// of each split point, joined by ",".
std::string describe_split_points(std::span<const MaterializedSplit> splits);

// The stored row as a decoded segment over `tokens`, cut at the split points with the row's own
// speaker on every child; each child then loses the leftovers of its cut at its front and takes
// the text and times of the tokens it owns. The splitter's refusal comes back as it is.
std::expected<std::vector<transcription::Segment>, transcription::SplitError> split_row_at_points(
    const db::TranscriptSegment& row, std::span<const TokenTiming> tokens, std::span<const MaterializedSplit> splits);

// A cut row as written: its children in place of the row through the label arbiter, each
// child's tokens under `token_source`, and their span metadata (the child records when given)
// under `metadata_source` with identity "refining". Counts the children, or a refused write as
// `failed` with "<line> DB materialize failed seq=.. id=..: .." ("[span-atomize] synthetic").
struct SplitWrite {
    std::span<const transcription::Segment> children;
    std::span<const MaterializedSplit> splits;
    std::optional<std::span<const SpanChildDecision>> records;
    std::string_view token_source;
    std::string_view metadata_source;
    std::string_view line;
};
void write_split_children(db::Database& db, std::string_view session_id, const db::TranscriptSegment& row,
                          const SplitWrite& write, SpanAtomizeSummary& summary);

}  // namespace speaker_span_atomizer

}  // namespace qv::diarization

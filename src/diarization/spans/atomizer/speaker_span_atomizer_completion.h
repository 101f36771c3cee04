// Three row repairs of the session-end atomizer around sentences that cross a row edge:
// - the first words of a row that finish the previous row's sentence go back to it ("we should
//   go" + "now. Then the budget is ..." -> "we should go now." + "Then the budget is ...");
// - where a row that continues the previous one stops continuing it and starts a sentence of
//   its own (the cut the continuation merges make);
// - a row without usable tokens is given a synthetic word timing and cut into dialogue turns.
//
//   std::size_t moved = speaker_span_atomizer::repair_leading_completion_fragments(db, sid);
//   speaker_span_atomizer::try_synthetic_dialogue_materialization(db, sid, row, SpeakerSpanBuilder{}, summary);
//
// A leading-completion move writes both rows' text, times and tokens (source
// "span_atomizer_leading_completion") in one transaction, so a failure leaves both rows as they
// were; then both rows' text features and span metadata ("disputed", "TokenPunctuation", 0.57,
// identity "refining", evidence {"from_segment_id","moved_words","source","split_token_index",
// "to_segment_id"}), whose failures are logged only. A synthetic split goes through the label
// arbiter; its children keep the row's speaker.
//
// Thread rule: the final re-pass worker's Database on its thread; nothing else writes the
// session's rows meanwhile. Failures are log lines ("[span-atomize] ..."), never errors.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "db/records.h"
#include "diarization/spans/atomizer/speaker_span_atomizer.h"
#include "diarization/spans/speaker_span_builder.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::diarization::speaker_span_atomizer {

// Walks the session's system rows in time order and moves the first 1 to 3 words of a row back
// to the row before it when they finish its sentence, once per pair: the rows must be close
// (-0.85 to 0.75 s apart), of one speaker when both are known, and the earlier one must hold no
// question. Returns the number of moves.
std::size_t repair_leading_completion_fragments(db::Database& db, std::string_view session_id);

// For the tokens of a row that continues the previous row: the index of the first token of the
// row's own sentence, after 1 to 6 words that finish the previous one (at least 6 words and 1 s
// after it), else the cut of a weakly decoded opening phrase; none when there is neither.
std::optional<std::size_t> live_continuation_partial_split_index(std::span<const transcription::TokenTiming> tokens);

// The row's words with times shared out over the row by their lengths in characters (at least
// 1 each); the last ends at the row's end. Words after the first carry a leading space unless
// they begin with ASCII punctuation. Empty unless the row has a word and starts before it ends.
std::vector<transcription::TokenTiming> synthetic_dialogue_tokens(const db::TranscriptSegment& row);

// Cuts a row without usable tokens at the dialogue turns of its synthetic tokens (more than 5
// needed): spans built with `settings`, the spans' turn-cue edges materialized, the children
// checked for stability and written through the label arbiter with their tokens
// ("span_atomizer_synthetic") and span metadata. Counts into `summary`.
void try_synthetic_dialogue_materialization(db::Database& db, std::string_view session_id,
                                            const db::TranscriptSegment& row, const SpeakerSpanBuilder& settings,
                                            SpanAtomizeSummary& summary);

}  // namespace qv::diarization::speaker_span_atomizer

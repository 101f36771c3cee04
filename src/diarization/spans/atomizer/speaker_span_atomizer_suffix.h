// Three session-end repairs of words on the wrong side of a row edge, each walking the
// session's system rows in time order (loaded once per pass, tokens read per pair) and
// answering how many pairs it repaired. None of them looks at speakers: the label passes run
// afterwards.
// - terminal suffix: the current row ends a sentence and starts another it does not finish
//   ("The deadline is Friday. Can we" + "move it?"); the unfinished tail moves to the front of
//   the next row when the next row continues it or the tail opens a question, unless the next
//   row already repeats it;
// - trailing question reply: a question followed by a reply of 1 or 2 words ("Ready? Yes.");
//   the reply moves to the front of the next row;
// - duplicate suffix: the current row ends with the words the next row opens with; they are cut
//   off the current row (trim_duplicate_boundary_suffix_from_current).
//
//   std::size_t moved = speaker_span_atomizer::repair_trailing_question_reply_fragments(db, sid);
//
// A reply move writes both rows' text, times and tokens (source
// "span_atomizer_cross_row_splice") in one transaction, so a failure leaves both rows as they
// were; then their text features and span metadata ("disputed", "TurnCue", 0.58, identity
// "refining", evidence {"from_segment_id","moved_words","source","split_token_index",
// "to_segment_id"}), whose failures are logged only.
//
// Thread rule: the final re-pass worker's Database on its thread; nothing else writes the
// session's rows meanwhile. Failures are log lines ("[span-atomize] ..."), never errors.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "db/records.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::diarization::speaker_span_atomizer {

// One pass over adjacent pairs of the session's system rows (loaded once, tokens recovered per
// pair with 0.05 s of padding): a pair takes part when the current row has 3 tokens or more and
// `current_qualifies`, and the next row `min_next_tokens`; with `speaker_rule`, pairs of two
// different known speakers are passed over. `repair` answers whether it changed the pair.
struct SuffixPass {
    std::string_view skipped_line;   // "[span-atomize] ... skipped; segment fetch failed"
    std::string_view current_tag;
    std::string_view next_tag;
    std::size_t min_next_tokens = 1;
    bool speaker_rule = false;
    bool (*current_qualifies)(std::span<const transcription::TokenTiming> current) = nullptr;
    bool (*repair)(db::Database& db, std::string_view session_id, const db::TranscriptSegment& current,
                   const db::TranscriptSegment& next, std::span<const transcription::TokenTiming> c,
                   std::span<const transcription::TokenTiming> n) = nullptr;
};
// A failed row load logs "<skipped_line>: <error>" and answers 0; else the pairs repaired.
std::size_t walk_adjacent_row_pairs(db::Database& db, std::string_view session_id, const SuffixPass& pass);

std::size_t repair_terminal_suffix_prefix_fragments(db::Database& db, std::string_view session_id);
std::size_t repair_trailing_question_reply_fragments(db::Database& db, std::string_view session_id);
std::size_t repair_duplicate_current_suffix_fragments(db::Database& db, std::string_view session_id);

}  // namespace qv::diarization::speaker_span_atomizer

// Moving the end of one stored row to the front of the next one, and the session-end repair
// that does it for terminal bridge tails ("We can ship it Friday. Sure." + "Thanks for
// coming." -> "We can ship it Friday." + "Sure. Thanks for coming.").
//
//   std::size_t repaired = speaker_span_atomizer::repair_terminal_bridge_tail_fragments(db, sid);
//
// A splice rewrites, in one transaction, both rows' text and times, their tokens (tagged with
// the caller's source name) and their text features, and marks both rows "disputed" with the
// caller's boundary source and confidence, identity "refining" (stored as "pending") and the
// evidence {"from_segment_id","moved_words","source","split_token_index","to_segment_id"}. A
// failed text, time or token write, or a failed commit, rolls the whole splice back: the
// moved words are never lost between the rows. Failed feature or metadata writes are logged
// and the splice goes on. Speakers stay: the moved words take the next row's speaker.
//
// Callers:          source name                            label                  boundary          confidence
//   bridge tails    "span_atomizer_terminal_bridge_tail"   "terminal bridge-tail"  TurnCue           0.62
//   terminal suffix "span_atomizer_terminal_suffix"        "terminal suffix"       TokenPunctuation  0.56
//
// Thread rule: the session-end pass's Database on its thread; nothing else writes the
// session's rows meanwhile. Failures are log lines ("[span-atomize] ..."), never errors.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "db/records.h"
#include "diarization/spans/speaker_span_builder.h"
#include "transcription/segment.h"

namespace qv::db {
class Database;
}

namespace qv::diarization::speaker_span_atomizer {

// Moves current_tokens[split_index, n) to the front of the next row. The last word of the moved
// part is left out when it is a weak echo of the next row's first word ("every" before
// "everyone"). False, with nothing written, when either side would be empty or its times would
// not make a positive span, or when a write fails.
bool apply_current_suffix_to_next_splice(db::Database& db, std::string_view session_id,
                                         const db::TranscriptSegment& current, const db::TranscriptSegment& next,
                                         std::span<const transcription::TokenTiming> current_tokens,
                                         std::span<const transcription::TokenTiming> next_tokens,
                                         std::size_t split_index, std::string_view source, std::string_view label,
                                         BoundarySource boundary, float confidence);

// Walks the session's system rows with a speaker in time order (rows without a finite start
// last; ties by id) and moves every terminal bridge tail to the next row, unless the pyannote
// speakers of the tail and of the next row's opening differ. Each pair reads its tokens afresh,
// so a row that just received a tail is judged with it. Returns the pairs repaired.
std::size_t repair_terminal_bridge_tail_fragments(db::Database& db, std::string_view session_id);

}  // namespace qv::diarization::speaker_span_atomizer

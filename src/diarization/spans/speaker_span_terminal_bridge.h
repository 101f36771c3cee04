// The terminal bridge tail: the recogniser often glues a short reply to the end of the previous
// speaker's row ("We can ship it Friday. Sure." then "Thanks for coming."), where the one who
// said "Sure." goes on in the next row. The decision finds such a tail (a one- or two-word
// sentence that ends the row right after a complete sentence and runs straight into the next
// row's new sentence) so that it can be moved to the front of the next row.
//
//   if (auto d = speaker_span_terminal_bridge::terminal_bridge_tail_decision(current, next))
//       move_tail(current, next, d->split_token_index);
//
// Terms: effective end of a token: its end when finite and after its start, else its start; a
// lexical token holds a word character; terminal marks, trimming and word counts as in
// span_boundary_tokens.h.
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "transcription/segment.h"

namespace qv::diarization::speaker_span_terminal_bridge {

using transcription::TokenTiming;

struct TailBridgeDecision {
    std::size_t split_token_index = 0;   // the tail is current[split_token_index, n)
    std::size_t tail_word_count = 0;     // 1 or 2
    double gap_secs = 0.0;       // next row's first word start - end of the tail's words (>= -0.08)
    double overlap_secs = 0.0;   // how far the current row's last token runs past it; 0 when not
};

// (start of the first lexical token, effective end of the last one); none when there is none,
// either is not finite, or the end is before the start (equal is accepted).
std::optional<std::pair<double, double>> lexical_token_time_bounds(std::span<const TokenTiming> tokens);
// The text begins with white space and holds a word character.
bool starts_with_word_boundary(std::string_view text);
// The tail of `current` that belongs to the opening of `next`, or none. Needs at least 4 current
// tokens; the next row must open with a word that is not lower-case and hold 3 words or more.
std::optional<TailBridgeDecision> terminal_bridge_tail_decision(std::span<const TokenTiming> current,
                                                                std::span<const TokenTiming> next);

}  // namespace qv::diarization::speaker_span_terminal_bridge

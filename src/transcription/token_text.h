// What a row's tokens say beyond their words: whether a text or token ends a sentence, and how
// sure the recogniser was of the row. The one home of these tests; a file needing one uses it
// rather than writing its own, so every pass agrees on where sentences end.
// Thread rule: pure.
#pragma once

#include <span>
#include <string_view>

#include "transcription/segment.h"

namespace qv::transcription {

// Whether the last character before trailing Unicode white space is one of the ASCII `marks`.
bool ends_with_one_of(std::string_view text, std::string_view marks);
// A terminal mark: ".", "!" or "?" (U+2026 and full-width marks are none).
bool ends_with_terminal_mark(std::string_view text);
bool token_ends_sentence(const TokenTiming& token);
// The (already trimmed) text ends in ".", "!" or "?" once closing quotes, apostrophes and
// brackets at its end are looked past; a text of closing characters only does not.
bool ends_sentence_past_closing_marks(std::string_view trimmed);

// The mean of the tokens' probabilities, summed in double; 0 for no tokens.
double mean_token_prob(std::span<const TokenTiming> tokens);

}  // namespace qv::transcription

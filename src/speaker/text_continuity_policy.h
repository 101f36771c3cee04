// When the final re-pass's text-continuity fix may override an acoustic veto from text and
// timing alone: the model said two adjacent rows with different labels are one person, the
// voices disagree, but the earlier row plainly breaks off mid-sentence and the next follows at
// once. The caller then moves only the fragment ("protected_unfinished_continuation").
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::speaker::text_continuity_policy {

// Present (false: the override rests on text alone) when the gap is within [0, 0.35] s, both
// texts have more than white space, the previous one does not end a sentence (looking past
// closing marks: transcription::ends_sentence_past_closing_marks), and the two have at least 4
// and 3 words, 8 together (pieces between white space that hold a letter or digit:
// count_alphanumeric_words). Absent otherwise, a gap that is not a number included.
std::optional<bool> acoustic_veto_override_for_llm_same_person(std::string_view previous_text,
                                                               std::string_view next_text, double gap_seconds);

}  // namespace qv::speaker::text_continuity_policy

// How the session-end repairs put rows back together: the text of a row built from two token
// slices that used to belong to different rows.
//
//   std::string text = speaker_span_atomizer::reconstruct_text_from_joined_token_slices(moved, next_tokens);
//
// Thread rule: pure functions.
#pragma once

#include <span>
#include <string>

#include "transcription/segment.h"

namespace qv::diarization::speaker_span_atomizer {

// Each slice's text as reconstruct_text_from_tokens writes it, joined at the seam: a period
// between the letters of a glued single-letter initialism ("U" + "S." -> "U.S."), and a space
// where should_insert_repair_join_space asks for one. An empty slice gives the other's text.
std::string reconstruct_text_from_joined_token_slices(std::span<const transcription::TokenTiming> left,
                                                      std::span<const transcription::TokenTiming> right);

}  // namespace qv::diarization::speaker_span_atomizer

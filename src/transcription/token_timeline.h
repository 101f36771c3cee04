// The time span covered by a list of tokens, for the rows the turn stream commits.
// Thread rule: pure.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "transcription/segment.h"

namespace qv::transcription {

// The token's end when it is usable (finite and after its start), else its start.
double token_end_or_start(const TokenTiming& token);

// (start, end), or nothing when no token has a usable time or the span is empty.
std::optional<std::pair<double, double>> token_window_span(std::span<const TokenTiming> tokens);

}  // namespace qv::transcription

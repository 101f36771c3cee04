// The time span covered by a list of tokens, for the rows the turn stream commits.
// Thread rule: pure.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "transcription/segment.h"

namespace qv::transcription {

// (start, end), or nothing when no token has a usable time or the span is empty.
std::optional<std::pair<double, double>> token_window_span(std::span<const TokenTiming> tokens);

}  // namespace qv::transcription

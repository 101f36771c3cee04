// Cuts one decoded Segment into consecutive children at token positions, each child with its
// own speaker, times, text, tokens and text features. Every caller that divides a segment at a
// speaker change goes through here. Pure: the parent is never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "transcription/segment.h"

namespace qv::transcription {

// One cut: the child that starts at parent token `token_index` belongs to this speaker.
struct SplitPoint {
    std::string speaker;
    std::size_t token_index = 0;
    std::int32_t speaker_index = 0;
};

struct SplitError {
    enum class Kind { TooFewTokens, NoSplitPoints, TokenIndexOutOfRange, NotStrictlyIncreasing, NonPositiveDuration };
    Kind kind = Kind::NoSplitPoints;
    std::size_t first = 0;    // out of range: the index; non-positive duration: first token
    std::size_t second = 0;   // out of range: the token count; non-positive duration: end token
    std::string message() const;
};

// m points give exactly m + 1 children in time order, or an error and no children.
std::expected<std::vector<Segment>, SplitError> split_segment(const Segment& parent,
                                                              std::span<const SplitPoint> points);

// The child-text join: word pieces glue on, a piece that starts a new word after a pause longer
// than 0.15 s gets a space.
std::string join_split_tokens(std::span<const TokenTiming> tokens);

}  // namespace qv::transcription

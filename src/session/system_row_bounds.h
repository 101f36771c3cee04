// Bounding of over-long live system-audio rows. When the far side of a call talks without a
// pause, one decoded row can run for many seconds; before it is stored it is cut into pieces of
// about the longest allowed row each, where a listener would cut: after a sentence end, at a
// clause boundary, at a pause, or where an earlier decode of the same audio saw a new sentence
// begin (a boundary hint).
//
// A range is a half-open token range [first, end); the bounding answers ranges that cover the
// whole row in order without gaps. Token tests shared by the rules:
//   end-or-start   the token's end when finite and after its start, else its start
//   gap before k   start of k minus end-or-start of k-1
//   terminal       the text, trailing white space removed, ends in ".", "!" or "?"
//   soft           ... ends in ",", ":" or ";"
//   words(a, b)    lexical words of tokens a..b read as one text (clipped to the row)
//   effective start  a token of one word lasting more than 2.5 s (a breath decoded as a word)
//                  counts as beginning 0.45 s before its end
//
// The hint store keeps the sentence starts that the system turn stream saw while decoding, for
// the session that recorded last and only its last 180 s of decode time.
//
// Thread rule: the range functions are pure; the hint store is a value behind its own lock,
// taken for one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/guarded.h"
#include "transcription/segment.h"

namespace qv::session {

using transcription::TokenTiming;

struct SystemRowBoundaryHint {
    std::string session_id;
    double time = 0.0;   // session seconds: the start of a token that began a new sentence
    float confidence = 0.0f;
};

using SystemRowBoundaryHints = Guarded<std::deque<SystemRowBoundaryHint>>;

// [first, end) of a row's tokens.
using TokenRange = std::pair<std::size_t, std::size_t>;

// Hints kept: the newest decode time minus this; a hint this close to another is the same one.
inline constexpr double kHintRetentionS = 180.0;
inline constexpr double kHintMergeS = 0.05;
// How far around a row (and around a token's start) a hint still belongs to it.
inline constexpr double kHintReachS = 0.35;

std::size_t lexical_words_in_token_range(std::span<const TokenTiming> tokens, std::size_t a, std::size_t b);
// A clean split before token j: the token before ends a sentence, or token j opens with an
// ASCII capital or digit after its white space and opening quotes or brackets.
bool is_clean_system_row_split(std::span<const TokenTiming> tokens, std::size_t j);

struct ShortTerminalUnit {
    bool found = false;
    std::size_t index = 0;   // one past the first sentence end, or `end` without one
};
// Whether tokens first.. open with a short sentence: 2 to 6 words lasting 0.35 to 2.75 s.
ShortTerminalUnit short_terminal_unit_end_index(std::span<const TokenTiming> tokens, std::size_t first,
                                                std::size_t end);

// A split before token j of the range that begins at `from`, placed by a hint that token j owns
// (no other word-initial token lies nearer to it), with at least 5 words on each side, unless
// it would cut a short sentence fragment off from its beginning.
bool is_system_row_boundary_hint_split(std::span<const TokenTiming> tokens, std::size_t from, std::size_t j,
                                       std::span<const double> hint_times);
// Whether a better place to cut lies shortly after j: a hint split, a sentence end, or a
// clause end or pause before a clean split, within 1.6 caps of the range and 2.5 s of j.
bool has_near_future_system_row_anchor(std::span<const TokenTiming> tokens, std::size_t from, std::size_t j,
                                       std::span<const double> hint_times, double cap);
// Every range after the first that holds at most one word joins the range before it.
std::vector<TokenRange> merge_short_system_row_tail_ranges(std::span<const TokenTiming> tokens,
                                                           std::span<const TokenRange> ranges);

// The row's pieces. A row no longer than `cap` seconds stays whole; a longer one is cut at its
// natural boundaries, and where none lies near the cap it may run on to 1.25 caps waiting for
// one, or further when no acceptable cut exists.
std::vector<TokenRange> bounded_system_token_ranges_with_hints(std::span<const TokenTiming> tokens,
                                                               std::span<const double> hint_times, double cap);

// The stored hint times of the session from start - 0.35 s to end + 0.35 s, in store order;
// none for an empty or unusable span.
std::vector<double> collect_system_row_boundary_hint_times(const SystemRowBoundaryHints& store,
                                                           std::string_view session_id, double start, double end);
// Records the sentence starts of a fresh decode (`now`: its decode time). The first recording
// that has something to add drops other sessions' hints and those older than 180 s.
void record_system_row_boundary_hints(SystemRowBoundaryHints& store, std::string_view session_id,
                                      std::span<const TokenTiming> tokens, double now);

}  // namespace qv::session

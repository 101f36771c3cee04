// Acoustic clean-up of live system-audio rows. A row decoded from the far side of a call often
// holds two speakers, opens with words the audio does not support, or ends with the next
// speaker's first word. The rules here decide, from token shapes and timing and from a 10 ms
// acoustic contrast around an instant, where such a row is cut, trimmed, merged or dropped.
//
// Audio: a slice of 16 kHz mono float samples held by the caller, and `base`, the session time
// of sample 0. The cut, trim and merge rules take the contrast as a `ContrastAt` so a caller
// can measure it once per instant or a test can give exact values; the overloads that take a
// slice measure it with `boundary_contrast_10ms`.
//
// The session loop's clean-up of committed system rows runs, in order: split every row at
// internal turns, order all rows by (start, sequence number), drop unsupported islands,
// coalesce vetoed child starts, normalise edge tokens; then it trims the first row's weak
// overlapping prefix.
// Thread rule: pure functions, apart from the in-place row edits each function names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcription/segment.h"

namespace qv::transcription {

// ---- Boundary contrast -------------------------------------------------------------------

// One 25 ms frame (400 samples). Both per-pair statistics divide by 400, not 399.
struct BoundaryFrameStats {
    float rms = 0.0f;
    float zero_crossing_rate = 0.0f;
    float mean_abs_delta = 0.0f;
};

// How many of log energy, zero crossings and sample deltas jump by at least one pooled
// standard deviation across an instant (`hits`, 0-3), and the largest jump (`max`, >= 0).
struct BoundaryContrast {
    std::uint32_t hits = 0;
    float max = 0.0f;
    bool operator==(const BoundaryContrast&) const = default;
};

// RMS of the samples between two session times, clipped to the slice; none when fewer than
// 160 samples (10 ms) remain or a time is unusable.
std::optional<float> audio_window_rms(std::span<const float> samples, double base, double start, double end);
// Whole frames on the 10 ms grid whose centres lie in [start, end], in time order.
std::vector<BoundaryFrameStats> collect_frame_stats(std::span<const float> samples, double base, double start,
                                                    double end);
// Contrast between [t - 140 ms, t - 20 ms] and [t + 20 ms, t + 140 ms]; (0, 0.0) when either
// side has fewer than 2 frames.
BoundaryContrast boundary_contrast_10ms(std::span<const float> samples, double base, double boundary);

using ContrastAt = std::function<BoundaryContrast(double)>;
// `boundary_contrast_10ms` over this slice; the slice must outlive the result.
ContrastAt slice_contrast(std::span<const float> samples, double base);

// The clean-up lines' forms: "Some(0.05)" or "None"; "1.23/2" (max, then hits).
std::string format_optional_seconds(std::optional<double> seconds);
std::string format_contrast(BoundaryContrast contrast);

// ---- Row-start and token-shape predicates --------------------------------------------------

struct UnitStats {
    bool complete = false;
    std::size_t words = 0;
};

struct UnitBounds {
    double start = 0.0;
    double end = 0.0;
    float mean_prob = 0.0f;
};

// First / last token holding a letter or digit; nullptr when none.
const TokenTiming* first_lexical_token(std::span<const TokenTiming> tokens);
const TokenTiming* previous_lexical_token(std::span<const TokenTiming> tokens);

// The texts joined as decoded, leading white space removed (trailing kept).
std::string reconstruct_text(std::span<const TokenTiming> tokens);
// Rebuilds text, times, confidence and text features from `tokens`. False, and the segment
// untouched, when the list is empty, its text is blank or its times are unusable.
bool replace_segment_tokens(Segment& segment, std::vector<TokenTiming> tokens);

// A sentence of 2-6 words lasting 0.35-2.75 s; words are counted token by token.
UnitStats complete_short_terminal_unit_stats(std::span<const TokenTiming> tokens, bool first_unit_only);
// Start, end and mean lexical confidence of the first sentence of the run.
std::optional<UnitBounds> initial_terminal_unit_bounds(std::span<const TokenTiming> tokens);
// An unpunctuated 2-6 word fragment that runs on, in lower case, into the sentence after it.
bool nonterminal_prefix_flows_to_terminal_unit(std::span<const TokenTiming> prefix, std::span<const TokenTiming> rest);

// ---- Splits at acoustic turns --------------------------------------------------------------

// Children (at least two) when the row holds internal speaker turns; children after the
// first are "(pending)" with speaker index -1. The segment is not changed.
std::optional<std::vector<Segment>> split_segment_on_internal_acoustic_turns(const Segment& segment,
                                                                             std::span<const float> samples,
                                                                             double base);
std::optional<std::vector<Segment>> split_segment_on_internal_acoustic_turns(const Segment& segment,
                                                                             const ContrastAt& contrast);

// May the piece that begins at token s be cut at token k (tokens[k] opens the new piece)?
bool punctuationless_pre_turn_token_boundary(std::span<const TokenTiming> tokens, std::size_t s, std::size_t k,
                                             const ContrastAt& contrast);
bool punctuationless_compact_acoustic_island_start_boundary(std::span<const TokenTiming> tokens, std::size_t s,
                                                            std::size_t k, const ContrastAt& contrast);
bool punctuationless_compact_acoustic_island_exit_boundary(std::span<const TokenTiming> tokens, std::size_t s,
                                                           std::size_t k, const ContrastAt& contrast);
bool short_terminal_tail_split_allowed(std::span<const TokenTiming> tokens, std::size_t s, std::size_t k,
                                       const ContrastAt& contrast);
bool punctuationless_pre_turn_token_boundary(std::span<const TokenTiming> tokens, std::size_t s, std::size_t k,
                                             std::span<const float> samples, double base);
bool punctuationless_compact_acoustic_island_start_boundary(std::span<const TokenTiming> tokens, std::size_t s,
                                                            std::size_t k, std::span<const float> samples, double base);
bool punctuationless_compact_acoustic_island_exit_boundary(std::span<const TokenTiming> tokens, std::size_t s,
                                                           std::size_t k, std::span<const float> samples, double base);
bool short_terminal_tail_split_allowed(std::span<const TokenTiming> tokens, std::size_t s, std::size_t k,
                                       std::span<const float> samples, double base);

// ---- Unstable edge tokens ------------------------------------------------------------------

// Moves an unstable one- or two-word tail of each row to the front of the next row (at most
// one move per adjacent pair, both rows rebuilt or neither).
void normalize_adjacent_child_edge_ownership(std::vector<Segment>& rows);
// Drops a short weak first sentence that only repeats the end of the previous stored row
// (which ends at `overlap_end`). True when the segment was trimmed.
bool trim_unstable_leading_overlap_prefix_from_segment(Segment& segment, bool enabled, const ContrastAt& contrast,
                                                       double overlap_end);
bool trim_unstable_leading_overlap_prefix_from_segment(Segment& segment, bool enabled, std::span<const float> samples,
                                                       double overlap_end, double base);

// ---- Unsupported decoded islands -----------------------------------------------------------

// Rows ordered by start; a row the audio does not support before a confident sentence goes.
// The last row always stays.
std::vector<Segment> drop_unsupported_asr_island_children(std::vector<Segment> rows, std::span<const float> samples,
                                                          double base);
bool unsupported_asr_child_before_supported_child(std::span<const TokenTiming> child, std::span<const TokenTiming> next,
                                                  std::span<const float> samples, double base, bool cleanup);
bool unsupported_terminal_child_has_sparse_low_support(std::span<const TokenTiming> tokens);
bool sparse_terminal_island_has_weak_audio_support(std::span<const TokenTiming> tokens, std::span<const float> samples,
                                                   double base, double ref_start, double ref_end);
// Where a final short sentence that the decoding does not support begins, if one does.
std::optional<std::size_t> unsupported_sparse_terminal_tail_start_index(std::span<const TokenTiming> tokens);

// ---- Child-start continuations -------------------------------------------------------------

enum class RowStartVerdict : std::uint8_t {
    Continuation = 0,   // not a boundary: merge into the previous row
    Neutral = 1,
    Turn = 2,   // a strong acoustic turn
};

struct RowStartBoundaryEvidence {
    std::optional<double> gap;   // previous row's last word end -> this row's first word start
    std::uint32_t contrast_hits = 0;
    float contrast_max = 0.0f;
    bool weak_punct = false;
    RowStartVerdict verdict = RowStartVerdict::Neutral;
};

RowStartBoundaryEvidence row_start_boundary_evidence(std::span<const TokenTiming> prev,
                                                     std::span<const TokenTiming> child, const ContrastAt& contrast);
RowStartBoundaryEvidence row_start_boundary_evidence(std::span<const TokenTiming> prev,
                                                     std::span<const TokenTiming> child, std::span<const float> samples,
                                                     double base);
// Rows ordered by start; rows whose start is vetoed merge into the row before (chains collapse).
std::vector<Segment> coalesce_vetoed_child_start_continuations(std::vector<Segment> rows, const ContrastAt& contrast);
std::vector<Segment> coalesce_vetoed_child_start_continuations(std::vector<Segment> rows,
                                                               std::span<const float> samples, double base);

}  // namespace qv::transcription

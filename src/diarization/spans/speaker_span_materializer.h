// Which proposed cuts inside one row become real cuts, and why; and the lexical turn cues of a
// row (a question handing the floor over, a short statement before a question), which feed the
// span decision as boundary evidence.
//
//   SpeakerSpanMaterializer m{.min_side_tokens = 2, .lexical_turn_shapes = true};
//   for (auto split : m.materialize(row.tokens, proposals)) cut_at(split.token_index);
//
// A cut proposal names the first token of the right-hand side. Every index passes through
// span_boundary_tokens::normalize_split_index first. Terms: a token ends a sentence when its
// trimmed text ends with ".", "!" or "?"; a non-empty token trims to something; a content
// token holds a letter or digit.
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "diarization/spans/speaker_span_builder.h"

namespace qv::diarization {

enum class MaterializationReason : std::uint8_t {
    VerifiedExternal,
    OverlapEdge,
    AcousticBoundary,
    QuestionHandoff,
    ShortReplyTurn,
    TerminalPunctuation,
};

// Written into log lines by its name ("QuestionHandoff").
std::string_view materialization_reason_name(MaterializationReason reason);

struct CutProposal {
    std::size_t token_index = 0;
    BoundarySource source = BoundarySource::External;
};

struct MaterializedSplit {
    std::size_t token_index = 0;
    BoundarySource source = BoundarySource::External;
    MaterializationReason reason = MaterializationReason::VerifiedExternal;
    bool operator==(const MaterializedSplit&) const = default;
};

struct SpeakerSpanMaterializer {
    std::size_t min_side_tokens = 1;     // tokens each side keeps (0 acts as 1)
    std::size_t max_reply_tokens = 8;    // longest short reply or short statement
    double acoustic_pause = 0.55;        // seconds of pause that let a pause or embedding shift cut
    std::size_t min_words_before = 6;    // words before a pause or embedding cut without a sentence end
    bool lexical_turn_shapes = false;    // cut on short replies and statements before questions
    bool terminal_punctuation_splits = false;   // cut at sentence ends with enough words on both sides
    bool acoustic_boundaries = true;     // let pause and embedding-shift proposals cut

    // At most one cut per proposal, in proposal order; two proposals may give the same index.
    std::vector<MaterializedSplit> materialize(std::span<const TokenTiming> tokens,
                                               std::span<const CutProposal> proposals) const;
};

namespace speaker_span_materializer {

// A sentence ending in "?" is reached from token i (0 < i < n) before one ending in "." or "!"
// and before a token starting more than 3 s after token i-1 ends.
bool followed_by_question_in_same_prompt(std::span<const TokenTiming> tokens, std::size_t i);
// A question, then a reply of at most `max_tokens` tokens ending in "." or "!" right before i.
bool is_short_reply_turn_shape(std::span<const TokenTiming> tokens, std::size_t i, std::size_t max_tokens);
// A statement of 1 to `max_tokens` tokens ending in "." or "!" right before i, and a question
// of at least 2 content tokens within the next 14 tokens before any other sentence end.
bool is_short_statement_before_question_shape(std::span<const TokenTiming> tokens, std::size_t i,
                                              std::size_t max_tokens);

// Cues (source TurnCue) at the start of each token after a "?" that no other question of the
// same prompt follows; strength 0.9.
std::vector<SpanBoundaryCandidate> question_turn_candidates(std::span<const TokenTiming> tokens);
// The question cues, plus cues of strength 0.82 after short replies, before short questions and
// after short statements before a question; sorted, none closer than 0.03 s to the one before.
std::vector<SpanBoundaryCandidate> dialogue_turn_candidates(std::span<const TokenTiming> tokens);

}  // namespace speaker_span_materializer

}  // namespace qv::diarization

// Decides, after each turn-stream decode, whether the decoded tokens hold a finished utterance
// and up to which token it may be committed. Text and timing only (sentence-final punctuation
// with an abbreviation list, lexical word counts, how the first token begins, trailing silence,
// span length, token probabilities) plus, when the caller has them, one speaker embedding per
// token. It would rather wait than commit a fragment: a short or shaky ending waits for more audio.
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "transcription/segment.h"
#include "transcription/token_text.h"

namespace qv::transcription {

enum class CommitReason : std::uint8_t {
    SentenceFinal = 0,   // declared for the log; the decision never produces it
    SilenceAfterWord = 1,
    SpeakerChange = 2,
    MaxSpan = 3,
};
std::string_view commit_reason_name(CommitReason reason);

struct UtteranceEnd {
    std::size_t index = 0;   // last token to commit
    CommitReason reason = CommitReason::SilenceAfterWord;
    bool operator==(const UtteranceEnd&) const = default;
};

struct UtteranceEndConfig {
    double silence_commit_s = 0.6;
    double min_span_s = 10.0;
    double max_span_factor = 1.25;
    double single_word_hold_s = 1.25;
    double short_utterance_hold_s = 4.0;
    std::size_t max_short_words = 3;
    float speaker_change_margin = 1.01f;
    double hard_span_s() const;
};

// Whether `text` (the text of tokens[index]) ends a sentence; abbreviations and initials do not.
bool is_sentence_final(std::string_view text, std::size_t index, std::span<const TokenTiming> tokens);
// The first visible token continues a word or starts with a character no utterance starts with.
bool tokens_start_unclean(std::span<const TokenTiming> tokens);
bool should_wait_for_single_word_context(std::span<const TokenTiming> tokens, std::span<const double> ends,
                                         bool tail_speech, double gap, double hold_s);
std::optional<std::size_t> terminal_cut_before_unstable_suffix(std::span<const TokenTiming> tokens, bool use_limit,
                                                               std::size_t max_words);
bool should_wait_for_unstable_short_terminal_before_suffix(std::span<const TokenTiming> tokens,
                                                           std::span<const double> ends, bool active,
                                                           const UtteranceEndConfig& config);

// `ends`: each token's effective end, built by the caller; `embeddings`: one per token or none;
// `now`: the end of the decoded span. Nothing means wait.
std::optional<UtteranceEnd> find_utterance_end_with_tail_speech(std::span<const TokenTiming> tokens,
                                                                std::span<const double> ends,
                                                                std::span<const std::vector<float>> embeddings,
                                                                bool tail_speech, const UtteranceEndConfig& config,
                                                                double now);

}  // namespace qv::transcription

// Decoded speech as it travels through the system: a Segment is a span of text on the session
// timeline with its per-token timings, and a few text features derived from those tokens.
// Both records are plain values; a copy is a deep copy.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::transcription {

struct TokenTiming {
    // As the recogniser gives it: a token that starts a word carries its leading space.
    std::string text;
    double start = 0.0;   // seconds on the session timeline
    double end = 0.0;     // may be <= start; check before using a duration
    float prob = 0.0f;
    float logprob = 0.0f;
    float ts_prob = 0.0f;
    float ts_prob_sum = 0.0f;
    bool is_non_speech = false;   // a filler word (is_filler_word)
};

struct TextFeatures {
    std::optional<std::string> discourse_start_marker;   // reserved, never filled
    float punct_density = 0.0f;
    float mean_token_len = 0.0f;
    float bpe_split_ratio = 0.0f;
    bool is_question = false;                            // reserved, always false
};

struct Segment {
    std::uint32_t sequence_number = 0;
    std::string speaker;
    // 0 the microphone user, 1.. speakers on system audio, -1 pending.
    std::int32_t speaker_index = 0;
    std::string audio_source;   // "microphone", "system", or empty until tagged
    std::string text;
    double start_time_seconds = 0.0;
    double end_time_seconds = 0.0;
    double confidence = 0.0;
    bool is_final = false;
    std::vector<TokenTiming> tokens;   // never holds the recogniser's special tokens
    bool tdrz_speaker_turn_next = false;
    std::optional<float> avg_logprob;
    // Derived from the tokens by populate_segment_text_features; none until then.
    std::optional<TextFeatures> text_features;
    std::optional<std::string> speaker_identity_status;   // "pending" or "assign_only"

    Segment clone() const { return *this; }
};

// True when the token, trimmed and lower-cased, is a whole filler word ("um", "uh-huh", ...).
bool is_filler_word(std::string_view token_text);

TextFeatures derive_text_features(std::span<const TokenTiming> tokens);
// Writes avg_logprob and the text features; touches nothing else.
void populate_segment_text_features(Segment& segment);

// Who a row is given to: pending ("(pending)", -1) unless said.
struct RowSpeaker {
    std::string label = "(pending)";
    std::int32_t index = -1;
};
// A final row over decoded tokens: its confidence the tokens' mean probability, its text
// features derived from them; the number, source, speaker, text and times as given.
Segment final_token_row(std::uint32_t sequence_number, std::string_view audio_source, RowSpeaker speaker,
                        std::vector<TokenTiming> tokens, std::string text, double start, double end);
// The live system row of the pending speaker.
inline Segment pending_system_row(std::uint32_t sequence_number, std::vector<TokenTiming> tokens, std::string text,
                                  double start, double end) {
    return final_token_row(sequence_number, "system", {}, std::move(tokens), std::move(text), start, end);
}

// The page's form: exactly nine keys in a fixed order; tokens and features stay behind.
void to_json(nlohmann::ordered_json& j, const Segment& segment);
std::string segment_to_json_text(const Segment& segment);

}  // namespace qv::transcription

/*
 * Checks how a segment's derived values follow from its tokens, and how a segment is turned into
 * JSON. Token lists are mostly built from bare texts, with probabilities filled in only where a
 * test needs them. The feature rules are first tested directly on token lists, then through the
 * populate call that stores them in a segment beside the mean log probability, and again through
 * the functions that build finished rows. Empty lists and non-finite numbers are covered too,
 * because both must give defined results: zero, an absent value or a JSON null.
 */
#include "transcription/segment.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::transcription {
namespace {

// Sets only the text; every other field keeps its default, so tests that need probabilities assign
// them afterwards.
std::vector<TokenTiming> tokens_of(std::initializer_list<const char*> texts) {
    std::vector<TokenTiming> out;
    for (const char* t : texts) out.push_back(TokenTiming{.text = t});
    return out;
}

// One input with its three expected ratios. The name becomes the test's suffix, so it must be
// unique within the suite and use only letters, digits and underscores.
struct FeatureCase {
    const char* name;
    std::vector<TokenTiming> tokens;
    float punct_density, mean_token_len, bpe_split_ratio;
};

class TextFeaturesOf : public ::testing::TestWithParam<FeatureCase> {};

// The marker and question flag must stay unset for every case, even the one with a "?" token:
// deriving features from tokens does not decide them.
TEST_P(TextFeaturesOf, CountsContentPunctuationAndWordPieces) {
    const auto& c = GetParam();
    TextFeatures f = derive_text_features(c.tokens);
    EXPECT_FLOAT_EQ(f.punct_density, c.punct_density);
    EXPECT_FLOAT_EQ(f.mean_token_len, c.mean_token_len);
    EXPECT_FLOAT_EQ(f.bpe_split_ratio, c.bpe_split_ratio);
    EXPECT_FALSE(f.discourse_start_marker);
    EXPECT_FALSE(f.is_question);
}

// Punctuation density divides by all tokens that have visible text, while mean length and split
// ratio divide by word pieces only. For " Hello", ",", " world", "." that gives 2/4 = 0.5, (5 +
// 5)/2 = 5 and 0/2 = 0. With nothing to divide by, as in the empty and punctuation-only cases, the
// result is 0 rather than NaN.
INSTANTIATE_TEST_SUITE_P(
    Segment, TextFeaturesOf,
    ::testing::Values(
        FeatureCase{"no_tokens", {}, 0.0f, 0.0f, 0.0f},
        FeatureCase{"words_and_punctuation", tokens_of({" Hello", ",", " world", "."}), 0.5f, 5.0f, 0.0f},
        // Two of three pieces continue a word; the leading space is not counted in the length.
        FeatureCase{"continuation_pieces", tokens_of({" ab", "cdefgh", "ijkl"}), 0.0f, 4.0f, 2.0f / 3.0f},
        FeatureCase{"whitespace_only_counts_nowhere", tokens_of({" Hello", "   ", "\xC2\xA0", "."}), 0.5f, 5.0f, 0.0f},
        FeatureCase{"empty_text_counts_nowhere", tokens_of({"", " hi"}), 0.0f, 2.0f, 0.0f},
        // U+2026 is not ASCII punctuation, so it is a one-character word piece without a space.
        FeatureCase{"ellipsis_is_a_word", tokens_of({"\xE2\x80\xA6"}), 0.0f, 1.0f, 1.0f},
        FeatureCase{"only_punctuation", tokens_of({"?", " !", "..."}), 1.0f, 0.0f, 0.0f},
        FeatureCase{"letters_count_as_scalars", tokens_of({" caf\xC3\xA9"}), 0.0f, 4.0f, 0.0f},
        // A piece holding a letter among punctuation is a word, not punctuation.
        FeatureCase{"mixed_piece_is_a_word", tokens_of({" a.", "'s"}), 0.0f, 2.0f, 0.5f}),
    [](const auto& info) { return std::string(info.param.name); });

// Matching ignores case and strips surrounding whitespace, including the two-byte U+00A0, but not
// punctuation, so "um," fails. Inner characters must match exactly: "uh-huh" is a filler while "uh
// huh" is not, and "summer" is not caught for containing "um".
TEST(Segment, FillerWordsMustMatchTheWholeTrimmedToken) {
    struct Case {
        const char* text;
        bool filler;
    };
    for (auto c : std::initializer_list<Case>{{"Um", true},
                                              {" um", true},
                                              {"UM \n", true},
                                              {"\xC2\xA0uh-huh", true},
                                              {"mm-hmm", true},
                                              {"Hmm", true},
                                              {"um,", false},
                                              {"umm", false},
                                              {"uh huh", false},
                                              {"", false},
                                              {"summer", false}})
        EXPECT_EQ(is_filler_word(c.text), c.filler) << '"' << c.text << '"';
}

TEST(Segment, PopulateWritesMeanLogprobAndFeaturesOnly) {
    Segment s;
    s.text = "Hello, world.";
    s.confidence = 0.9;
    // Stale values planted on purpose: the checks below expect both cleared, which shows the whole
    // feature struct is replaced, not merged.
    s.text_features = TextFeatures{.discourse_start_marker = "so", .is_question = true};
    s.tokens = tokens_of({" Hello", ",", " world", "."});
    float logprobs[] = {-0.5f, -1.0f, -1.5f, -1.0f};
    for (std::size_t i = 0; i < 4; ++i) s.tokens[i].logprob = logprobs[i];

    populate_segment_text_features(s);
    ASSERT_TRUE(s.avg_logprob);
    // (-0.5 - 1.0 - 1.5 - 1.0) / 4 = -1.0.
    EXPECT_FLOAT_EQ(*s.avg_logprob, -1.0f);
    ASSERT_TRUE(s.text_features);
    EXPECT_FLOAT_EQ(s.text_features->punct_density, 0.5f);
    EXPECT_FLOAT_EQ(s.text_features->mean_token_len, 5.0f);
    EXPECT_FLOAT_EQ(s.text_features->bpe_split_ratio, 0.0f);
    EXPECT_FALSE(s.text_features->discourse_start_marker);
    EXPECT_FALSE(s.text_features->is_question);
    EXPECT_EQ(s.text, "Hello, world.");
    EXPECT_EQ(s.confidence, 0.9);
}

TEST(Segment, FinalTokenRowTakesItsConfidenceAndFeaturesFromTheTokens) {
    auto tokens = tokens_of({" Hello", ",", " world", "."});
    const float probs[] = {0.9f, 0.5f, 0.7f, 0.3f};
    for (std::size_t i = 0; i < 4; ++i) tokens[i].prob = probs[i], tokens[i].logprob = -1.0f;

    // The text is passed in separately; joining the tokens would give a leading space that the
    // expected text lacks.
    const Segment pending = pending_system_row(7, tokens, "Hello, world.", 1.5, 2.5);
    EXPECT_EQ(pending.sequence_number, 7u);
    EXPECT_EQ(pending.speaker, "(pending)");
    EXPECT_EQ(pending.speaker_index, -1);
    EXPECT_EQ(pending.audio_source, "system");
    EXPECT_EQ(pending.text, "Hello, world.");
    EXPECT_EQ(pending.start_time_seconds, 1.5);
    EXPECT_EQ(pending.end_time_seconds, 2.5);
    // Confidence is the mean token probability: (0.9 + 0.5 + 0.7 + 0.3) / 4 = 0.6, with a
    // tolerance because the inputs are floats.
    EXPECT_NEAR(pending.confidence, 0.6, 1e-6);
    EXPECT_TRUE(pending.is_final);
    EXPECT_EQ(pending.tokens.size(), 4u);
    EXPECT_FLOAT_EQ(pending.avg_logprob.value(), -1.0f);
    EXPECT_FLOAT_EQ(pending.text_features.value().punct_density, 0.5f);
    EXPECT_FALSE(pending.speaker_identity_status);

    // With no tokens the confidence falls back to 0 instead of dividing by zero, and the mean log
    // probability is absent, so the two cases stay distinguishable from real measurements.
    const Segment mic = final_token_row(8, "microphone", {"You", 0}, {}, "", 0.0, 0.0);
    EXPECT_EQ(mic.speaker, "You");
    EXPECT_EQ(mic.speaker_index, 0);
    EXPECT_EQ(mic.audio_source, "microphone");
    EXPECT_EQ(mic.confidence, 0.0);
    EXPECT_FALSE(mic.avg_logprob);
}

TEST(Segment, MeanLogprobAbsentWithoutTokensOrWhenNotFinite) {
    Segment empty;
    // A leftover value that populate must clear; merely skipping the empty case would leave -3
    // behind.
    empty.avg_logprob = -3.0f;
    populate_segment_text_features(empty);
    EXPECT_FALSE(empty.avg_logprob);
    ASSERT_TRUE(empty.text_features);
    EXPECT_EQ(empty.text_features->punct_density, 0.0f);
    EXPECT_EQ(empty.text_features->mean_token_len, 0.0f);
    EXPECT_EQ(empty.text_features->bpe_split_ratio, 0.0f);

    // One bad token among finite ones is enough to drop the whole mean; it is not skipped and
    // averaged around.
    for (float bad : {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
        Segment s;
        s.tokens = tokens_of({" a", " b"});
        s.tokens[0].logprob = -1.0f;
        s.tokens[1].logprob = bad;
        populate_segment_text_features(s);
        EXPECT_FALSE(s.avg_logprob);
    }
    // Finite values whose float sum overflows count as not finite too.
    Segment big;
    big.tokens = tokens_of({" a", " b"});
    // The sum is -6.0e38, beyond the float limit of about 3.4e38, so it becomes negative infinity
    // before the division. Summing in double would give a finite mean and fail this test.
    big.tokens[0].logprob = big.tokens[1].logprob = -3.0e38f;
    populate_segment_text_features(big);
    EXPECT_FALSE(big.avg_logprob);
}

// Fills the optional and token fields as well, so that a key leaking into the output would show up
// in both checks.
TEST(Segment, JsonHasExactlyNineKeysInOrder) {
    Segment s;
    s.sequence_number = 7;
    s.speaker = "Speaker";
    s.speaker_index = -1;
    s.audio_source = "system";
    s.text = "Hi \"there\"";
    s.start_time_seconds = 1.5;
    s.end_time_seconds = 2.25;
    s.confidence = std::numeric_limits<double>::quiet_NaN();
    s.is_final = true;
    s.tokens = tokens_of({" Hi"});
    s.tdrz_speaker_turn_next = true;
    s.avg_logprob = -0.1f;
    s.text_features = TextFeatures{};
    s.speaker_identity_status = "pending";

    EXPECT_EQ(segment_to_json_text(s),
              R"({"sequence_number":7,"speaker":"Speaker","speaker_index":-1,"audio_source":"system",)"
              R"("text":"Hi \"there\"","start_time_seconds":1.5,"end_time_seconds":2.25,"confidence":null,)"
              R"("is_final":true})");

    // The ordered variant keeps insertion order, which the key list below relies on; plain
    // nlohmann::json would sort the keys by name.
    nlohmann::ordered_json j = s;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"sequence_number", "speaker", "speaker_index", "audio_source", "text",
                                              "start_time_seconds", "end_time_seconds", "confidence", "is_final"}));
    // Checks the stored value, not just the printed one: the library also prints a NaN number as
    // null, so the text comparison alone could not tell them apart.
    EXPECT_TRUE(j["confidence"].is_null());
}

}  // namespace
}  // namespace qv::transcription

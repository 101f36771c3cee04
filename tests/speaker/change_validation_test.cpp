// The change-validation call: its prompt layout and the verdict lines a model writes.
#include "speaker/change_validation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::speaker {
namespace {

using change_validation::parse_signal_numeric;

// Compares the whole prompt byte for byte, so a change to a heading, a space or a blank line in
// the layout fails here and needs the expected text updated with it.
TEST(ChangeValidationPrompt, LaysOutEveryCandidate) {
    // Pins the instruction's length in bytes. The expected prompt below is built from
    // instruction() itself, so without this check an edit that alters its length would go
    // unnoticed.
    EXPECT_EQ(change_validation::instruction().size(), 1093u);
    // The two turns before seq 12 sit on either side of the 200-character limit. 199 a's plus é
    // are 200 characters but 201 bytes in UTF-8 and stay whole, so the limit counts characters,
    // while 200 b's plus c are 201 characters and lose the last one to an ellipsis. Seq 13 has
    // neither signals nor turns: its signals read "(none)" and both turn headings disappear.
    ChangeValidationInput input{
        .overview = "- Speaker 1: 60% of recent talk\n- Speaker 2: 40% of recent talk",
        .requests = {{.seq = 12,
                      .current_label = "Speaker 1",
                      .signals = {"cosine_drop:0.31", "gap: 1.25s"},
                      .turns_before = {{"Speaker 2", std::string(199, 'a') + "é"},
                                       {"Speaker 1", std::string(200, 'b') + "c"}},
                      .turns_after = {{"Speaker 2", "Sure."}},
                      .tokens = {"So", "what", "do", "you"}},
                     {.seq = 13, .current_label = "Speaker 2", .tokens = {"Yes."}}}};
    const std::string want =
        std::string(change_validation::instruction()) +
        "=== Meeting speaker overview ===\n- Speaker 1: 60% of recent talk\n- Speaker 2: 40% of recent talk\n\n"
        "=== Candidate [seq=12] ===\n"
        "Currently labeled: Speaker 1\n"
        "Signals detected: cosine_drop:0.31, gap: 1.25s\n"
        "Recent turns before:\n"
        "  [Speaker 2] " + std::string(199, 'a') + "é\n"
        "  [Speaker 1] " + std::string(200, 'b') + "…\n"
        "Candidate segment (with token indices):\n"
        "  [0] So   [1] what   [2] do   [3] you\n"
        "Turns after (if known):\n"
        "  [Speaker 2] Sure.\n"
        "\n=== Candidate [seq=13] ===\n"
        "Currently labeled: Speaker 2\n"
        "Signals detected: (none)\n"
        "Candidate segment (with token indices):\n"
        "  [0] Yes.\n"
        "\n=== Your verdicts (one line each, in order) ===\n";
    EXPECT_EQ(ChangeValidationCall{}.format_prompt(input), want);
    // With no overview and no candidates both outer headings remain, separated only by the
    // newlines that would surround the missing text.
    EXPECT_TRUE(ChangeValidationCall{}.format_prompt({}).ends_with(
        "=== Meeting speaker overview ===\n\n\n\n=== Your verdicts (one line each, in order) ===\n"));
}

struct VerdictCase {
    const char* name;
    std::string line;
    // Empty means the line is skipped and yields no verdict, which is not a failed parse.
    std::optional<ChangeVerdict> want;
};

class ChangeVerdictLine : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ChangeVerdictLine, ParsesOrSkips) {
    auto verdicts = ChangeValidationCall{}.parse_output(GetParam().line);
    // The result holds a value even when no line parses; an unusable line gives an empty list.
    ASSERT_TRUE(verdicts);
    if (!GetParam().want) {
        EXPECT_TRUE(verdicts->empty());
        return;
    }
    // Must be an ASSERT, because front() on an empty list is undefined.
    ASSERT_EQ(verdicts->size(), 1u);
    EXPECT_EQ(verdicts->front(), *GetParam().want);
}

// The sequence number is fixed at 12, so every row that expects a verdict must carry seq 12 in its
// line.
ChangeVerdict verdict(float p, float c, std::optional<std::size_t> split = std::nullopt, std::string why = {}) {
    return {.seq = 12, .p_different = p, .confidence = c, .split_at_token = split, .reasoning = std::move(why)};
}

// Without a readable p_different value the wording decides: "different" gives 0.85, "same" 0.1,
// neither 0. The key p_different itself contains "different", which fits the 0.85 expected for "=
// 0.8" and for "SAME p_different=-0.2". Confidence falls back to 0.5, or to 0 when neither number
// nor wording is found. A split of none, 0 or x3 counts as no split, and reasoning is kept only
// inside quotes. Row names become test names, so they must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    ChangeValidation, ChangeVerdictLine,
    ::testing::Values(
        VerdictCase{"full", R"([seq=12] p_different=0.8 confidence=0.9 split_at_token=4 reasoning="new voice answers")",
                    verdict(0.8f, 0.9f, 4, "new voice answers")},
        VerdictCase{"word_different", "[seq=12] DIFFERENT speaker", verdict(0.85f, 0.5f)},
        VerdictCase{"word_same", "[seq= +12 ] same", verdict(0.1f, 0.5f)},
        VerdictCase{"no_word_no_numbers", "[seq=12] unsure", verdict(0.0f, 0.0f)},
        VerdictCase{"word_value", "[seq=12] p_different=high confidence=none", verdict(0.9f, 0.0f)},
        VerdictCase{"percent_and_clamp", "[seq=12] p_different=75% confidence=1.4", verdict(0.75f, 1.0f)},
        VerdictCase{"space_after_equals", "[seq=12] p_different= 0.8", verdict(0.85f, 0.5f)},
        VerdictCase{"negative_value", "[seq=12] SAME p_different=-0.2", verdict(0.85f, 0.5f)},
        VerdictCase{"split_none", "[seq=12] p_different=0.1 split_at_token=none", verdict(0.1f, 0.5f)},
        VerdictCase{"split_NONE", "[seq=12] p_different=0.1 split_at_token=NONE", verdict(0.1f, 0.5f)},
        VerdictCase{"split_zero", "[seq=12] p_different=0.1 split_at_token=0", verdict(0.1f, 0.5f)},
        VerdictCase{"split_x3", "[seq=12] p_different=0.1 split_at_token=x3", verdict(0.1f, 0.5f)},
        VerdictCase{"split_with_comma", "[seq=12] p_different=0.9 split_at_token=7, reasoning='a pause'",
                    verdict(0.9f, 0.5f, 7, "a pause")},
        VerdictCase{"unquoted_reasoning", "[seq=12] p_different=0.9 reasoning=because of a pause", verdict(0.9f, 0.5f)},
        VerdictCase{"negative_seq", "[seq=-1] p_different=0.9", std::nullopt},
        VerdictCase{"word_seq", "[seq=abc] p_different=0.9", std::nullopt},
        VerdictCase{"no_seq", "p_different=0.9", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeValidation, OnlyTheFirstLineOfASequenceCounts) {
    // Mixes CRLF, a blank line and indentation, none of which may cost a verdict. Seq 12 comes
    // twice: 0.2 is kept, 0.95 is dropped, and the results stay in order of first appearance.
    auto verdicts = ChangeValidationCall{}.parse_output(
        "[seq=12] p_different=0.2\r\n\r\n  [seq=13] p_different=0.9  \n[seq=12] p_different=0.95\n[seq=14] same");
    ASSERT_TRUE(verdicts);
    ASSERT_EQ(verdicts->size(), 3u);
    EXPECT_EQ((*verdicts)[0].seq, 12u);
    EXPECT_FLOAT_EQ((*verdicts)[0].p_different, 0.2f);
    EXPECT_EQ((*verdicts)[1].seq, 13u);
    EXPECT_EQ((*verdicts)[2].seq, 14u);
}

// Extraction returns 1.4 as written, whereas parse_output turns a confidence of 1.4 into 1.0, so
// limiting the range is left to the caller.
TEST(ChangeValidation, ExtractF32IsUnclamped) {
    EXPECT_EQ(change_validation::extract_f32("x=1.4", "x="), 1.4f);
    EXPECT_EQ(change_validation::extract_f32("x=moderate", "x="), 0.7f);
    EXPECT_EQ(change_validation::extract_f32("x=maybe", "x="), std::nullopt);
    EXPECT_EQ(change_validation::extract_f32("y=0.5", "x="), std::nullopt);
}

TEST(ChangeValidation, SignalNumbers) {
    // An entry with the right prefix but no number is passed over, not treated as the answer:
    // "gap:abc" is skipped, "gap: 1.25s" gives 1.25, and the later "gap:9" is not used.
    const std::vector<std::string> signals = {"gap:abc", "gap: 1.25s", "cosine_drop:0.31", "gap:9"};
    EXPECT_EQ(parse_signal_numeric(signals, "gap:"), 1.25f);
    EXPECT_EQ(parse_signal_numeric(signals, "cosine_drop:"), 0.31f);
    EXPECT_EQ(parse_signal_numeric(signals, "token_gap:"), std::nullopt);
    EXPECT_EQ(parse_signal_numeric(std::vector<std::string>{"gap: 2.5ss"}, "gap:"), 2.5f);
}

}  // namespace
}  // namespace qv::speaker

// The label review answer format: what a small model writes, line by line or as JSON, and the
// errors that make a whole answer unreadable.
#include "speaker/speaker_label_neighbor_repair_parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/fake_llm_server.h"

namespace qv::speaker {
namespace {

using namespace speaker_label_neighbor_repair::parse;

// An omitted confidence or reason stays absent, which the tests tell apart from zero or an empty
// string.
Decision decision(std::string id, std::string verdict, std::optional<double> confidence = std::nullopt,
                  std::optional<std::string> reason = std::nullopt) {
    return {.case_id = std::move(id), .verdict = std::move(verdict), .confidence = confidence, .reason = reason};
}

// A chat completion with both message texts.
std::string reply_with_reasoning(std::string_view content, std::string_view reasoning) {
    // The brace depth decides the JSON shape: the outermost pair after "choices" makes the array
    // and the next one the object holding "message". With one pair fewer, choices would become an
    // object.
    nlohmann::json j = {{"choices", {{{"message", {{"content", content}, {"reasoning_content", reasoning}}}}}}};
    return j.dump();
}

struct AnswerCase {
    const char* name;
    std::string body;
    // Listed in answer order. A decision without a usable id is numbered by position: for lines
    // the skipped ones don't count, so "KEEP" followed by "SAME_PREV 0.8" gives C1, while in a
    // JSON array they do, so an object after a stray 7 becomes C2.
    std::vector<Decision> want;
};

class ReadsAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReadsAnswer, IntoDecisions) {
    auto got = parse_response(GetParam().body);
    ASSERT_TRUE(got) << got.error().message();
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(got->size(), GetParam().want.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ((*got)[i].case_id, GetParam().want[i].case_id);
        EXPECT_EQ((*got)[i].verdict, GetParam().want[i].verdict);
        // Stops before the dereference below if just one side has a confidence. Values are
        // compared with a tolerance because percentages are divided.
        ASSERT_EQ((*got)[i].confidence.has_value(), GetParam().want[i].confidence.has_value());
        if ((*got)[i].confidence) {
            EXPECT_NEAR(*(*got)[i].confidence, *GetParam().want[i].confidence, 1e-12);
        }
        EXPECT_EQ((*got)[i].reason, GetParam().want[i].reason);
    }
}

// In a line, the reason is made of the words after the verdict without the numbers: "SAME_PREV C5
// 0.8 voice 2 matches" leaves "C5 voice matches", and "the" before "next" is dropped. Repeated ids
// are all returned, so choosing between them is left to the caller. In JSON, text around the value
// is skipped, several key names are accepted, and a confidence of the wrong type or a blank reason
// becomes absent and does not fail the answer. The reasoning text is read when the content is
// empty or blank.
INSTANTIATE_TEST_SUITE_P(
    LabelReview, ReadsAnswer,
    ::testing::Values(
        AnswerCase{"plain_line", qv::test::chat_reply("C1 SAME_PREV 0.91 continues the sentence."),
                   {decision("C1", "SAME_PREV", 0.91, "continues the sentence.")}},
        AnswerCase{"decorated_line", qv::test::chat_reply("**C2**: keep (83%) - different voice"),
                   {decision("C2", "KEEP", 0.83, "different voice")}},
        AnswerCase{"word_next_and_percent_number", qv::test::chat_reply("C3 - next, 90"),
                   {decision("C3", "SAME_NEXT", 0.9)}},
        AnswerCase{"verdict_only", qv::test::chat_reply("C4 UNSURE"), {decision("C4", "UNSURE")}},
        AnswerCase{"lone_word_skipped_then_numbered", qv::test::chat_reply("KEEP\nSAME_PREV 0.8\r\nC7 KEEP"),
                   {decision("C1", "SAME_PREV", 0.8), decision("C7", "KEEP")}},
        AnswerCase{"id_after_verdict_is_also_reason", qv::test::chat_reply("SAME_PREV C5 0.8 voice 2 matches"),
                   {decision("C5", "SAME_PREV", 0.8, "C5 voice matches")}},
        AnswerCase{"prose_word", qv::test::chat_reply("C1 the next row"), {decision("C1", "SAME_NEXT", std::nullopt, "row")}},
        AnswerCase{"leading_zeros_kept_and_both_answers", qv::test::chat_reply("c07 keep 0.9\nC07 prev 0.8"),
                   {decision("C07", "KEEP", 0.9), decision("C07", "SAME_PREV", 0.8)}},
        AnswerCase{"fenced_object",
                   qv::test::chat_reply("```json\n{\"decisions\":[{\"case\":\"c1\",\"decision\":\"prev\",\"conf\":\"88%\"}]}\n```"),
                   {decision("C1", "SAME_PREV", 0.88)}},
        AnswerCase{"number_confidence_in_percent",
                   qv::test::chat_reply(R"({"decisions":[{"verdict":"SAME_NEXT","confidence":95}]})"),
                   {decision("C1", "SAME_NEXT", 0.95)}},
        AnswerCase{"position_counts_skipped_elements",
                   qv::test::chat_reply(R"({"decisions":[7,{"verdict":"KEEP","reason":"  other voice "}]})"),
                   {decision("C2", "KEEP", std::nullopt, "other voice")}},
        AnswerCase{"array_with_unusable_id_and_values",
                   qv::test::chat_reply(R"(Here: [{"id":"Case3","verdict":"AMBIGUOUS","confidence":true,"reason":" "}])"),
                   {decision("C1", "UNSURE")}},
        AnswerCase{"reasoning_when_content_empty", reply_with_reasoning("", "C1 KEEP 0.7"),
                   {decision("C1", "KEEP", 0.7)}},
        AnswerCase{"reasoning_when_content_blank", reply_with_reasoning(" \n ", "C1 KEEP 0.7"),
                   {decision("C1", "KEEP", 0.7)}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    std::string body;
    std::string want;   // the whole error, or its start when it ends in ": "
};

class RefusesAnswer : public ::testing::TestWithParam<FailureCase> {};

TEST_P(RefusesAnswer, WithItsError) {
    auto got = parse_response(GetParam().body);
    ASSERT_FALSE(got);
    const std::string& want = GetParam().want;
    // What follows the prefix is the JSON library's own message, so the test asks just that there
    // is some.
    if (want.ends_with(": ")) {
        EXPECT_TRUE(got.error().message().starts_with(want)) << got.error().message();
        EXPECT_GT(got.error().message().size(), want.size());
    } else {
        EXPECT_EQ(got.error().message(), want);
    }
}

// One bad object spoils the whole answer: an unknown or non-string verdict is an error, while
// elements that aren't objects are skipped until none are left. A closed bracket pair makes the
// text count as JSON, so "C1 KEEP 0.9 [voice differs]" fails although its line would read well. An
// unclosed bracket goes to the line reader. Valid JSON without choices acts like an empty answer.
INSTANTIATE_TEST_SUITE_P(
    LabelReview, RefusesAnswer,
    ::testing::Values(
        FailureCase{"body_not_json", "<html>busy</html>", "outer JSON: "},
        FailureCase{"bracket_in_a_line_answer", qv::test::chat_reply("C1 KEEP 0.9 [voice differs]"), "decision JSON: "},
        FailureCase{"object_without_decisions", qv::test::chat_reply(R"({"verdict":"KEEP"})"),
                    "decision JSON missing decisions array"},
        FailureCase{"verdict_outside_the_table",
                    qv::test::chat_reply(R"({"decisions":[{"case_id":"C1","verdict":"maybe"}]})"),
                    "decision C1 missing verdict"},
        FailureCase{"verdict_not_a_string", qv::test::chat_reply(R"([{"verdict":1}])"), "decision C1 missing verdict"},
        FailureCase{"no_objects", qv::test::chat_reply("[1, 2]"), "decision JSON had no usable decisions"},
        FailureCase{"no_envelope", R"({"error":{"message":"loading model"}})", "no JSON value or decision lines"},
        FailureCase{"lines_without_verdict", qv::test::chat_reply("C1 0.9 maybe\nC2"), "no JSON value or decision lines"},
        FailureCase{"unclosed_bracket_falls_to_lines", qv::test::chat_reply("[C1 0.9"), "no JSON value or decision lines"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LabelReviewTokens, Confidence) {
    // Values above 1 are percentages, so 91 gives 0.91 and "5." gives 0.05, while 1 stays 1.0. The
    // result is then held between 0 and 1: 250 becomes 2.5 and ends at 1.0, and -3 ends at 0.
    // Closing punctuation is trimmed, but a stray letter or a number too large for a double gives
    // no value.
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"0.91", 0.91}, {"91", 0.91},  {"91%", 0.91},   {"91%.", 0.91},  {"100", 1.0},        {"1", 1.0},
        {"250", 1.0},   {"-3", 0.0},   {".5", 0.5},     {"5.", 0.05},    {"+0.4", 0.4},       {"1e-1", 0.1},
        {"high", {}},   {"%", {}},     {"0.9x", {}},    {"1e400", {}},   {"", {}},            {"..", {}},
    };
    for (const auto& [token, want] : cases) {
        SCOPED_TRACE(token);
        const auto got = parse_confidence_token(token);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) {
            EXPECT_NEAR(*got, *want, 1e-12);
        }
    }
}

TEST(LabelReviewTokens, CaseIdsAndVerdicts) {
    EXPECT_EQ(normalize_case_id("c07"), "C07");
    EXPECT_EQ(normalize_case_id("(C3):"), "C3");
    // An id is a C followed by digits and nothing else once the punctuation around it is gone.
    for (std::string_view no : {"C", "Case3", "C3a", "3", ""}) EXPECT_EQ(normalize_case_id(no), std::nullopt) << no;

    // Decoration is stripped from the ends and case is ignored, but the rest must match a known
    // word in full. The hyphen in SAME-PREV and the extra s in "keeps" therefore give no verdict.
    const std::vector<std::pair<std::string, std::optional<std::string_view>>> verdicts = {
        {"same_before", "SAME_PREV"}, {"**Next**", "SAME_NEXT"}, {"Different.", "KEEP"},
        {"(unknown)", "UNSURE"},     {"SAME-PREV", std::nullopt}, {"", std::nullopt}, {"keeps", std::nullopt},
    };
    for (const auto& [token, want] : verdicts) EXPECT_EQ(normalize_verdict(token), want) << token;
}

// The limit counts characters and not bytes: 500 two-byte letters make 1000 bytes, and a cut by
// bytes could split one in half.
TEST(LabelReviewSnippet, FirstFiveHundredCharactersOfTheAnswer) {
    std::string long_answer;
    for (int i = 0; i < 600; ++i) long_answer += "\xC3\xA9";   // two bytes, one character
    EXPECT_EQ(response_snippet(qv::test::chat_reply(long_answer)), long_answer.substr(0, 1000));
    // Blank content gives way to the reasoning text as in parsing, but the snippet keeps its outer
    // spaces.
    EXPECT_EQ(response_snippet(reply_with_reasoning("  ", " C1 KEEP ")), " C1 KEEP ");
    // A body that can't be read yields an empty snippet and no error.
    EXPECT_EQ(response_snippet("not json"), "");
    EXPECT_EQ(response_snippet(R"({"choices":[]})"), "");
}

}  // namespace
}  // namespace qv::speaker

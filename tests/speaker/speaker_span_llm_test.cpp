// The split-sibling label review against the scripted model server: which pairs become cases,
// what each request carries, and how every answer shape is read and applied.
#include "speaker/speaker_span_llm.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "label_review_rows.h"
#include "llm/llm_priority.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"

namespace qv::speaker {
namespace speaker_span_llm_test {

using speaker_span_llm::repair_split_sibling_labels_with_llm;
using speaker_span_llm::SplitSiblingReviewSummary;
using test::ReviewLists;
using test::RowSpec;
using test::speaker;

RowSpec sibling(std::int64_t parent, std::int32_t split, char label = 'A') {
    return {.label = speaker(label), .parent = parent, .split = split};
}
RowSpec plain(std::optional<std::string> label, double gap_before = 0.4) {
    return {.label = std::move(label), .gap_before = gap_before};
}
// `n` split pairs of parents 1000, 1001, ..., labelled Speaker 1, each followed by Speaker 2.
std::vector<RowSpec> sibling_pairs(int n) {
    std::vector<RowSpec> specs;
    for (int i = 0; i < n; ++i) {
        specs.push_back(sibling(1000 + i, 0));
        specs.push_back(sibling(1000 + i, 1));
        specs.push_back(plain(speaker('B')));
    }
    return specs;
}

struct SplitReview : ::testing::Test {
    qv::test::LogCapture log{true};
    void SetUp() override { qv::test::reset_lanes(); }
    void TearDown() override { qv::test::reset_lanes(); }

    SplitSiblingReviewSummary run(ReviewLists& l, const qv::test::FakeLlmServer& srv) {
        return repair_split_sibling_labels_with_llm(l.rows, l.labels, l.texts, srv.url());
    }
    std::vector<std::string> lines() const { return log.lines_starting("[span-llm]"); }
};

TEST_F(SplitReview, ThreeSiblingsGiveTwoCasesAndBothSpanBsCanMove) {
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 DIFFERENT 0.9 reply\nC2 DIFFERENT 0.8 x")}});
    ReviewLists l({sibling(7, 0), sibling(7, 1), sibling(7, 2), plain(speaker('B'))});
    l.texts = {"We should ship on Friday.", "  Friday works for me. ", "Great, let's do it.", "I'll send the invite."};
    auto summary = run(l, srv);
    EXPECT_EQ(summary.candidates, 2u);
    EXPECT_EQ(summary.changed, 2u);
    EXPECT_EQ(l.labels, (diarization::WorkingLabels{speaker('A'), speaker('B'), speaker('B'), speaker('B')}));

    ASSERT_EQ(srv.request_count(), 1u);
    const auto body = srv.requests()[0].json();
    EXPECT_EQ(srv.requests()[0].path, "/v1/chat/completions");
    EXPECT_EQ(body["max_tokens"], 112);
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_FALSE(body.contains("tools"));
    EXPECT_EQ(body["messages"][0]["content"],
              "You are a speaker-span verifier for meeting transcripts.\n\nYou will see cases where one original "
              "transcript row was split into Span A and Span B. Decide whether Span B begins a DIFFERENT person from "
              "Span A, or whether the same person continues.\n\nUse text and turn-taking semantics only. Do not guess "
              "names. Do not invent audio evidence.\n\nAnswer one compact line per case, and nothing else:\nC1 "
              "DIFFERENT 0.92 short_reason\n\nDIFFERENT means Span B is likely another person replying, answering, "
              "interjecting, or taking the floor.\nSAME means Span B is likely the same person continuing a thought "
              "after a pause or punctuation.\nUNSURE means the text alone is genuinely ambiguous.");
    EXPECT_EQ(body["messages"][1]["content"],
              "Decide each split independently. Answer exactly one line per case in this format: C1 DIFFERENT 0.92 "
              "reason. No bullets, JSON, markdown, or prose.\n"
              "\nCase C1\n"
              "Span A t=10.00-12.00: \"We should ship on Friday.\"\n"
              "[SPLIT]\n"
              "Span B t=12.40-14.40: \"Friday works for me.\"\n"
              "After: \"Great, let's do it.\"\n"
              "Question: Does Span B begin a different person from Span A?\n"
              "\nCase C2\n"
              "Before: \"We should ship on Friday.\"\n"
              "Span A t=12.40-14.40: \"Friday works for me.\"\n"
              "[SPLIT]\n"
              "Span B t=14.80-16.80: \"Great, let's do it.\"\n"
              "After: \"I'll send the invite.\"\n"
              "Question: Does Span B begin a different person from Span A?");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "[span-llm] verifying 2 split sibling label candidates",
                           "[span-llm] split sibling relabel seq=11 parent=Some(7) Speaker 1 -> Speaker 2 conf=0.90 "
                           "reason=reply",
                           "[span-llm] split sibling relabel seq=12 parent=Some(7) Speaker 1 -> Speaker 2 conf=0.80 "
                           "reason=x",
                           fmt::format("[span-llm] done candidates=2 changed=2 same=0 unsure=0 failures=0 latency_ms={}",
                                       summary.latency_ms)}));
}

struct LookAheadCase {
    const char* name;
    std::vector<RowSpec> after;   // the rows after the pair (a negative gap overlaps the row before)
    std::optional<std::string> want;
};

class SplitLookAhead : public ::testing::TestWithParam<LookAheadCase> {};

TEST_P(SplitLookAhead, FindsTheFollowingSpeaker) {
    qv::test::reset_lanes();
    qv::test::LogCapture log(true);
    qv::test::FakeLlmServer srv;
    srv.set_fallback({.body = qv::test::chat_reply("C1 DIFFERENT 0.9")});
    std::vector<RowSpec> specs = {sibling(7, 0), sibling(7, 1)};
    specs[1].gap_before = 0.5;   // Span B ends at 14.5 s, so the 6 s limit falls on an exact time
    specs.insert(specs.end(), GetParam().after.begin(), GetParam().after.end());
    ReviewLists l(specs);
    repair_split_sibling_labels_with_llm(l.rows, l.labels, l.texts, srv.url());
    EXPECT_EQ(srv.request_count(), GetParam().want ? 1u : 0u);
    EXPECT_EQ(l.labels[1], GetParam().want.value_or(speaker('A')));
}

INSTANTIATE_TEST_SUITE_P(
    SplitReview, SplitLookAhead,
    ::testing::Values(
        LookAheadCase{"next_row", {plain(speaker('B'))}, speaker('B')},
        LookAheadCase{"exactly_6_seconds_later", {plain(speaker('B'), 6.0)}, speaker('B')},
        LookAheadCase{"later_than_6_seconds", {plain(speaker('B'), 6.125)}, std::nullopt},
        LookAheadCase{"sibling_of_another_label_skipped", {sibling(7, 2, 'C'), plain(speaker('B'))}, speaker('B')},
        LookAheadCase{"unusable_labels_skipped",
                      {plain(std::nullopt), plain("(pending)", -1.9), plain(" \t", -1.9), plain(" B ", -1.9)},
                      " B "},
        LookAheadCase{"own_label_skipped", {plain(speaker('A')), plain(speaker('C'))}, speaker('C')},
        LookAheadCase{"four_rows_at_most",
                      {plain(std::nullopt), plain("(pending)", -1.9), plain("", -1.9), plain(speaker('A'), -1.9),
                       plain(speaker('B'), -1.9)},
                      std::nullopt},
        LookAheadCase{"stops_at_the_first_late_row",
                      {plain(std::nullopt, 6.5), plain(speaker('B'), -6.0)},
                      std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SplitReview, PairsThatAreNoSplitGiveNoCase) {
    qv::test::FakeLlmServer srv;
    // Both split indexes absent; then equal split indexes; then different parents; then labels differ.
    ReviewLists l({{.label = speaker('A'), .parent = 7}, {.label = speaker('A'), .parent = 7}, plain(speaker('B')),
                   sibling(8, 1), sibling(8, 1), plain(speaker('B')),
                   sibling(9, 0), sibling(10, 1), plain(speaker('B')),
                   sibling(11, 0), sibling(11, 1, 'C'), plain(speaker('B'))});
    EXPECT_EQ(run(l, srv), SplitSiblingReviewSummary{});
    EXPECT_EQ(srv.request_count(), 0u);
    EXPECT_TRUE(lines().empty());
}

TEST_F(SplitReview, FortyFiveCasesGoAsTwentyTwentyAndFive) {
    qv::test::FakeLlmServer srv;
    srv.set_fallback({.body = qv::test::chat_reply("no idea")});
    ReviewLists l(sibling_pairs(45));
    auto summary = run(l, srv);
    EXPECT_EQ(summary.candidates, 45u);
    EXPECT_EQ(summary.failures, 45u);
    ASSERT_EQ(srv.request_count(), 3u);
    const std::vector<std::pair<int, std::pair<int, int>>> chunks = {{688, {1, 20}}, {688, {21, 40}}, {208, {41, 45}}};
    for (std::size_t r = 0; r < 3; ++r) {
        SCOPED_TRACE(r);
        const auto body = srv.requests()[r].json();
        EXPECT_EQ(body["max_tokens"], chunks[r].first);
        const std::string user = body["messages"][1]["content"];
        const auto [first, last] = chunks[r].second;
        EXPECT_NE(user.find(fmt::format("\nCase C{}\n", first)), std::string::npos);
        EXPECT_NE(user.find(fmt::format("\nCase C{}\n", last)), std::string::npos);
        EXPECT_EQ(user.find(fmt::format("\nCase C{}\n", first - 1)), std::string::npos);
        EXPECT_EQ(user.find(fmt::format("\nCase C{}\n", last + 1)), std::string::npos);
    }
    EXPECT_EQ(log.lines_starting("[span-llm] parse skipped 20 cases: no JSON value or decision lines resp=\"no idea\"")
                  .size(),
              2u);
}

// A chat completion whose message has `content` and a tool call list.
std::string tool_reply(std::string_view content, const std::vector<nlohmann::json>& calls) {
    nlohmann::json message = {{"content", content}, {"tool_calls", nlohmann::json(calls)}};
    nlohmann::json choice = {{"message", message}};
    return nlohmann::json{{"choices", nlohmann::json::array({choice})}}.dump();
}

nlohmann::json tool_call(std::string_view name, std::optional<nlohmann::json> arguments) {
    nlohmann::json function = {{"name", name}};
    if (arguments) function["arguments"] = *arguments;
    return {{"type", "function"}, {"function", function}};
}

struct SplitAnswerCase {
    const char* name;
    std::string body;
    SplitSiblingReviewSummary want;   // latency not compared; candidates are always 3
    std::string log_start;            // a "[span-llm]" line that must be there, by its start
};

class SplitAnswer : public ::testing::TestWithParam<SplitAnswerCase> {};

// Three cases, Span Bs at rows 1, 4 and 7.
TEST_P(SplitAnswer, IsReadAndApplied) {
    qv::test::reset_lanes();
    qv::test::LogCapture log(true);
    qv::test::FakeLlmServer srv({{.body = GetParam().body}});
    ReviewLists l(sibling_pairs(3));
    auto got = repair_split_sibling_labels_with_llm(l.rows, l.labels, l.texts, srv.url());
    got.latency_ms = 0;
    auto want = GetParam().want;
    want.candidates = 3;
    EXPECT_EQ(got, want);
    std::size_t moved = 0;
    for (std::size_t b : {1u, 4u, 7u}) moved += l.labels[b] == speaker('B');
    EXPECT_EQ(moved, want.changed);
    if (!GetParam().log_start.empty()) {
        EXPECT_EQ(log.lines_starting(GetParam().log_start).size(), 1u) << GetParam().log_start;
    }
}

INSTANTIATE_TEST_SUITE_P(
    SplitReview, SplitAnswer,
    ::testing::Values(
        SplitAnswerCase{"percent_in_parentheses", qv::test::chat_reply("c2: different (95%)"),
                        {.changed = 1, .failures = 2},
                        "[span-llm] split sibling relabel seq=14 parent=Some(1001) Speaker 1 -> Speaker 2 conf=0.95 "
                        "reason=line_fallback"},
        SplitAnswerCase{"bare_case_number", qv::test::chat_reply("3 same_person 0.8 continues thought"),
                        {.same = 1, .failures = 2}},
        SplitAnswerCase{"different_below_0_7", qv::test::chat_reply("C1 DIFFERENT 0.69 reply"),
                        {.unsure = 1, .failures = 2}},
        SplitAnswerCase{"different_without_confidence", qv::test::chat_reply("C1 DIFFERENT reply"),
                        {.unsure = 1, .failures = 2}},
        SplitAnswerCase{"different_at_0_7", qv::test::chat_reply("C1 different_speaker 70% reply."),
                        {.changed = 1, .failures = 2}},
        SplitAnswerCase{"later_line_wins", qv::test::chat_reply("C1 SAME 0.9\nC2 SAME\nC1 DIFFERENT 0.9\nC3 unknown"),
                        {.changed = 1, .same = 1, .unsure = 1}},
        SplitAnswerCase{"json_verdict_upper_cased",
                        qv::test::chat_reply(R"([{"id":"C1","verdict":" different ","confidence":0.9}])"),
                        {.changed = 1, .failures = 2}},
        SplitAnswerCase{"json_id_is_case_sensitive",
                        qv::test::chat_reply(R"([{"id":"c1","verdict":"DIFFERENT","confidence":0.9}])"),
                        {.failures = 3}},
        SplitAnswerCase{"json_same_person_is_no_json_word",
                        qv::test::chat_reply(R"([{"id":"C1","verdict":"SAME_PERSON"}])"),
                        {.unsure = 1, .failures = 2}},
        SplitAnswerCase{"json_envelope_with_nulls",
                        qv::test::chat_reply("```json\n{\"decisions\":[{\"id\":\"C2\",\"verdict\":\"same\","
                                             "\"confidence\":null,\"reason\":null,\"note\":[1]}]}\n```"),
                        {.same = 1, .failures = 2}},
        SplitAnswerCase{"json_id_not_a_string", qv::test::chat_reply(R"([{"id":1,"verdict":"SAME"}])"),
                        {.failures = 3}, "[span-llm] parse skipped 3 cases: decision array: "},
        SplitAnswerCase{"json_confidence_not_a_number",
                        qv::test::chat_reply(R"([{"id":"C1","verdict":"SAME","confidence":"0.9"}])"),
                        {.failures = 3}, "[span-llm] parse skipped 3 cases: decision array: "},
        SplitAnswerCase{"json_envelope_without_decisions", qv::test::chat_reply(R"({"decision":[]})"),
                        {.failures = 3}, "[span-llm] parse skipped 3 cases: decision envelope: "},
        SplitAnswerCase{"json_key_given_twice",
                        qv::test::chat_reply(R"([{"id":"C1","verdict":"SAME","verdict":"DIFFERENT"}])"),
                        {.failures = 3}, "[span-llm] parse skipped 3 cases: decision JSON: duplicate key \"verdict\""},
        SplitAnswerCase{"bracket_in_a_line_answer", qv::test::chat_reply("C1 DIFFERENT 0.9 [interjection]"),
                        {.failures = 3}, "[span-llm] parse skipped 3 cases: decision JSON: "},
        SplitAnswerCase{"body_not_json", "upstream timeout", {.failures = 3},
                        "[span-llm] parse skipped 3 cases: outer JSON: "},
        SplitAnswerCase{"tool_call_wins_over_lines",
                        tool_reply("C1 SAME 0.9\nC2 SAME 0.9",
                                   {tool_call("other_tool", std::nullopt),
                                    tool_call("decide_split_sibling_labels",
                                              R"({"decisions":[{"id":"C1","verdict":"DIFFERENT","confidence":0.9}]})")}),
                        {.changed = 1, .failures = 2}},
        SplitAnswerCase{"tool_arguments_as_object",
                        tool_reply("", {tool_call("decide_split_sibling_labels",
                                                  nlohmann::json::parse(R"({"decisions":[{"id":"C3","verdict":"SAME"}]})"))}),
                        {.same = 1, .failures = 2}},
        SplitAnswerCase{"tool_call_without_arguments",
                        tool_reply("C1 SAME", {tool_call("decide_split_sibling_labels", std::nullopt)}),
                        {.failures = 3}, "[span-llm] parse skipped 3 cases: tool call missing arguments resp=\"C1 SAME\""},
        SplitAnswerCase{"tool_arguments_not_json",
                        tool_reply("", {tool_call("decide_split_sibling_labels", "{decisions")}),
                        {.failures = 3}, "[span-llm] parse skipped 3 cases: tool arguments JSON: "},
        SplitAnswerCase{"tool_envelope_unreadable",
                        tool_reply("", {tool_call("decide_split_sibling_labels", R"({"decisions":{}})")}),
                        {.failures = 3}, "[span-llm] parse skipped 3 cases: tool envelope: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SplitReview, LengthMismatchAndShortListsAskNothing) {
    qv::test::FakeLlmServer srv;
    ReviewLists l({sibling(7, 0), sibling(7, 1), plain(speaker('B'))});
    l.labels.pop_back();
    EXPECT_EQ(run(l, srv), SplitSiblingReviewSummary{.failures = 1});
    EXPECT_EQ(lines(),
              std::vector<std::string>{"[span-llm] skipped: length mismatch segments=3 labels=2 texts=3"});

    log.clear();
    ReviewLists one({sibling(7, 1)});
    EXPECT_EQ(run(one, srv), SplitSiblingReviewSummary{});
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(SplitReview, HeldLiveLaneRefusesTheRequest) {
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 DIFFERENT 0.9")}});
    ASSERT_TRUE(llm::llm_priority::request_live_priority("live answer"));
    ReviewLists l({sibling(7, 0), sibling(7, 1), plain(speaker('B'))});
    auto summary = run(l, srv);
    EXPECT_EQ(summary, (SplitSiblingReviewSummary{.candidates = 1, .failures = 1}));
    EXPECT_EQ(l.labels[1], speaker('A'));
    EXPECT_EQ(srv.request_count(), 0u);
    EXPECT_EQ(log.lines_starting("[span-llm] transport skipped 1 cases: LLM request preempted by higher-priority "
                                 "work (")
                  .size(),
              1u);
}

}  // namespace speaker_span_llm_test
}  // namespace qv::speaker

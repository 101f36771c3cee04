// The final span boundary review: reading its answers, choosing its rows, and splitting them in
// a real SQLite file through the real label arbiter, against the scripted model server.
#include "speaker/speaker_span_boundary_llm.h"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/speaker_labels.h"
#include "db/tokens.h"
#include "db_test_support.h"
#include "llm/llm_priority.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "transcription/segment_rows.h"

namespace qv::speaker {
namespace speaker_span_boundary_llm_test {

using namespace speaker_span_boundary_llm;
using transcription::TokenTiming;

// ---- answers ---------------------------------------------------------------------------------

struct AnswerCase {
    // Becomes the last part of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    const char* name;
    std::string content;
    // Empty together with an empty `error` means a valid answer without decisions, such as "[]".
    std::vector<BoundaryDecision> want;
    std::string error;   // the start of the error text, when the answer fails
};

class BoundaryAnswers : public ::testing::TestWithParam<AnswerCase> {};

// Good answers are compared as a whole list, so the order of decisions counts. Errors are compared
// by prefix, which leaves the detail after it free to change.
TEST_P(BoundaryAnswers, AreRead) {
    const auto got = read_boundary_decisions(qv::test::chat_reply(GetParam().content));
    if (GetParam().error.empty()) {
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // called on a good result.
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, GetParam().want);
    } else {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message().starts_with(GetParam().error)) << got.error().message();
    }
}

// Leaves `reason` at its default. The case that expects a reason builds its decision in full
// instead.
BoundaryDecision decision(std::string id, std::string verdict, std::optional<std::uint64_t> index,
                          std::optional<double> confidence) {
    return {.id = std::move(id), .verdict = std::move(verdict), .token_index = index, .confidence = confidence};
}

// In a decision line the whole number is the token index and the fraction the confidence, in
// either order; a second whole number such as 86 becomes confidence 86.0, unscaled. A line without
// an id counts as C1, and "c07" becomes "C07" with its zero kept. Lines without a verdict are
// skipped, and only an answer with no usable line fails. "[17]" in a line is taken for a JSON
// array, so that answer fails as an array and is not read as a line.
INSTANTIATE_TEST_SUITE_P(
    BoundaryReview, BoundaryAnswers,
    ::testing::Values(
        AnswerCase{"line", "C1 SPLIT 17 0.86 reply starts", {decision("C1", "SPLIT", 17, 0.86)}},
        AnswerCase{"keep_line", "C1 KEEP 0.74 same speaker", {decision("C1", "KEEP", {}, 0.74)}},
        AnswerCase{"case_word", "Case 1: SPLIT at token 12 (0.9)", {decision("C1", "SPLIT", 12, 0.9)}},
        AnswerCase{"numbered", "1. SPLIT 9 0.8", {decision("C1", "SPLIT", 9, 0.8)}},
        AnswerCase{"no_id", "SPLIT 9 0.8", {decision("C1", "SPLIT", 9, 0.8)}},
        AnswerCase{"verdict_before_id", "SPLIT c07 9 0.8", {decision("C07", "SPLIT", 9, 0.8)}},
        AnswerCase{"confidence_first", "C1 SPLIT 0.86 17", {decision("C1", "SPLIT", 17, 0.86)}},
        AnswerCase{"percent_not_scaled", "C1 SPLIT 17 86", {decision("C1", "SPLIT", 17, 86.0)}},
        AnswerCase{"same_is_keep", "C1 same 0.8", {decision("C1", "KEEP", {}, 0.8)}},
        AnswerCase{"lines_in_order", "C2 KEEP 0.5\nnoise line\r\nC1 SPLIT 4 0.9",
                   {decision("C2", "KEEP", {}, 0.5), decision("C1", "SPLIT", 4, 0.9)}},
        AnswerCase{"different_is_no_verdict", "C1 DIFFERENT 0.9", {}, "no JSON value or decision lines"},
        AnswerCase{"fenced_envelope",
                   "```json\n{\"decisions\":[{\"id\":\"C1\",\"verdict\":\"SPLIT\",\"token_index\":17,"
                   "\"confidence\":0.9,\"reason\":\"reply\"}]}\n```",
                   {{.id = "C1", .verdict = "SPLIT", .token_index = 17, .confidence = 0.9, .reason = "reply"}}},
        AnswerCase{"fractional_index", R"({"decisions":[{"id":"C1","verdict":"SPLIT","token_index":17.0}]})", {},
                   "decision envelope: "},
        AnswerCase{"negative_index", R"({"decisions":[{"id":"C1","verdict":"SPLIT","token_index":-1}]})", {},
                   "decision envelope: "},
        AnswerCase{"twice_given_key", R"([{"id":"C1","verdict":"KEEP","verdict":"SPLIT"}])", {},
                   "decision JSON: duplicate key"},
        AnswerCase{"missing_id", R"([{"verdict":"KEEP"}])", {}, "decision array: "},
        AnswerCase{"null_values", R"([{"id":"C1","verdict":"KEEP","token_index":null,"confidence":null}])",
                   {decision("C1", "KEEP", {}, {})}},
        AnswerCase{"empty_array", "[]", {}},
        AnswerCase{"bracketed_index", "C1 SPLIT [17] 0.9", {}, "decision array: "},
        AnswerCase{"empty_content", "", {}, "no JSON value or decision lines"}),
    [](const auto& info) { return std::string(info.param.name); });

// The body is passed without chat_reply, so reading stops at the outer reply, before any decision
// content is looked for.
TEST(BoundaryAnswerBody, NotJsonFailsOnTheEnvelope) {
    const auto got = read_boundary_decisions("busy");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("outer JSON: ")) << got.error().message();
}

// ---- candidates ------------------------------------------------------------------------------

// `n` tokens over `seconds` without pauses; a token whose index is in `ends` ends a sentence.
std::vector<TokenTiming> spoken(std::size_t n, double seconds, std::vector<std::size_t> ends = {},
                                double start = 10.0) {
    std::vector<TokenTiming> out;
    const double step = seconds / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The leading space separates words when token texts are joined; `add` strips the first
        // one from the row text.
        std::string text = fmt::format(" w{}", i);
        if (std::find(ends.begin(), ends.end(), i) != ends.end()) text += "?";
        // Each token starts where the one before it ends, so pauses never add anchors unless a
        // test moves a token.
        const double at = start + step * static_cast<double>(i);
        out.push_back({.text = text, .start = at, .end = at + step, .prob = 0.9f});
    }
    return out;
}

// Needs at least one token, since the row's times come from the first and the last.
db::TranscriptSegment row_over(const std::vector<TokenTiming>& tokens, std::optional<std::string> status,
                               double confidence) {
    return {.id = 5, .speaker = "Speaker 1", .speaker_index = 1, .audio_source = "system",
            .start_time_seconds = tokens.front().start, .end_time_seconds = tokens.back().end,
            .confidence = confidence, .span_status = std::move(status)};
}

struct CandidateCase {
    const char* name;
    std::vector<TokenTiming> tokens;
    // The defaults "clean" and 0.9 add no risk of their own, so a case that keeps them is judged
    // by anchors and length alone.
    std::optional<std::string> status = "clean";
    double confidence = 0.9;
    std::string risk;   // "" for no candidate
    double score = 0.0;
};

class BoundaryCandidates : public ::testing::TestWithParam<CandidateCase> {};

// The reasons in `risk` are joined with "+" in a fixed order, so the string is compared whole
// along with the score.
TEST_P(BoundaryCandidates, AreJudgedByDurationAnchorsAndRisk) {
    const CandidateCase& c = GetParam();
    auto row = row_over(c.tokens, c.status, c.confidence);
    const auto got = assess_candidate(row, c.tokens);
    if (c.risk.empty()) {
        // A failure prints the unexpected risk. The dereference is reached only when `got` holds a
        // value.
        EXPECT_FALSE(got) << got->risk;
        return;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->risk, c.risk);
    EXPECT_DOUBLE_EQ(got->score, c.score);
}

// An anchor adds 0.8, up to four of them: two give 1.6 and five give 4 x 0.8 = 3.2. One anchor is
// too little for a clean, confident row, but with an unset status and confidence 0.5 it reaches
// 4.3, of which 3.5 comes from those two. A 9 second row counts as long with 14 tokens but not
// with 13. Rows of 1.9 seconds, 5 tokens or 73 tokens are refused whatever their other risks.
INSTANTIATE_TEST_SUITE_P(
    BoundaryReview, BoundaryCandidates,
    ::testing::Values(
        CandidateCase{"short_row_never", spoken(10, 1.9, {1, 3, 5, 7}), std::nullopt, 0.1},
        CandidateCase{"one_anchor_clean_confident", spoken(10, 3.0, {4})},
        CandidateCase{"two_anchors", spoken(10, 3.0, {2, 5}), "clean", 0.9, "structural_anchors", 1.6},
        CandidateCase{"nine_s_13_tokens_no_anchor", spoken(13, 9.0)},
        CandidateCase{"nine_s_14_tokens", spoken(14, 9.0), "clean", 0.9, "long_row", 3.0},
        CandidateCase{"five_tokens", spoken(5, 3.0, {1, 2}), std::nullopt, 0.1},
        CandidateCase{"seventy_three_tokens", spoken(73, 30.0), std::nullopt, 0.1},
        CandidateCase{"uncertain_and_low", spoken(10, 3.0, {4}), std::nullopt, 0.5,
                      "uncertain_status+low_confidence+structural_anchors", 4.3},
        CandidateCase{"anchor_weight_capped", spoken(12, 4.0, {1, 3, 5, 7, 9}), "clean", 0.9, "structural_anchors",
                      3.2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundaryAnchors, CountPausesAndSentenceEnds) {
    auto tokens = spoken(8, 2.4, {2});
    tokens[6].start += 0.25;   // a pause before token 6
    // Moving the end as well keeps the token's length. It now overlaps token 7 by 0.25 seconds,
    // which must not count as another anchor: the two are the sentence end at token 2 and the
    // pause.
    tokens[6].end += 0.25;
    EXPECT_EQ(count_structural_anchors(tokens), 2u);
}

// ---- the review on a real database -----------------------------------------------------------

struct BoundaryDb : ::testing::Test {
    // Declared before `database`, so the database is destroyed first and is closed before its
    // directory goes.
    qv::test::TempDir dir{"boundary"};
    db::Database database = qv::test::open_db(dir.path());
    qv::test::LogCapture log{true};
    // Raised before each insert, so the first row added is seq 1, the number the expected log
    // lines carry.
    std::int32_t seq = 0;

    void SetUp() override {
        // Lane state outlives the fixture, so it is reset on both sides of each test.
        qv::test::reset_lanes();
        // `add` stores its rows under session "s". If creating it fails, the assertion in SetUp
        // keeps the test body from running.
        ASSERT_TRUE(db::create_session(database, "s", "Meeting"));
    }
    void TearDown() override { qv::test::reset_lanes(); }

    // Stores a row and its tokens. No span status is given, and the review counts that as
    // uncertain, so one anchor is enough to make the row a candidate. `tokens` must not be empty.
    std::int64_t add(const std::vector<TokenTiming>& tokens, std::string speaker = "Dana", std::int32_t index = 1,
                     std::string lane = "system") {
        std::string text;
        for (const auto& t : tokens) text += t.text;
        auto id = db::insert_segment(database, {.session_id = "s", .sequence_number = ++seq, .speaker = speaker,
                                                .speaker_index = index, .text = text.substr(1),
                                                .start_time = tokens.front().start, .end_time = tokens.back().end,
                                                .confidence = 0.9, .audio_source = lane});
        EXPECT_TRUE(id) << id.error().message();
        EXPECT_TRUE(db::replace_segment_tokens(database, "s", id.value_or(0), transcription::to_decoded_tokens(tokens),
                                               "live_split"));
        // A function that returns a value cannot use ASSERT, so a failed insert is recorded by
        // EXPECT and the id falls back to 0.
        return id.value_or(0);
    }
    // A 20-token row whose token 16 ends a question: a split at 17 leaves 3 words on the right.
    std::int64_t add_question_row(double start, std::string speaker = "Dana", std::int32_t index = 1) {
        return add(spoken(20, 6.0, {16}, start), std::move(speaker), index);
    }
    std::vector<db::TranscriptSegment> rows() {
        auto all = db::get_segments(database, "s");
        EXPECT_TRUE(all);
        // A failed read gives an empty list, so the size checks in the tests fail before any row
        // is indexed.
        return all.value_or(std::vector<db::TranscriptSegment>{});
    }
    std::string column(std::int64_t id, std::string_view name) {
        // NULL is turned into the text 'NULL', which keeps an unset column apart from an empty
        // one.
        return qv::test::text_of(database, fmt::format("SELECT coalesce({}, 'NULL') FROM segments WHERE id = {}", name, id));
    }
    SpanBoundaryReviewSummary review(const qv::test::FakeLlmServer& srv) {
        auto got = review_final_span_boundaries_with_llm(database, "s", srv.url());
        // The latency differs from run to run; with it zeroed, tests can compare the whole summary
        // with ==.
        got.latency_ms = 0;
        return got;
    }
};

// Ten rows tie with one anchor each, and ties go to the earliest. The pending row has two anchors
// and comes first despite starting at 200 seconds, which leaves seven places for ids[0] to ids[6].
// The microphone row has the same two anchors but is not on the system lane, so it is left out.
TEST_F(BoundaryDb, SelectsTheEightRiskiestSystemRowsEarliestFirst) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(add(spoken(10, 3.0, {4}, 10.0 + 10.0 * i)));
    const auto pending = add(spoken(10, 3.0, {2, 4}, 200.0), "(pending)", -1);   // one more anchor: first
    add(spoken(10, 3.0, {2, 4}, 300.0), "You", 0, "microphone");
    auto got = select_candidates(database, "s");
    ASSERT_TRUE(got);
    std::vector<std::int64_t> order;
    for (const auto& c : *got) order.push_back(c.segment.id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{pending, ids[0], ids[1], ids[2], ids[3], ids[4], ids[5], ids[6]}));
    EXPECT_EQ((*got)[1].risk, "uncertain_status+structural_anchors");
}

// Follows one split from end to end: the request text, the two child rows, their tokens, the
// labels and the log.
TEST_F(BoundaryDb, ConfidentSplitWritesPendingChildrenThroughTheArbiter) {
    const auto id = add_question_row(10.0);
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 SPLIT 17 0.86 reply starts")}});
    EXPECT_EQ(review(srv), (SpanBoundaryReviewSummary{.candidates = 1, .split = 1}));

    ASSERT_EQ(srv.request_count(), 1u);
    const auto body = srv.requests()[0].json();
    EXPECT_EQ(body["max_tokens"], 256);
    // The system message closes with sample lines in the same form that read_boundary_decisions
    // accepts.
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with(
        "C1 SPLIT 17 0.86 short_reason\nC2 KEEP 0.74 short_reason"));
    const std::string user = body["messages"][1]["content"];
    // Times have two decimals: 6 seconds over 20 tokens is 0.30 each, so token 0 is 10.00-10.30.
    // The quoted token text has lost its leading space.
    EXPECT_NE(user.find(fmt::format("\n\nCase C1 row_id={} t=10.00-16.00 risk=uncertain_status+structural_anchors "
                                    "anchors=1\n0 [10.00-10.30] \"w0\"\n",
                                    id)),
              std::string::npos)
        << user;
    EXPECT_TRUE(user.ends_with("\n19 [15.70-16.00] \"w19\""));

    const auto after = rows();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].speaker, "Dana");
    // The left child keeps the parent's speaker. The right one has no known speaker yet, so it
    // gets the pending label with index -1.
    EXPECT_EQ(after[1].speaker, "(pending)");
    EXPECT_EQ(after[1].speaker_index, -1);
    EXPECT_EQ(after[1].text, "w17 w18 w19");
    // The text is compared as stored, so the alphabetical key order matters. Doubled braces stand
    // for single ones in the format string.
    const std::string evidence = fmt::format(
        R"({{"confidence":0.86,"parent_segment_id":{},"source":"span_llm_boundary_review","token_index":17}})", id);
    for (const auto& child : after) {
        SCOPED_TRACE(child.id);
        EXPECT_EQ(child.parent_segment_id, id);
        EXPECT_EQ(child.span_status, "pending_identity");
        EXPECT_EQ(child.span_boundary_source, "TurnCue");
        EXPECT_EQ(child.speaker_identity_status, "pending");
        EXPECT_EQ(child.span_evidence_json, evidence);
        EXPECT_NEAR(child.span_confidence.value_or(0), 0.86, 1e-6);
        // Splitting at 17 gives tokens 0 to 16 to the left child and 17 to 19 to the right, 17 + 3
        // = 20, all now marked with the review as their source in place of "live_split".
        EXPECT_EQ(qv::test::int_of(database, fmt::format("SELECT count(*) FROM segment_tokens WHERE segment_id = {} "
                                                         "AND source = 'span_llm_boundary_review'",
                                                         child.id)),
                  child.id == after[0].id ? 17 : 3);
    }
    // Only the left child has a final label, although both have identity status "pending".
    EXPECT_EQ(column(after[0].id, "speaker_label_final"), "Dana");
    EXPECT_EQ(column(after[1].id, "speaker_label_final"), "NULL");
    EXPECT_TRUE(log.contains(fmt::format("[span-boundary-llm] split seq=1 id={} at token=17 conf=0.86", id)));
    // The prefix stops at "latency_ms=" because the number after it varies.
    EXPECT_EQ(log.lines_starting("[span-boundary-llm] done candidates=1 split=1 keep=0 unsure=0 failures=0 latency_ms=")
                  .size(),
              1u);
}

// With a pending parent there is no name for the left child to inherit, so neither child gets a
// final label, unlike the split of a Dana row.
TEST_F(BoundaryDb, PendingParentLeavesNoFinalLabel) {
    add_question_row(10.0, "(pending)", -1);
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 SPLIT 17 0.9")}});
    EXPECT_EQ(review(srv).split, 1u);
    for (const auto& child : rows()) EXPECT_EQ(column(child.id, "speaker_label_final"), "NULL");
}

TEST_F(BoundaryDb, AtMostThreeSplitsPerSession) {
    for (int i = 0; i < 4; ++i) add_question_row(10.0 + 10.0 * i);
    qv::test::FakeLlmServer srv;
    // One reply serves every request, because each request carries a single row and numbers it C1.
    srv.set_fallback({.body = qv::test::chat_reply("C1 SPLIT 17 0.9")});
    // Each split starts a new selection, and the children are not chosen again. The passes
    // therefore see 4, 3 and 2 candidates, 9 in total, and the third split ends the review with
    // one row still unsplit.
    EXPECT_EQ(review(srv), (SpanBoundaryReviewSummary{.candidates = 4 + 3 + 2, .split = 3}));
    EXPECT_EQ(srv.request_count(), 3u);
    EXPECT_EQ(rows().size(), 4u + 3u);
}

// `line` is itself a format string: {} takes the row id, and a literal brace must be doubled, as
// in the "unreadable" case.
struct OutcomeCase {
    const char* name;
    std::string content;
    SpanBoundaryReviewSummary want;   // candidates always 1
    std::string line;                 // the start of a line that must be logged; "" for none
};

// BoundaryDb already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class BoundaryOutcomes : public BoundaryDb, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(BoundaryOutcomes, CountAndLog) {
    const auto id = add_question_row(10.0);
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply(GetParam().content)}});
    auto want = GetParam().want;
    // The table's summaries leave `candidates` out, so it is filled in here before the comparison.
    want.candidates = 1;
    EXPECT_EQ(review(srv), want);
    EXPECT_EQ(rows().size(), want.split ? 2u : 1u);
    const auto lines = log.lines_starting("[span-boundary-llm]");
    if (!GetParam().line.empty()) {
        // The format is known only at run time, so fmt needs fmt::runtime to accept it.
        const std::string expected = fmt::format(fmt::runtime(GetParam().line), id);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(expected); }))
            << expected;
    }
    // An outcome with neither a split nor an expected line must be silent, even when it counts as
    // a failure, as a SPLIT without an index does.
    if (GetParam().line.empty() && !want.split) {
        EXPECT_EQ(lines.size(), 1u);   // the done line only
    }
}

// Confidence 0.78 is enough to split and 0.77 is not. Token 16 ends the question, so the natural
// boundary is 17, and answers of 16 or 18 are both moved there; the log shows the moved index.
// Indices 2 and 40 are rejected and logged as given. "same" reads as KEEP, yet with a weak SPLIT
// on the next line for C1 the case ends unsure, so the first line alone does not decide.
INSTANTIATE_TEST_SUITE_P(
    BoundaryReview, BoundaryOutcomes,
    ::testing::Values(
        OutcomeCase{"under_0_78_is_unsure", "C1 SPLIT 17 0.77 reply", {.unsure = 1}, ""},
        OutcomeCase{"at_0_78_splits", "C1 SPLIT 17 0.78 reply", {.split = 1}, "[span-boundary-llm] split seq=1 id={}"},
        OutcomeCase{"keep", "C1 KEEP 0.9", {.keep = 1}, ""},
        OutcomeCase{"other_word_is_unsure", "C1 same 0.9\nC1 SPLIT 17 0.5", {.unsure = 1}, ""},
        OutcomeCase{"split_without_index_fails_silently", "C1 SPLIT 0.9", {.failures = 1}, ""},
        OutcomeCase{"index_below_3", "C1 SPLIT 2 0.9", {.failures = 1},
                    "[span-boundary-llm] rejected invalid split seq=1 id={} idx=2 tokens=20 reason="},
        OutcomeCase{"snapped_back_from_18", "C1 SPLIT 18 0.9", {.split = 1},
                    "[span-boundary-llm] split seq=1 id={} at token=17 conf=0.90"},
        OutcomeCase{"index_past_the_end", "C1 SPLIT 40 0.9", {.failures = 1},
                    "[span-boundary-llm] rejected invalid split seq=1 id={} idx=40 tokens=20 reason="},
        OutcomeCase{"snapped_onto_the_anchor", "C1 SPLIT 16 0.9", {.split = 1},
                    "[span-boundary-llm] split seq=1 id={} at token=17 conf=0.90"},
        OutcomeCase{"missing_case", "C2 SPLIT 17 0.9", {.failures = 1},
                    "[span-boundary-llm] missing decision seq=1 id={} case=C1"},
        OutcomeCase{"unreadable", "no idea", {.failures = 1},
                    "[span-boundary-llm] parse skipped 1 cases: no JSON value or decision lines resp=\"{{"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BoundaryDb, ARightSideOfTwoTokensIsRejected) {
    // Tokens 16 and 17 both end sentences, so 18 is a boundary in its own right and is not moved
    // back to 17. It leaves only tokens 18 and 19 on the right, one fewer than the accepted split
    // at 17.
    const auto id = add(spoken(20, 6.0, {16, 17}));
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 SPLIT 18 0.9")}});
    EXPECT_EQ(review(srv), (SpanBoundaryReviewSummary{.candidates = 1, .failures = 1}));
    EXPECT_TRUE(log.contains(
        fmt::format("[span-boundary-llm] rejected invalid split seq=1 id={} idx=18 tokens=20 reason=", id)));
}

TEST_F(BoundaryDb, TransportFailureCountsAndTheReviewGoesOn) {
    add_question_row(10.0);
    std::string url;
    {
        // The server is destroyed at the end of this block while its address lives on in `url`, so
        // the request finds nobody listening.
        qv::test::FakeLlmServer gone;
        url = gone.url();
    }
    auto got = review_final_span_boundaries_with_llm(database, "s", url);
    EXPECT_EQ(got, (SpanBoundaryReviewSummary{.candidates = 1, .failures = 1}));
    EXPECT_EQ(log.lines_starting("[span-boundary-llm] transport skipped 1 cases: ").size(), 1u);
}

// The rows are split before their tokens are written. When the token write fails, the outcome
// counts as a failure and not as a split, but the children must still be marked pending. Here even
// the left child has no final label.
TEST_F(BoundaryDb, FailedTokenOwnershipStillMarksEveryChildPending) {
    const auto id = add_question_row(10.0);
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("C1 SPLIT 17 0.86")}});
    // Set only after the row is added, because `add` inserts into segment_tokens too.
    database.inject_fault({.sql_contains = "INSERT INTO segment_tokens"});
    EXPECT_EQ(review(srv), (SpanBoundaryReviewSummary{.candidates = 1, .failures = 1}));
    database.clear_fault();
    const auto after = rows();
    ASSERT_EQ(after.size(), 2u);   // the split stays
    for (const auto& child : after) {
        EXPECT_EQ(child.parent_segment_id, id);
        EXPECT_EQ(child.span_status, "pending_identity");
        EXPECT_EQ(child.speaker_identity_status, "pending");
        EXPECT_EQ(column(child.id, "speaker_label_final"), "NULL");
    }
    EXPECT_EQ(log.lines_starting(fmt::format("[span-boundary-llm] token ownership write failed child_id={}: ",
                                             after[0].id))
                  .size(),
              1u);
}

TEST_F(BoundaryDb, ChatPriorityDuringARequestStopsBeforeTheNextRow) {
    add_question_row(10.0);
    add_question_row(30.0);
    qv::test::FakeLlmServer srv;
    // The delay holds the first reply back so that the priority change below lands while that
    // request is still open.
    srv.set_fallback({.body = qv::test::chat_reply("C1 KEEP 0.9"), .delay = std::chrono::milliseconds(300)});
    // Declared after `srv`, so it is joined before the server it refers to is destroyed.
    std::jthread user([&] {
        qv::test::wait_until([&] { return srv.request_count() >= 1; });
        llm::llm_priority::INTERACTIVE_PRIORITY_EPOCH.fetch_add(1);
    });
    // The answer already under way still counts as a keep. The second row was selected, so it is
    // among the candidates, but no request is sent for it.
    EXPECT_EQ(review(srv), (SpanBoundaryReviewSummary{.candidates = 2, .keep = 1}));
    EXPECT_EQ(srv.request_count(), 1u);
    // The review stops between rows within a pass, and that leaves no line about skipped passes.
    EXPECT_TRUE(log.lines_starting("[span-boundary-llm] skipped remaining passes").empty());
}

// The row's status is unset, yet that alone does not make it a candidate without an anchor. With
// nothing selected, even the done line is left out.
TEST_F(BoundaryDb, NoCandidatesLogNothing) {
    add(spoken(10, 3.0));   // no anchor, not long
    qv::test::FakeLlmServer srv;
    EXPECT_EQ(review(srv), SpanBoundaryReviewSummary{});
    EXPECT_EQ(srv.request_count(), 0u);
    EXPECT_TRUE(log.lines_starting("[span-boundary-llm]").empty());
}

}  // namespace speaker_span_boundary_llm_test
}  // namespace qv::speaker

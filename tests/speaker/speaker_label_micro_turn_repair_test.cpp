// The micro-turn and leading-edge label reviews against the scripted model server: which rows
// become cases, what the requests carry, how answers settle cases, and the health probe.
#include "speaker/speaker_label_micro_turn_repair.h"
#include "speaker/speaker_label_semantic_edge_repair.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "label_review_rows.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"

namespace qv::speaker {
namespace speaker_label_micro_turn_repair_test {

using speaker_label_micro_turn_repair::MicroTurnCandidate;
using speaker_label_micro_turn_repair::MicroTurnKind;
using test::labelled;
using test::ReviewLists;
using test::RowSpec;
using test::speaker;

// The replacement is wholesale: a field that `change` leaves out falls back to its RowSpec default
// and does not keep what `rows[at]` had, and the label alone is carried over. In the nine_words
// case the gap is therefore the default and not the 0.3 of kShortReply. `at` must be a valid
// index.
std::vector<RowSpec> with(std::vector<RowSpec> rows, std::size_t at, RowSpec change) {
    change.label = rows[at].label;
    rows[at] = std::move(change);
    return rows;
}

// Lanes outlive a single test, so they are reset on both sides: before, so that nothing left over
// can refuse a request, and after, so that the next test starts clear. The log is captured per
// test, which lets a test assert that nothing at all was logged.
struct CompactReview : ::testing::Test {
    qv::test::LogCapture log{true};
    void SetUp() override { qv::test::reset_lanes(); }
    void TearDown() override { qv::test::reset_lanes(); }
};

// ---- micro-turn cases ------------------------------------------------------------------------

struct MicroCase {
    const char* name;
    std::vector<RowSpec> rows;
    // Ids, kinds, target rows and order are all compared. The last member is the row of the
    // outside speaker, which a singleton leaves empty.
    std::vector<MicroTurnCandidate> want;
};

class MicroCases : public ::testing::TestWithParam<MicroCase> {};

// Collecting candidates needs rows, labels and texts but no server, so this suite does without the
// CompactReview fixture.
TEST_P(MicroCases, AreFoundEnclosedFirst) {
    ReviewLists l(GetParam().rows);
    EXPECT_EQ(speaker_label_micro_turn_repair::collect_candidates(l.rows, l.labels, l.texts), GetParam().want);
}

// Two words in 1.1 s after a 0.3 s gap: short and close enough to qualify between two other
// labels, so a case that adds one change to it shows the effect of that change.
const RowSpec kShortReply{.text = "yeah, right", .gap_before = 0.3, .duration = 1.1};

// Row 0 is the outside speaker X and rows 1 to 3 are a run of Y. The target is row 2, "sure",
// whose own label agrees with both neighbours, so it can't be found as a singleton; what makes it
// a case is the X row just before the run. The parameters vary how substantial that outside row
// is.
std::vector<RowSpec> enclosed(std::string outside_text, double outside_s) {
    return {{.label = speaker('X'), .text = std::move(outside_text), .duration = outside_s},
            {.label = speaker('Y'), .gap_before = 0.2},
            {.label = speaker('Y'), .text = "sure", .gap_before = 0.2, .duration = 0.6},
            {.label = speaker('Y'), .gap_before = 0.2}};
}

// The table pairs accepted and refused rows around each limit. An outside row of four words is
// enough at 3.0 s but not at 1.5 s, where five words are needed, so length and word count can make
// up for each other. Neighbours may carry different labels (three_labels), but both need a label
// and some text. Names spell 0.9 as 0_9 because gtest takes only letters, digits and underscores
// in a parameter name.
INSTANTIATE_TEST_SUITE_P(
    MicroTurn, MicroCases,
    ::testing::Values(
        MicroCase{"singleton", with(labelled("ABA"), 1, kShortReply), {{"M1", MicroTurnKind::Singleton, 1, {}}}},
        MicroCase{"nine_words",
                  with(labelled("ABA"), 1, {.text = "one two three four five six seven eight nine", .duration = 1.1}),
                  {}},
        MicroCase{"gap_of_0_9", with(with(labelled("ABA"), 1, kShortReply), 2, {.gap_before = 0.9}), {}},
        MicroCase{"three_labels", with(labelled("ABC"), 1, kShortReply), {{"M1", MicroTurnKind::Singleton, 1, {}}}},
        MicroCase{"enclosed_before_singletons",
                  [] {
                      // The enclosed block fills rows 0 to 3, so Z lands on row 4 and the closing
                      // Y on row 5. Z then stands between two Y rows and becomes M2, after the
                      // enclosed M1 on row 2.
                      auto rows = enclosed("Here is the plan.", 3.0);
                      rows.push_back({.label = speaker('Z'), .text = "mm-hm", .gap_before = 0.2, .duration = 0.5});
                      rows.push_back({.label = speaker('Y'), .gap_before = 0.2});
                      return rows;
                  }(),
                  {{"M1", MicroTurnKind::EnclosedOutside, 2, 0}, {"M2", MicroTurnKind::Singleton, 4, {}}}},
        MicroCase{"outside_of_1_5_s_with_4_words", enclosed("here is the plan", 1.5), {}},
        MicroCase{"outside_of_1_5_s_with_5_words", enclosed("so here is the plan", 1.5),
                  {{"M1", MicroTurnKind::EnclosedOutside, 2, 0}}},
        MicroCase{"unlabelled_neighbour", with(labelled("-BA"), 1, kShortReply), {}},
        MicroCase{"blank_neighbour_text", with(with(labelled("ABA"), 1, kShortReply), 2, {.text = "  "}), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Pieces are split at Unicode spaces too, and punctuation standing alone counts for nothing. In
// the last line the no-break space separates "right," from "exactly", and the digit 2 is a word of
// its own, which gives 3.
TEST(CompactWords, CountPiecesWithALetterOrDigit) {
    EXPECT_EQ(compact_review::word_count("ok ..."), 1u);
    EXPECT_EQ(compact_review::word_count("\u2014"), 0u);
    EXPECT_EQ(compact_review::word_count(" right,\u00a0exactly 2 "), 3u);
}

// ---- micro-turn answers ----------------------------------------------------------------------

// Row 1 (B between A) is M1, row 4 (D between C) is M2; the 5 s gap keeps rows 2 and 3 out.
ReviewLists two_singletons() {
    auto rows = with(labelled("ABACDC"), 1, kShortReply);
    rows[3].label = speaker('C');
    // Differing neighbours don't disqualify a row, as the three_labels case shows, so A next to C
    // would not be enough to keep these rows out.
    rows[3].gap_before = 5.0;
    // Assigning a whole RowSpec also overwrites the label, so D has to be given again here, unlike
    // in with().
    rows[4] = {.label = speaker('D'), .text = "got it", .gap_before = 0.3, .duration = 0.8};
    rows[5].label = speaker('C');
    return ReviewLists(rows);
}

struct MicroAnswer {
    const char* name;
    std::string body;
    // The four outcome counts add up to `candidates` in each row of the table: a case that gets no
    // usable answer is a failure and does not vanish.
    LabelReviewSummary want;   // latency not compared
    diarization::WorkingLabels labels;
};

// CompactReview already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class MicroAnswers : public CompactReview, public ::testing::WithParamInterface<MicroAnswer> {};

// These must stay in step with the labels two_singletons() builds, since the expected results are
// written as differences from them.
const diarization::WorkingLabels kTwoSingletons = {speaker('A'), speaker('B'), speaker('A'),
                                                   speaker('C'), speaker('D'), speaker('C')};
diarization::WorkingLabels relabelled(std::size_t row, char to) {
    auto out = kTwoSingletons;
    out[row] = speaker(to);
    return out;
}

// Both cases travel in one request, so a single scripted reply has to settle M1 and M2 together,
// and a case the reply leaves out shows up as a failure.
TEST_P(MicroAnswers, SettleTheirCases) {
    qv::test::FakeLlmServer srv({{.body = GetParam().body}});
    // Health probes are answered apart from the script. Without this the probe would use up the
    // scripted reply and be counted as a request.
    srv.answer_probes();
    ReviewLists l = two_singletons();
    auto got = speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(l.rows, l.labels, l.texts,
                                                                                        srv.url());
    // Latency is measured time, so it is cleared before the summaries are compared as a whole.
    got.latency_ms = 0;
    EXPECT_EQ(got, GetParam().want);
    EXPECT_EQ(l.labels, GetParam().labels);
    EXPECT_EQ(srv.request_count(), 1u);
}

// A relabel needs 0.84 or more: 0.83 is unsure, while 84% passes. A KEEP without a confidence is
// unsure as well, and so is SAME_OUTSIDE on a singleton, which has no outside row to copy from.
// When a case is answered twice the later line counts. A JSON array is read here as one line of
// text, so M1 is found and M2 is lost as a failure. Unreadable replies fail both cases and leave
// the labels alone.
INSTANTIATE_TEST_SUITE_P(
    MicroTurn, MicroAnswers,
    ::testing::Values(
        MicroAnswer{"decorated_line", qv::test::chat_reply("M2: same_prev (91%) - continues her sentence"),
                    {.candidates = 2, .changed = 1, .failures = 1}, relabelled(4, 'C')},
        MicroAnswer{"keep_without_confidence_is_unsure", qv::test::chat_reply("M1 KEEP\nM2 KEEP 0.9"),
                    {.candidates = 2, .keep = 1, .unsure = 1}, kTwoSingletons},
        MicroAnswer{"outside_on_a_singleton", qv::test::chat_reply("M1 SAME_OUTSIDE 0.95\nM2 SAME_NEXT 0.9"),
                    {.candidates = 2, .changed = 1, .unsure = 1}, relabelled(4, 'C')},
        MicroAnswer{"below_0_84", qv::test::chat_reply("M1 SAME_PREV 0.83\nM2 SAME_PREV 84%"),
                    {.candidates = 2, .changed = 1, .unsure = 1}, relabelled(4, 'C')},
        MicroAnswer{"later_line_wins", qv::test::chat_reply("M1 SAME_PREV 0.9\nM1 KEEP 0.9\nM2 UNSURE 0.9"),
                    {.candidates = 2, .keep = 1, .unsure = 1}, kTwoSingletons},
        MicroAnswer{"json_array_is_one_line",
                    qv::test::chat_reply(R"([{"id":"M1","verdict":"SAME_PREV","confidence":0.9},)"
                                         R"({"id":"M2","verdict":"KEEP","confidence":0.9}])"),
                    {.candidates = 2, .changed = 1, .failures = 1}, relabelled(1, 'A')},
        MicroAnswer{"no_verdict", qv::test::chat_reply("I cannot tell."), {.candidates = 2, .failures = 2},
                    kTwoSingletons},
        MicroAnswer{"body_not_json", "<html>busy</html>", {.candidates = 2, .failures = 2}, kTwoSingletons}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer is logged in its cleaned form: same_prev becomes SAME_PREV, 91% becomes 0.91 and the
// dash before the reason goes. Row 4 has seq 14 because the test rows count seq from 10.
TEST_F(CompactReview, RelabelLineNamesRowSequenceAndReason) {
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("M2: same_prev (91%) - continues her sentence")}});
    srv.answer_probes();
    ReviewLists l = two_singletons();
    speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(l.rows, l.labels, l.texts, srv.url());
    EXPECT_TRUE(log.contains("[span-label-micro-llm] relabel target row=4 seq=14 Speaker 4 -> Speaker 3 conf=0.91 "
                             "verdict=SAME_PREV reason=continues her sentence"));
    // The trailing space ends the number, so failures=1 can't match a longer count such as 10.
    EXPECT_EQ(log.lines_starting("[span-label-micro-llm] done candidates=2 changed=1 keep=0 unsure=0 failures=1 ")
                  .size(),
              1u);
}

// SAME_PREV points at a neighbour inside the Y run, whose label the target already has, so the row
// stays Y. SAME_OUTSIDE is the verdict that can move it to X.
TEST_F(CompactReview, EnclosedCaseTakesTheOutsideLabelOnlyForSameOutside) {
    for (const auto& [answer, want] : std::vector<std::pair<std::string, char>>{{"M1 SAME_OUTSIDE 0.95", 'X'},
                                                                                 {"M1 SAME_PREV 0.95", 'Y'}}) {
        SCOPED_TRACE(answer);
        qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply(answer)}});
        srv.answer_probes();
        ReviewLists l(enclosed("Here is the plan.", 3.0));
        auto got = speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(l.rows, l.labels, l.texts,
                                                                                            srv.url());
        EXPECT_EQ(l.labels[2], speaker(want));
        // The sum shows that the case was settled as a change or as unsure, and neither kept nor
        // failed.
        EXPECT_EQ(got.changed + got.unsure, 1u);
        // Message 0 is the system prompt and message 1 the cases. speaker() numbers letters by
        // their place in the alphabet, so X is Speaker 24 and Y is Speaker 25.
        const std::string user = srv.requests()[0].json()["messages"][1]["content"];
        EXPECT_NE(user.find("\n\nCase M1 EnclosedOutside\nOutside speaker label=Speaker 24 t=10.00-13.00: "
                            "\"Here is the plan.\"\nRun before label=Speaker 25"),
                  std::string::npos)
            << user;
    }
}

// Labels alternate over 32 rows, and the first and last rows lack a neighbour, so rows 1 to 30
// become M1 to M30 and a case number equals its row number. M24 is the last case of the first
// request and M25 the first of the second, which makes the pair show whether a relabel reaches the
// next request.
TEST_F(CompactReview, ThirtyCasesGoAsTwentyFourAndSixShowingEarlierRelabels) {
    std::vector<RowSpec> rows;
    for (int i = 0; i < 32; ++i) rows.push_back({.label = speaker(i % 2 ? 'B' : 'A'), .text = "yes, agreed"});
    ReviewLists l(rows);
    ASSERT_EQ(speaker_label_micro_turn_repair::collect_candidates(l.rows, l.labels, l.texts).size(), 30u);
    qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply("M24 SAME_PREV 0.95 same voice")},
                                 {.body = qv::test::chat_reply("nothing")}});
    srv.answer_probes();
    auto got =
        speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(l.rows, l.labels, l.texts, srv.url());
    EXPECT_EQ(got.changed, 1u);
    // The first reply names one of its 24 cases and the second none of its six.
    EXPECT_EQ(got.failures, 23u + 6u);
    ASSERT_EQ(srv.request_count(), 2u);
    const auto first = srv.requests()[0].json();
    const auto second = srv.requests()[1].json();
    // Both limits fit 48 tokens plus 32 per case: 48 + 24 * 32 = 816 and 48 + 6 * 32 = 240.
    EXPECT_EQ(first["max_tokens"], 816);
    EXPECT_EQ(second["max_tokens"], 240);
    EXPECT_EQ(first["temperature"], 0.0);
    EXPECT_EQ(first["messages"][0]["content"].get<std::string>().substr(0, 20), "You repair compact s");
    // Row 24 took row 23's label in the first request; case M25's Prev line shows it.
    EXPECT_EQ(l.labels[24], speaker('B'));
    const std::string user = second["messages"][1]["content"];
    EXPECT_TRUE(user.starts_with("Answer exactly one line per case: M1 SAME_PREV 0.91 reason."));
    // The expected line is built from the final labels. That matches what the request showed
    // because the second reply changed nothing afterwards.
    EXPECT_NE(user.find("Case M25 Singleton\n" + compact_review::row_line("Prev", 24, l.rows, l.labels, l.texts)),
              std::string::npos)
        << user;
    // Pins the label itself, since the check above would also hold if row 24 had kept A. The
    // trailing space rules out Speaker 20 and above.
    EXPECT_NE(compact_review::row_line("Prev", 24, l.rows, l.labels, l.texts).find("label=Speaker 2 "),
              std::string::npos);
}

TEST_F(CompactReview, DownServerSkipsEveryCaseAndAnErrorStatusCountsAsUp) {
    std::string url;
    {
        // The server lives just long enough to hand out its address; once the block ends nothing
        // listens there, and the probe fails to connect.
        qv::test::FakeLlmServer gone;
        url = gone.url();
    }
    ReviewLists l = two_singletons();
    auto got = speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(l.rows, l.labels, l.texts, url);
    // A skip counts each waiting case as a failure and leaves the latency at zero, so the summary
    // can be compared without clearing it.
    EXPECT_EQ(got, (LabelReviewSummary{.candidates = 2, .failures = 2}));
    EXPECT_TRUE(log.contains("[span-label-micro-llm] server unavailable at " + url +
                             "/health - skipped 2 compact-turn cases"));

    // No probe answers: the health request takes the scripted 500, and the review still asks.
    qv::test::FakeLlmServer srv({{.status = 500, .body = "{}"}, {.body = qv::test::chat_reply("M1 KEEP 0.9")}});
    got = speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(l.rows, l.labels, l.texts, srv.url());
    EXPECT_EQ(got.keep, 1u);
    ASSERT_EQ(srv.request_count(), 2u);
    EXPECT_EQ(srv.requests()[0].path, "/health");
    EXPECT_EQ(srv.requests()[1].path, "/v1/chat/completions");
}

// In AAB no row stands between two others as a turn of its own, and the B has no row after it, so
// neither review has a case. Both then return before they log or probe.
TEST_F(CompactReview, NothingToAskOrMismatchedListsSendNothing) {
    qv::test::FakeLlmServer srv;
    ReviewLists l(labelled("AAB"));
    EXPECT_EQ(speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(l.rows, l.labels, l.texts,
                                                                                       srv.url()),
              LabelReviewSummary{});
    EXPECT_EQ(speaker_label_semantic_edge_repair::repair_leading_edge_label_noise_with_llm(l.rows, l.labels, l.texts,
                                                                                          srv.url()),
              LabelReviewSummary{});
    EXPECT_TRUE(log.lines().empty());
    // Now texts is shorter than the other lists. Both reviews refuse before indexing any of them
    // and report one failure for the whole call, whatever the number of rows.
    l.texts.pop_back();
    EXPECT_EQ(speaker_label_micro_turn_repair::repair_local_micro_turn_labels_with_llm(l.rows, l.labels, l.texts,
                                                                                       srv.url()),
              LabelReviewSummary{.failures = 1});
    EXPECT_TRUE(log.contains("[span-label-micro-llm] skipped: length mismatch segments=3 labels=3 texts=2"));
    EXPECT_EQ(speaker_label_semantic_edge_repair::repair_leading_edge_label_noise_with_llm(l.rows, l.labels, l.texts,
                                                                                          srv.url()),
              LabelReviewSummary{.failures = 1});
    EXPECT_TRUE(log.contains("[span-label-edge-llm] skipped: length mismatch segments=3 labels=3 texts=2"));
    // This server was not told to answer probes by itself, so a zero here covers the health
    // request too.
    EXPECT_EQ(srv.request_count(), 0u);
}

// ---- leading edges ---------------------------------------------------------------------------

const RowSpec kHandover{.text = "Let me hand over to our next guest.", .gap_before = 0.2, .duration = 2.4};

struct EdgeCase {
    const char* name;
    std::vector<RowSpec> rows;
    std::vector<std::size_t> targets;
};

class EdgeCases : public ::testing::TestWithParam<EdgeCase> {};

// Ids must run from E1 without gaps in the order found, because the answers refer to cases by id.
TEST_P(EdgeCases, AreFoundInRowOrder) {
    ReviewLists l(GetParam().rows);
    std::vector<std::size_t> targets;
    const auto found = speaker_label_semantic_edge_repair::collect_candidates(l.rows, l.labels, l.texts);
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].id, "E" + std::to_string(i + 1));
        targets.push_back(found[i].target);
    }
    EXPECT_EQ(targets, GetParam().targets);
}

// Lays a few changes over kHandover, since with() alone would drop its text and timing. A gap of
// 0.4, a duration of 2.0 or the default text counts as not given, so those values can't be
// requested through this helper. The label is left to with().
RowSpec handover(RowSpec change) {
    RowSpec r = kHandover;
    if (change.gap_before != 0.4) r.gap_before = change.gap_before;
    if (change.duration != 2.0) r.duration = change.duration;
    if (change.text != RowSpec{}.text) r.text = change.text;
    r.parent = change.parent;
    r.split = change.split;
    return r;
}

// A leading edge is a row that opens a run: its label differs from the row before and equals the
// row after, so ABC has none. Gap, length and word count each have a limit, shown by one case
// beyond it. A parent or a split index of 1 marks a split child, which is passed over; index 0
// does not.
INSTANTIATE_TEST_SUITE_P(
    LeadingEdge, EdgeCases,
    ::testing::Values(EdgeCase{"handover", with(labelled("ABB"), 1, kHandover), {1}},
                      EdgeCase{"gap_of_0_6", with(labelled("ABB"), 1, handover({.gap_before = 0.6})), {}},
                      EdgeCase{"row_of_5_5_s", with(labelled("ABB"), 1, handover({.duration = 5.5})), {}},
                      EdgeCase{"three_words", with(labelled("ABB"), 1, handover({.text = "over to you"})), {}},
                      EdgeCase{"three_labels", with(labelled("ABC"), 1, kHandover), {}},
                      EdgeCase{"split_child_with_parent", with(labelled("ABB"), 1, handover({.parent = 9})), {}},
                      EdgeCase{"split_child_with_index", with(labelled("ABB"), 1, handover({.split = 1})), {}},
                      EdgeCase{"split_index_0", with(labelled("ABB"), 1, handover({.split = 0})), {1}}),
    [](const auto& info) { return std::string(info.param.name); });

// The target already has the next row's label, so SAME_NEXT confirms it and counts as keep.
// SAME_PREV at 0.8 is too weak and ends as unsure. SAME_OUTSIDE is a failure in this review, while
// the micro-turn review counts it as unsure on a singleton.
TEST_F(CompactReview, EdgeAnswersRelabelOnlyConfidentSamePrev) {
    const std::vector<std::tuple<std::string, LabelReviewSummary, char>> answers = {
        {"E1 SAME_PREV 0.9 wraps up the intro", {.candidates = 1, .changed = 1}, 'A'},
        {"E1 SAME_NEXT 0.95", {.candidates = 1, .keep = 1}, 'B'},
        {"E1 SAME_PREV 0.8", {.candidates = 1, .unsure = 1}, 'B'},
        {"E1 SAME_OUTSIDE 0.95", {.candidates = 1, .failures = 1}, 'B'}};   // no verdict word here
    for (const auto& [answer, want, label] : answers) {
        SCOPED_TRACE(answer);
        qv::test::FakeLlmServer srv({{.body = qv::test::chat_reply(answer)}});
        srv.answer_probes();
        ReviewLists l(with(labelled("ABB"), 1, kHandover));
        auto got = speaker_label_semantic_edge_repair::repair_leading_edge_label_noise_with_llm(l.rows, l.labels,
                                                                                               l.texts, srv.url());
        got.latency_ms = 0;
        EXPECT_EQ(got, want);
        EXPECT_EQ(l.labels[1], speaker(label));
        const auto body = srv.requests()[0].json();
        EXPECT_EQ(body["max_tokens"], 76);
        EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().ends_with(
            "\nAnswer one compact line per case and nothing else:\nE1 SAME_PREV 0.91 short_reason"));
        // The request is written before any relabel, so the expected text needs the starting
        // labels; after the first answer l.labels has already turned row 1 into A.
        const diarization::WorkingLabels before = {speaker('A'), speaker('B'), speaker('B')};
        EXPECT_EQ(body["messages"][1]["content"],
                  "Answer exactly one line per case: E1 SAME_PREV 0.91 reason. Valid verdicts: SAME_PREV, KEEP, "
                  "UNSURE. No prose.\n\nCase E1\n" +
                      compact_review::row_line("Before", 0, l.rows, before, l.texts) + "\n" +
                      compact_review::row_line("TARGET", 1, l.rows, before, l.texts) + "\n" +
                      compact_review::row_line("After", 2, l.rows, before, l.texts));
    }
    EXPECT_TRUE(log.contains("[span-label-edge-llm] relabel target row=1 seq=11 Speaker 2 -> Speaker 1 conf=0.90 "
                             "reason=wraps up the intro"));
}

// Labels come in pairs, AABBAABB and so on, which gives 26 runs of two rows. Each run after the
// first opens with an edge, at rows 2, 4 up to 50, so there are 25 cases, sent as 24 and 1.
TEST_F(CompactReview, TwentyFiveEdgeCasesGoAsTwoRequests) {
    std::vector<RowSpec> rows;
    for (int i = 0; i < 52; ++i) rows.push_back({.label = speaker((i / 2) % 2 ? 'B' : 'A')});
    ReviewLists l(rows);
    qv::test::FakeLlmServer srv;
    srv.answer_probes();
    // Both requests get this same answer. E1 belongs to the first one; the second holds E25 alone,
    // so the line about E1 is ignored there and E25 fails. That makes 23 + 1 = 24 failures.
    srv.set_fallback({.body = qv::test::chat_reply("E1 KEEP 0.9")});
    auto got = speaker_label_semantic_edge_repair::repair_leading_edge_label_noise_with_llm(l.rows, l.labels, l.texts,
                                                                                           srv.url());
    EXPECT_EQ(got.candidates, 25u);
    EXPECT_EQ(got.keep, 1u);   // each answer names E1 only
    EXPECT_EQ(got.failures, 24u);
    ASSERT_EQ(srv.request_count(), 2u);
    // These limits fit 48 tokens plus 28 per case: 720 for 24 cases and 76 for one.
    EXPECT_EQ(srv.requests()[0].json()["max_tokens"], 720);
    EXPECT_EQ(srv.requests()[1].json()["max_tokens"], 76);
    EXPECT_TRUE(log.contains("[span-label-edge-llm] verifying 25 leading-edge label candidate(s)"));
}

TEST_F(CompactReview, EdgeReviewSkipsWhenTheServerIsDown) {
    std::string url;
    {
        qv::test::FakeLlmServer gone;
        url = gone.url();
    }
    ReviewLists l(with(labelled("ABB"), 1, kHandover));
    auto got = speaker_label_semantic_edge_repair::repair_leading_edge_label_noise_with_llm(l.rows, l.labels, l.texts,
                                                                                           url);
    EXPECT_EQ(got, (LabelReviewSummary{.candidates = 1, .failures = 1}));
    // The wording is close to the micro-turn line, but this one has a long dash where the other
    // has a hyphen, so the two texts can't be shared.
    EXPECT_TRUE(log.contains("[span-label-edge-llm] server unavailable at " + url + "/health \u2014 skipped 1 edge cases"));
}

}  // namespace speaker_label_micro_turn_repair_test
}  // namespace qv::speaker

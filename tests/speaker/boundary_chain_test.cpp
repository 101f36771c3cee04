// The boundary chain of the final re-pass: the model verification (requests and answers against
// the scripted model server), the multimodal score and promotion on a real SQLite file with
// token_features rows, the ensemble's vote, prototype feedback and snapping.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "db/sessions.h"
#include "db/token_features.h"
#include "db_test_support.h"
#include "speaker/adaptive_promotion.h"
#include "speaker/batch_verify.h"
#include "speaker/boundary_lists.h"
#include "speaker/boundary_snap.h"
#include "speaker/ensemble_pipeline.h"
#include "speaker/multimodal_fp_filter.h"
#include "speaker/prototype_feedback.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::speaker {
namespace boundary_chain_test {

using diarization::SegmentRow;

// SetUp creates this session, and add_token stores its rows under the same id; a call under test
// that passed another id would not find them.
constexpr const char* kSession = "0123456789abcdef";

std::string verdict_reply(std::string_view content) { return qv::test::chat_reply(content); }

// Case ids count from 0 within a batch, so one reply of a given size fits every batch of that
// size.
std::string all_yes(std::size_t cases) {
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < cases; ++i) list.push_back({{"case_id", i}, {"verdict", "YES"}, {"confidence", 0.9}});
    return nlohmann::json{{"verdicts", list}}.dump();
}

// The second text has outer blanks, quotes and a line feed, to show that the prompt trims and
// escapes it. The pause from 2.5 to 3.0 s leaves room for a boundary that touches no earlier
// segment.
std::vector<SegmentTranscript> transcripts() {
    return {{"Hello there.", 0.0, 1.0}, {" So \"we\" ship?\n", 1.0, 2.5}, {"Yes.", 3.0, 4.0},
            {"Great.", 4.5, 5.0}, {"Bye.", 6.0, 7.0}, {"Later.", 8.0, 9.0}};
}

// Ids start at 1 but sequence numbers at 0, so the position in spans is also the segment number to
// give to add_token.
std::vector<SegmentRow> rows_at(std::vector<std::pair<double, double>> spans) {
    std::vector<SegmentRow> out;
    for (std::size_t i = 0; i < spans.size(); ++i)
        out.push_back({.speaker = "Speaker 1",
                       .id = std::int64_t(i + 1),
                       .start = spans[i].first,
                       .end = spans[i].second,
                       .sequence_number = std::int32_t(i)});
    return out;
}

// Gives each test a real database in its own folder and a scripted model server, which hands out
// the pushed replies in order.
struct ChainTest : ::testing::Test {
    qv::test::LogCapture log{true};
    qv::test::TempDir dir{"boundary-chain"};
    db::Database db = qv::test::open_db(dir.path());
    qv::test::FakeLlmServer srv;
    void SetUp() override {
        qv::test::reset_lanes();
        ASSERT_TRUE(db::create_session(db, kSession, "Boundary chain"));
    }
    std::string url() const { return srv.url() + "/v1/chat/completions"; }

    // Stores one token with the same text throughout; tests vary its times, its pitch and its
    // embedding. Without an embedding the token still carries its f0_mean into the pooled
    // features.
    void add_token(std::int32_t seq, std::int32_t index, double t0, double t1, float f0,
                   std::optional<std::vector<float>> emb = std::nullopt) {
        db::TokenFeatureRecord r;
        r.session_id = kSession;
        r.segment_seq = seq;
        r.token_index = index;
        r.t_start = t0;
        r.t_end = t1;
        r.token_text = " word";
        r.summary.f0_mean = f0;
        r.plda_whitened_emb = std::move(emb);
        auto added = db.add_token_features(r);
        ASSERT_TRUE(added) << added.error().message();
    }
};

// ---- model verification ----------------------------------------------------------------------

TEST(BoundaryExcerpt, AnchorsAndWritesTheWindowByteForByte) {
    // 3.005 lies 5 ms inside the segment that starts at 3.0, yet the marker is placed before that
    // segment. The window holds two segments before the marker and three from it on, so "Later."
    // is left out.
    const auto segs = transcripts();
    EXPECT_EQ(build_user_prompt(segs, 3.005),
              "Transcript excerpt (text spans with start/end clock times):\n\n"
              "  t=0.00-1.00  \"Hello there.\"\n"
              "  t=1.00-2.50  \"So \\\"we\\\" ship?\"\n"
              "  [BOUNDARY at t=3.00s]\n"
              "  t=3.00-4.00  \"Yes.\"\n"
              "  t=4.50-5.00  \"Great.\"\n"
              "  t=6.00-7.00  \"Bye.\"\n\n"
              "Is the [BOUNDARY at t=3.00s] a moment when a DIFFERENT person started speaking?");
    // A boundary past the last segment is still placed before that segment, never at the very end,
    // so the model always has text on both sides here. The window again reaches back two segments,
    // which excludes "Yes.".
    const std::string after_all = build_user_prompt(segs, 20.0);
    EXPECT_NE(after_all.find("  t=6.00-7.00  \"Bye.\"\n  [BOUNDARY at t=20.00s]\n  t=8.00-9.00  \"Later.\"\n\n"),
              std::string::npos)
        << after_all;
    EXPECT_EQ(after_all.find("Yes."), std::string::npos);
    // No segments, no prompt: the empty string is what tells callers there is nothing to ask
    // about.
    EXPECT_EQ(build_user_prompt({}, 1.0), "");
}

TEST(BoundaryExcerpt, SystemPromptsHaveTheirLength) {
    // Counts bytes, so a change of a single blank in either prompt fails here and has to be made
    // on purpose.
    EXPECT_EQ(kSingleVerifySystemPrompt.size(), 1109u);
    EXPECT_EQ(kBatchVerifySystemPrompt.size(), 1282u);
}

TEST_F(ChainTest, EmptyListSendsNothingAndBatchWithoutSegmentsSendsOne) {
    BatchVerifyConfig config{.segments = {}, .llm_url = url(), .batch_size = 5};
    const auto none = verify_boundaries({}, config);
    EXPECT_TRUE(none.verdicts.empty());
    // Nothing asked counts as answered, so an empty list does not look like a server that failed.
    EXPECT_TRUE(none.answered);
    EXPECT_EQ(srv.request_count(), 0u);

    srv.push({.body = verdict_reply(all_yes(2))});
    const std::vector<BoundaryCandidate> two{{1.0}, {2.0}};
    // Two boundaries fit into one batch of 5, hence a single request. Without segments each case
    // carries an empty prompt and is sent all the same.
    const auto r = verify_boundaries(two, config);
    ASSERT_EQ(srv.request_count(), 1u);
    const auto body = srv.requests()[0].json();
    EXPECT_EQ(body["messages"][0]["content"], std::string(kBatchVerifySystemPrompt));
    // Times are printed with two decimals, and the case ids are the positions in the candidate
    // list.
    EXPECT_EQ(body["messages"][1]["content"],
              "Please judge the following cases and return the JSON object described in the system prompt.\n\n"
              "CASES:\n[\n  {\"case_id\": 0, \"location_t\": 1.00, \"prompt\": \"\"},\n"
              "  {\"case_id\": 1, \"location_t\": 2.00, \"prompt\": \"\"}\n]\n");
    EXPECT_EQ(body["max_tokens"], 2048);
    EXPECT_EQ(r.verdicts[1].verdict, "YES");
}

TEST_F(ChainTest, BatchAnsweredOnlyForCaseOne) {
    // Tests three allowances at once: the JSON sits inside a code fence, the verdict is in lower
    // case, and the confidence of 1.7 is cut to 1.0.
    const std::string reply = "```json\n{\"verdicts\": [{\"case_id\": 1, \"verdict\": \"yes\", \"confidence\": 1.7}]}\n```";
    srv.push({.body = verdict_reply(reply)});
    const auto segs = transcripts();
    const std::vector<BoundaryCandidate> two{{3.0}, {6.0}};
    const auto r = verify_boundaries(two, {.segments = segs, .llm_url = url(), .batch_size = 2});
    ASSERT_EQ(r.verdicts.size(), 2u);
    EXPECT_EQ(r.verdicts[0].verdict, "UNSURE");
    EXPECT_EQ(r.verdicts[0].confidence, 0.5);
    // The reply is shorter than 200 characters, so the reason quotes it whole.
    EXPECT_EQ(r.verdicts[0].reason, "LLM batch did not return verdict for case 0 (resp first 200: " + reply + ")");
    EXPECT_EQ(r.verdicts[1].verdict, "YES");
    EXPECT_EQ(r.verdicts[1].confidence, 1.0);
    EXPECT_EQ(r.missing, 1u);
    // One case without a verdict counts as missing, but the batch as a whole was answered.
    EXPECT_TRUE(r.answered);
}

TEST_F(ChainTest, BadCaseIdsAndVerdictFieldsAreIgnored) {
    // With three boundaries the valid ids are the integers 0 to 2. The entries with 2.0, -1 and 3
    // are passed over, so case 0 stays missing and case 2 gets its verdict from the last entry.
    srv.push({.body = verdict_reply(R"({"verdicts": [{"case_id": 2.0, "verdict": "YES"}, {"case_id": -1, "verdict": "YES"},
        {"case_id": 3, "verdict": "YES"}, {"case_id": 1, "verdict": "maybe", "confidence": "0.8", "reason": "hm"},
        {"case_id": 2, "verdict": " no ", "confidence": 0.25}]})")});
    const std::vector<BoundaryCandidate> three{{1.0}, {2.0}, {3.0}};
    const auto r = verify_boundaries(three, {.segments = {}, .llm_url = url(), .batch_size = 3});
    EXPECT_EQ(r.missing, 1u);
    EXPECT_TRUE(r.verdicts[0].reason.starts_with("LLM batch did not return verdict for case 0"));
    // An unknown verdict becomes UNSURE, and a confidence given as a string falls back to 0.5,
    // while the reason is kept. The latency is that of the whole request, shared by its cases.
    EXPECT_EQ(r.verdicts[1], (VerifyVerdict{"UNSURE", 0.5, "hm", r.latency_ms}));
    // The blanks around " no " are trimmed before the verdict is compared.
    EXPECT_EQ(r.verdicts[2].verdict, "NO");
    EXPECT_EQ(r.verdicts[2].confidence, 0.25);
}

// The confidence tells two kinds of failure apart: 1.0 when the check itself broke down, 0.5 when
// the model answered but its text gave no verdict.
struct FailureCase {
    const char* name;
    std::optional<qv::test::FakeReply> reply;   // none: nobody listens
    std::string reason_prefix;
    double confidence;
};

class SingleModeFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SingleModeFailures, BecomeUnsureWithTheirReason) {
    // This suite does not use ChainTest, whose SetUp would make this call.
    qv::test::reset_lanes();
    qv::test::LogCapture log{true};
    const auto& c = GetParam();
    // Kept for the case without a reply: the connection fails and the transport error is reached.
    std::string url = "http://127.0.0.1:1/v1/chat/completions";
    // Declared outside the if block, so that the server is still running when the request is sent
    // below.
    std::optional<qv::test::FakeLlmServer> srv;
    if (c.reply) {
        srv.emplace(std::vector<qv::test::FakeReply>{*c.reply});
        url = srv->url() + "/v1/chat/completions";
    }
    const auto segs = transcripts();
    const std::vector<BoundaryCandidate> one{{3.0}};
    // A batch size of 1 selects the single form, where the answer is one bare object instead of a
    // list of verdicts.
    const auto r = verify_boundaries(one, {.segments = segs, .llm_url = url, .batch_size = 1});
    ASSERT_EQ(r.verdicts.size(), 1u);
    EXPECT_EQ(r.verdicts[0].verdict, "UNSURE");
    EXPECT_TRUE(r.verdicts[0].reason.starts_with(c.reason_prefix)) << r.verdicts[0].reason;
    EXPECT_EQ(r.verdicts[0].confidence, c.confidence);
    // is_failed_check sees the reason alone, so the wording of the reasons is part of the
    // contract: a changed prefix could turn a broken check into a vote.
    EXPECT_EQ(is_failed_check(r.verdicts[0].reason), c.confidence == 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    BoundaryVerify, SingleModeFailures,
    ::testing::Values(
        FailureCase{"transport", std::nullopt, "LLM transport error: ", 1.0},
        FailureCase{"not_json", qv::test::FakeReply{.body = "<html>"}, "response not JSON: ", 1.0},
        FailureCase{"empty", qv::test::FakeReply{.body = qv::test::chat_reply("  ")}, "empty response", 0.5},
        FailureCase{"no_object", qv::test::FakeReply{.body = qv::test::chat_reply("I think yes")},
                    "no JSON found in: I think yes", 0.5},
        FailureCase{"bad_object", qv::test::FakeReply{.body = qv::test::chat_reply("{verdict: YES}")},
                    "JSON parse error: ", 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BatchSizeControllerTest, StepsUpAfterFiveGoodAndDownAfterThreeBad) {
    // The controller starts at 1, and record_batch returns the size to use for the next batch. The
    // fifth good result in a row raises it to 5; the third result of 0.85 brings it back to 1.
    BatchSizeController c;
    std::vector<std::uint32_t> sizes;
    for (int i = 0; i < 5; ++i) sizes.push_back(c.record_batch(1.0f));
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{1, 1, 1, 1, 5}));
    sizes.clear();
    for (int i = 0; i < 3; ++i) sizes.push_back(c.record_batch(0.85f));
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{5, 5, 1}));
    BatchSizeController top;
    // Forty good results are more than enough to reach the top, and a further one stays at 20.
    for (int i = 0; i < 40; ++i) top.record_batch(2.0f);
    EXPECT_EQ(top.record_batch(1.0f), 20u);
}

// ---- the ensemble ----------------------------------------------------------------------------

TEST_F(ChainTest, EnsembleWithoutBoundariesDoesNothing) {
    // The log must be empty too: with no boundaries the run ends before it prints its first line.
    const auto r = run_ensemble({}, {}, {}, db, kSession, {}, url());
    EXPECT_TRUE(r.boundary_votes.empty());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(srv.request_count(), 0u);
}

// The model has one vote of three. Without embeddings or token rows the other two signals have a
// score and a threshold of 0, which counts as keep, so the boundary stands with 2 votes.
TEST_F(ChainTest, OneBoundaryIsKeptEvenWhenTheModelSaysNo) {
    srv.push({.body = verdict_reply(R"({"verdict": "NO", "confidence": 0.9})")});
    const auto rows = rows_at({{0.0, 2.0}, {2.0, 4.0}});
    const auto segs = transcripts();
    const std::vector<double> one{2.0};
    const auto r = run_ensemble(one, rows, {}, db, kSession, segs, url());
    ASSERT_EQ(r.boundary_votes.size(), 1u);
    EXPECT_TRUE(r.boundary_votes[0].keep);
    EXPECT_EQ(r.boundary_votes[0].votes, 2u);
    EXPECT_FALSE(r.boundary_votes[0].signal_c_keep);
    EXPECT_EQ(r.kept_boundaries, std::vector<double>{2.0});
}

TEST_F(ChainTest, EveryCheckFailingLeavesTwoSignals) {
    const auto rows = rows_at({{0.0, 2.0}, {2.0, 4.0}, {4.0, 6.0}});
    const std::vector<double> b{2.0, 4.0, 4.03};
    const auto r = run_ensemble(b, rows, {}, db, kSession, {}, url());   // no transcript: nothing sent
    EXPECT_EQ(srv.request_count(), 0u);
    // A check that could not be sent is a failure like any other, and the signal is then taken out
    // of the count instead of voting against the boundary.
    EXPECT_EQ(r.llm_failures, 3u);
    for (const auto& v : r.boundary_votes) {
        EXPECT_EQ(v.available_signals, 2u);
        EXPECT_FALSE(v.signal_c_z);
    }
    EXPECT_TRUE(log.contains("[ensemble] Signal C (LLM verify): scoreable=0 median(raw)=0.000 mad(raw)=0.000 "
                             "z_threshold=n/a (absolute cutoff: is_real_conf >= 0.50)"));
    EXPECT_EQ(r.kept_boundaries, (std::vector<double>{2.0, 4.0}));   // 4.03 lies within 0.05 s
    // The boundary lost to the 0.05 s rule is included in the rejected number.
    EXPECT_EQ(log.lines_starting("[ensemble] 3 boundaries → 2 kept, 1 rejected").size(), 1u);
}

TEST_F(ChainTest, TwentyFiveBoundariesGoOutInGrowingBatches) {
    // The replies must be queued in the order of the expected batches: five bare objects for the
    // single requests, then four lists of 5 verdicts, 5 x 1 + 4 x 5 = 25.
    for (std::size_t k : {1, 1, 1, 1, 1, 5, 5, 5, 5}) srv.push({.body = verdict_reply(k == 1 ? R"({"verdict":"YES","confidence":0.9})" : all_yes(k))});
    std::vector<double> b;
    std::vector<std::pair<double, double>> spans;
    // One row more than there are boundaries, so that each boundary from 2 to 50 s has a row on
    // either side.
    for (int i = 0; i < 26; ++i) spans.push_back({i * 2.0, i * 2.0 + 2.0});
    for (int i = 1; i <= 25; ++i) b.push_back(i * 2.0);
    const auto rows = rows_at(spans);
    const auto segs = transcripts();
    const auto r = run_ensemble(b, rows, {}, db, kSession, segs, url());
    std::vector<std::size_t> cases;
    for (const auto& req : srv.requests()) {
        const std::string user = req.json()["messages"][1]["content"];
        // A batch message has five line feeds besides one per case: two after the opening
        // sentence, then one each after "CASES:", "[" and "]". Seven would mean 2 cases. Line
        // feeds inside a case's prompt are escaped by JSON and do not count.
        cases.push_back(user.starts_with("Please judge") ? std::size_t(std::count(user.begin(), user.end(), '\n') - 5) : 1);
    }
    EXPECT_EQ(cases, (std::vector<std::size_t>{1, 1, 1, 1, 1, 5, 5, 5, 5}));
    // A single step is logged: the four batches of 5 that follow are one short of the five good
    // results the next step needs.
    EXPECT_EQ(log.lines_starting("[ensemble][llm-batch] accuracy gate:"),
              std::vector<std::string>{"[ensemble][llm-batch] accuracy gate: K 1 → 5 (acc=1.000)"});
    // Boundaries are numbered from 0, so 24 is the last one, and it got its answer in the final
    // batch.
    EXPECT_EQ(log.lines_starting("[ensemble]   LLM #24 ").size(), 1u);
    EXPECT_EQ(r.llm_calls, 9u);
    EXPECT_EQ(r.llm_failures, 0u);
}

// One usable answer gives no spread to compare with, so there is no z-score and an absolute cutoff
// of 0.50 decides; YES at 0.9 passes it and adds the third vote.
TEST_F(ChainTest, OneScoreableAnswerStillVotes) {
    srv.push({.body = verdict_reply(R"({"verdict": "YES", "confidence": 0.9})")});
    srv.push({.body = "not json"});
    const auto rows = rows_at({{0.0, 2.0}, {2.0, 4.0}, {4.0, 6.0}});
    const auto segs = transcripts();
    const std::vector<double> b{2.0, 4.0};
    const auto r = run_ensemble(b, rows, {}, db, kSession, segs, url());
    EXPECT_TRUE(r.boundary_votes[0].signal_c_keep);
    EXPECT_EQ(r.boundary_votes[0].votes, 3u);
    EXPECT_FALSE(r.boundary_votes[0].signal_c_z);
    // A reply that is not JSON is a failed check: this boundary is judged on two signals, so 2/2
    // in the log below and not 2/3.
    EXPECT_EQ(r.boundary_votes[1].available_signals, 2u);
    EXPECT_EQ(r.llm_failures, 1u);
    EXPECT_TRUE(log.contains("[ensemble]   #0 t=2.00s A(0.00/0.00K) B(0.00/0.00K) C(n/aK) → votes=3/3 → KEEP"));
    // The X after C marks no keep, but as the signal is unavailable it is not held against the
    // boundary.
    EXPECT_TRUE(log.contains("[ensemble]   #1 t=4.00s A(0.00/0.00K) B(0.00/0.00K) C(n/aX) → votes=2/2 → KEEP"));
}

// An empty before or after means that there is no row on that side.
struct NeighbourCase {
    const char* name;
    double t;
    std::optional<std::size_t> before;
    std::optional<std::size_t> after;
};

class BoundaryNeighboursTest : public ::testing::TestWithParam<NeighbourCase> {};

TEST_P(BoundaryNeighboursTest, PicksTheNearestRows) {
    const auto rows = rows_at({{1.0, 2.0}, {2.0, 3.0}, {3.5, 4.0}});
    const auto n = boundary_neighbours(rows, GetParam().t);
    EXPECT_EQ(n.before, GetParam().before);
    EXPECT_EQ(n.after, GetParam().after);
}

// A boundary on a start takes the row that starts there as after, not as before: 2.0 gives rows 0
// and 1. Inside a row, that row is before and the next one after, so 1.5 also gives 0 and 1, and
// row 0 is not used for both sides.
INSTANTIATE_TEST_SUITE_P(
    BoundaryLists, BoundaryNeighboursTest,
    ::testing::Values(NeighbourCase{"on_a_start", 2.0, 0, 1}, NeighbourCase{"in_a_pause", 3.2, 1, 2},
                      NeighbourCase{"before_the_first_row", 0.5, std::nullopt, 0},
                      NeighbourCase{"inside_the_first_row", 1.5, 0, 1},
                      NeighbourCase{"after_every_row", 9.0, 2, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- multimodal score ------------------------------------------------------------------------

TEST_F(ChainTest, WithoutTokenRowsEveryBoundaryIsKept) {
    // Missing evidence is no reason to drop a boundary: without a score on either side the raw
    // value stays empty and the boundary passes.
    const auto rows = rows_at({{0.0, 2.0}, {2.0, 4.0}});
    const std::vector<double> b{0.0, 2.0};
    const auto r = filter_boundaries(b, rows, db, kSession);
    EXPECT_EQ(r.kept, b);
    EXPECT_EQ(r.diagnostics.raw, (std::vector<std::optional<float>>{std::nullopt, std::nullopt}));
    EXPECT_EQ(r.diagnostics.threshold, 0.0f);
}

TEST_F(ChainTest, FailedFetchKeepsAll) {
    // Makes the database fail statements whose SQL contains this column name, so the session and
    // its tables stay usable.
    db.inject_fault({.sql_contains = "plda_whitened_dim"});
    const std::vector<double> b{1.0, 2.0};
    const auto r = filter_boundaries(b, rows_at({{0.0, 3.0}}), db, kSession);
    EXPECT_EQ(r.kept, b);
    EXPECT_EQ(log.lines_starting("[mm-filter] token_features fetch failed (").size(), 1u);
    EXPECT_TRUE(log.lines_starting("[mm-filter] token_features fetch failed (")[0].ends_with("; keeping all 2 boundaries"));
}

TEST_F(ChainTest, PoolsAndScoresOnTheRealTable) {
    // Row 0: 0-2 s, row 1: 2-4 s; a token with its midpoint on 2.0 belongs to both.
    add_token(0, 0, 0.5, 1.0, 100.0f, std::vector<float>{1.0f, 0.0f});
    // Stored under segment 0, yet pooled into the second span as well: pooling goes by the token's
    // midpoint, not by its segment number.
    add_token(0, 1, 1.5, 2.5, 120.0f);
    add_token(1, 0, 3.0, 3.5, 200.0f, std::vector<float>{0.0f, 1.0f, 0.0f});
    const auto rows = rows_at({{0.0, 2.0}, {2.0, 4.0}});
    auto all = db.get_multimodal_token_features(kSession);
    ASSERT_TRUE(all);
    const auto pre = pool_segment_multimodal(*all, 0.0, 2.0);
    const auto post = pool_segment_multimodal(*all, 2.0, 4.0);
    // (100 + 120) / 2 before the boundary, and (120 + 200) / 2 after it.
    EXPECT_EQ(pre.features[13], 110.0);   // f0_mean of both tokens
    EXPECT_EQ(post.features[13], 160.0);
    // One boundary: the statistics are (0, 0), so the plain difference counts; the embeddings
    // differ in length, so e = 0 but the boundary is scoreable.
    const auto score = boundary_score_raw(pre, post, FeatureStats{});
    // Recomputes the expected score by hand as the mean absolute difference over the features that
    // both sides have; a feature missing on one side is left out of the sum and of the divisor.
    ASSERT_TRUE(score);
    double plain = 0.0;
    int shared = 0;
    for (std::size_t f = 0; f < kPooledFeatures; ++f)
        if (pre.features[f] && post.features[f]) plain += std::fabs(*pre.features[f] - *post.features[f]), ++shared;
    EXPECT_FLOAT_EQ(*score, static_cast<float>(plain / shared));
    // With an empty side there is no feature in common, so the result is no score at all, which
    // differs from a score of 0.
    EXPECT_FALSE(boundary_score_raw(pre, SegmentMultimodalPool{}, FeatureStats{}));
}

TEST(MedianTest, OddEvenAndEmpty) {
    EXPECT_EQ(median_f32(std::vector<float>{3, 1, 2}), 2.0f);
    // An even count gives the mean of the two middle values, (2 + 3) / 2, and the input need not
    // be sorted.
    EXPECT_EQ(median_f32(std::vector<float>{4, 1, 2, 3}), 2.5f);
    EXPECT_EQ(median_f32(std::vector<float>{}), 0.0f);
}

// ---- promotion -------------------------------------------------------------------------------

TEST_F(ChainTest, PromotionWithoutUrlIsSkipped) {
    // The threshold is set to its floor of 0.7 even when the pass is skipped, so callers can read
    // it without a special case.
    const auto r = promote({}, {}, {}, db, kSession, {}, std::nullopt);
    EXPECT_EQ(r.session_threshold, 0.7);
    EXPECT_TRUE(log.contains("[promote] llm_url=None — promotion pass skipped (returning empty result)"));
}

TEST_F(ChainTest, TokenGapsComeFromLongRowsOnly) {
    add_token(0, 0, 0.2, 1.0, 100.0f);
    add_token(0, 1, 1.5, 2.0, 100.0f);
    add_token(1, 0, 3.0, 3.1, 100.0f);   // row 1 is shorter than 1 s
    add_token(1, 1, 3.7, 3.8, 100.0f);
    // The gap from 1.0 to 1.5 s is reported by its middle, 1.25. The full second between the last
    // token of row 0 and the first of row 1 does not appear, because gaps are sought inside a row.
    const auto gaps = collect_token_gaps(rows_at({{0.0, 2.5}, {3.0, 3.9}}), db, kSession);
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_EQ(gaps[0].t, 1.25);
    EXPECT_EQ(gaps[0].gap, 0.5);
}

TEST_F(ChainTest, OnlyTheFifteenLongestTokenGapsCount) {
    // Tokens start 2 s apart and last 1.5, 1.25 or 1.0 s in turn. The 41 tokens make 40 gaps, well
    // above the limit of 15, and all values are exact in binary, so they can be compared for
    // equality.
    for (int i = 0; i < 41; ++i) add_token(0, i, i * 2.0, i * 2.0 + 1.5 - (i % 3) * 0.25, 100.0f);
    const auto gaps = collect_token_gaps(rows_at({{0.0, 90.0}}), db, kSession);
    // Gaps cycle 0.5, 0.75, 1.0: the thirteen of 1.0, then the two earliest of 0.75.
    ASSERT_EQ(gaps.size(), 15u);
    for (std::size_t i = 0; i < 13; ++i) EXPECT_EQ(gaps[i].gap, 1.0);
    // Among equal lengths the earlier gap wins. Token 1 ends at 3.25 and the next starts at 4.0,
    // with the middle at 3.625; token 4 ends at 9.25, which gives 9.625.
    EXPECT_EQ(gaps[13].t, 3.625);
    EXPECT_EQ(gaps[14].t, 9.625);
}

TEST(SilenceGaps, NineteenFramesAreTooShortTwentyCount) {
    // At 16000 samples a second a frame of 320 samples lasts 20 ms, so the two pauses are one
    // frame apart around the minimum of 0.40 s.
    std::vector<float> samples(16000 * 4, 0.5f);
    for (std::size_t i = 16000; i < 16000 + 19 * 320; ++i) samples[i] = 0.0f;   // 0.38 s at 1.0 s
    for (std::size_t i = 32000; i < 32000 + 20 * 320; ++i) samples[i] = 0.0f;   // 0.40 s at 2.0 s
    const auto gaps = collect_silence_gaps(samples, rows_at({{0.0, 4.0}}));
    ASSERT_EQ(gaps.size(), 1u);
    // The time is the middle of the silence: 2.0 + 0.4 / 2.
    EXPECT_NEAR(gaps[0].t, 2.2, 1e-9);
    EXPECT_NEAR(gaps[0].gap, 0.4, 1e-9);
    // A row that is silent from end to end yields no gap.
    EXPECT_TRUE(collect_silence_gaps(std::vector<float>(16000, 0.0f), rows_at({{0.0, 1.0}})).empty());
}

TEST_F(ChainTest, CandidatesNearEnsembleOrEachOtherAreDroppedAndTheThresholdAdapts) {
    // Two pairs lie below the minimum on purpose: the tokens that meet at 9.0 s leave no gap, and
    // the 0.3 s from 10.5 to 10.8 s is too short, so neither becomes a candidate.
    const std::vector<std::pair<double, double>> tokens{{0.0, 1.0}, {2.0, 3.0}, {4.0, 5.0}, {5.8, 6.0}, {6.6, 7.0},
                                                        {7.5, 8.0}, {8.8, 9.0}, {9.0, 9.5}, {10.0, 10.5}, {10.8, 11.0}};
    for (std::size_t i = 0; i < tokens.size(); ++i) add_token(0, std::int32_t(i), tokens[i].first, tokens[i].second, 100.0f);
    // Token gaps at 1.5 (0.3 s from the ensemble's 1.8), 3.5, 5.4, 6.3, 7.25, 8.4, 9.75; a silence
    // of 0.4 s centred on 3.9 lies 0.4 s after 3.5.
    std::vector<float> samples(16000 * 12, 0.5f);
    std::fill(samples.begin() + 3.7 * 16000, samples.begin() + 4.1 * 16000, 0.0f);
    // Answers go to the candidates in order of time: 3.5 s gets 0.6, 5.4 s gets 0.8, 6.3 s gets
    // 0.95, and the last three are a weak YES, a NO and an unknown verdict.
    for (const char* answer : {R"({"verdict":"YES","confidence":0.6})", R"({"verdict":"YES","confidence":0.8})",
                               R"({"verdict":"YES","confidence":0.95})", R"({"verdict":"YES","confidence":0.2})",
                               R"({"verdict":"NO","confidence":0.9})", R"({"verdict":"maybe"})"})
        srv.push({.body = verdict_reply(answer)});
    const auto segs = transcripts();
    const std::vector<double> ensemble{1.8};
    const auto r = promote(ensemble, samples, rows_at({{0.0, 12.0}}), db, kSession, segs, url());
    std::vector<double> checked;
    for (const auto& d : r.decisions) checked.push_back(d.t);
    EXPECT_EQ(checked, (std::vector<double>{3.5, 5.4, 6.3, 7.25, 8.4, 9.75}));
    // The two dropped are 1.5, too near the ensemble's 1.8, and the silence at 3.9, too near the
    // token gap at 3.5.
    EXPECT_TRUE(log.contains("[promote] 6 NEW candidates after dedup against 1 ensemble boundaries (dropped 2)"));
    // The YES at 0.2 is not counted here, so it cannot pull the threshold down.
    EXPECT_EQ(r.yes_confs, (std::vector<double>{0.6, 0.8, 0.95}));
    EXPECT_EQ(r.session_threshold, 0.8);
    EXPECT_TRUE(log.contains("[promote] PassB session_threshold=0.8000 (yes_n=3, yes_conf=[0.6, 0.8, 0.95], "
                             "keep_top=30%, floor=0.70)"));
    // The threshold is inclusive: 5.4 s has exactly 0.8 and is promoted, while 3.5 s with 0.6 is
    // not.
    EXPECT_EQ(r.promoted, (std::vector<double>{5.4, 6.3}));
    EXPECT_EQ(r.n_promoted, 2u);
    // Without any YES there is nothing to adapt to, and the floor applies.
    EXPECT_EQ(promotion_threshold(std::vector<double>{}), 0.7);
}

TEST(PromotionUnion, MergesAtFiftyMilliseconds) {
    // 10.03 is 0.03 s from 10.0 and merges into it; the ensemble's time is the one that stays. The
    // result is sorted, so 15.0 moves between the two.
    EXPECT_EQ(union_with_ensemble(std::vector<double>{10.0, 20.0}, std::vector<double>{10.03, 15.0}),
              (std::vector<double>{10.0, 15.0, 20.0}));
}

// ---- prototype feedback ----------------------------------------------------------------------

TEST(PrototypeKeys, OnlyPositiveSpeakerNumbers) {
    // The key is the speaker number minus 1, so a 0 would fall below the first key. Negative
    // numbers, a sign without digits and numbers beyond 32 bits are refused as well, while "+3" is
    // read as 3.
    EXPECT_EQ(prototype_key("Speaker 0"), std::nullopt);
    EXPECT_EQ(prototype_key("Speaker -2"), std::nullopt);
    EXPECT_EQ(prototype_key("Speaker +"), std::nullopt);
    EXPECT_EQ(prototype_key("Speaker 99999999999"), std::nullopt);
    EXPECT_EQ(prototype_key("Speaker +3"), 2u);
    EXPECT_EQ(prototype_key("Speaker 1"), 0u);
}

TEST(PrototypeFeedbackTest, NoUsableLabelsRejectsEverything) {
    qv::test::LogCapture log{true};
    const auto rows = rows_at({{0.0, 2.0}, {2.0, 4.0}});
    const diarization::RowEmbeddings emb{std::vector<float>{1, 0}, std::vector<float>{0, 1}};
    const diarization::WorkingLabels labels{"Speaker 0", "Speaker +"};
    const std::vector<UncertainCandidate> c{{"token_gap", 2.0}};
    const auto r = reevaluate_uncertain(c, rows, emb, labels);
    EXPECT_EQ(r.n_prototypes, 0u);
    // Without prototypes a candidate counts as rejected, not as skipped, and the session line is
    // not logged.
    EXPECT_EQ(r.n_rejected, 1u);
    EXPECT_TRUE(log.lines_starting("[prototype-fb] session").empty());
}

TEST(PrototypeFeedbackTest, OneShiftCannotBeRecoveredAndAMissingSideIsSkipped) {
    qv::test::LogCapture log{true};
    const auto rows = rows_at({{1.0, 2.0}, {2.0, 4.0}});
    const diarization::RowEmbeddings emb{std::vector<float>{1, 0}, std::vector<float>{0, 1}};
    const diarization::WorkingLabels labels{"Speaker 1", "Speaker 2"};
    // The first candidate has a row on both sides. The second lies before the first row, which
    // starts at 1.0 s, so it has no left side.
    const std::vector<UncertainCandidate> c{{"token_gap", 2.0}, {"silence_gap", 0.5}};
    const auto r = reevaluate_uncertain(c, rows, emb, labels);
    // A threshold cannot be derived from one shift, so it is set to infinity: even a complete
    // change of speaker with the shift 2.000 stays below it and is rejected.
    EXPECT_EQ(r.shift_threshold, std::numeric_limits<float>::infinity());
    EXPECT_EQ(r.n_rejected, 1u);
    EXPECT_EQ(r.n_skipped, 1u);
    EXPECT_TRUE(log.contains("[prototype-fb]   t=2.00s (token_gap) arg_pre=Some(0) arg_post=Some(1) "
                             "max_pre=Some(\"1.000\") max_post=Some(\"1.000\") shift=Some(\"2.000\") → below-threshold"));
    EXPECT_TRUE(log.contains("[prototype-fb]   t=0.50s (silence_gap) arg_pre=None arg_post=Some(0) "
                             "max_pre=None max_post=Some(\"1.000\") shift=None → skipped"));
    const std::vector<float> between{1.0f, 1.0f};
    // This vector is equally close to both prototypes, and the tie goes to the lower index. A null
    // pointer stands for a missing side.
    EXPECT_EQ(score_candidate(&between, nullptr, build_prototypes(rows, emb, labels)).arg_pre, 0u);
}

// ---- snapping --------------------------------------------------------------------------------

TEST(BoundarySnapModeTest, ReadsTheSetting) {
    using M = BoundarySnapMode;
    // Case is ignored but blanks are not trimmed, so " on" is unknown, and an unknown value means
    // Off.
    const std::vector<std::pair<std::optional<std::string_view>, M::Value>> table{
        {std::nullopt, M::Off}, {"", M::Off},  {" on", M::Off}, {"on ", M::Off},        {"ON", M::On},
        {"Yes", M::On},         {"1", M::On},  {"false", M::Off}, {"Snap_Only", M::OnNoDedup}, {"no_dedup", M::OnNoDedup}};
    for (const auto& [value, want] : table) EXPECT_EQ(M::parse(value), want) << value.value_or("<unset>");
}

TEST(BoundarySnapTest, SnapsToTheNearestStartAndThins) {
    // Turns each start into a row of 50 ms; the tests below depend on the starts, not on the ends.
    auto snap = [](std::vector<double> b, std::vector<double> starts, BoundarySnapMode mode) {
        std::vector<std::pair<double, double>> spans;
        for (double s : starts) spans.push_back({s, s + 0.05});
        return apply_snap(b, rows_at(spans), mode);
    };
    // The starts are 1.5 and 1.2 s away, so the later one wins; in the next line both are 1.0 s
    // away and the earlier one does.
    EXPECT_EQ(snap({10.0}, {8.5, 11.2}, BoundarySnapMode::On).boundaries, std::vector<double>{11.2});
    EXPECT_EQ(snap({10.0}, {9.0, 11.0}, BoundarySnapMode::On).boundaries, std::vector<double>{9.0});
    const auto tiny = snap({10.0000005}, {10.0}, BoundarySnapMode::On);
    // The nearest start is recorded, but a difference of half a microsecond is not worth a move:
    // the boundary keeps its value and does not count as snapped.
    EXPECT_EQ(tiny.records[0], (SnapRecord{10.0000005, 10.0000005, 10.0, false, false}));
    // A start 2.5 s away is out of reach, so the record names no start at all.
    EXPECT_EQ(snap({10.0}, {12.5}, BoundarySnapMode::On).records[0], (SnapRecord{10.0, 10.0, std::nullopt, false, false}));
    const auto on = snap({10.0, 10.3}, {10.1}, BoundarySnapMode::On);
    EXPECT_EQ(on.boundaries, std::vector<double>{10.1});
    // Both boundaries move to 10.1, and thinning keeps the first. Its record stays in the list and
    // is marked, so records still match the input one to one.
    EXPECT_TRUE(on.records[1].dropped_by_dedup);
    EXPECT_EQ(snap({10.0, 10.3}, {10.1}, BoundarySnapMode::OnNoDedup).boundaries, (std::vector<double>{10.1, 10.1}));
    // Distances are measured from the last boundary kept: 5.3 is dropped as too near 5.0, and 5.6
    // is then 0.6 s from 5.0 and stays, though it is just 0.3 s from the dropped one.
    EXPECT_EQ(snap({5.0, 5.3, 5.6}, {}, BoundarySnapMode::On).boundaries, (std::vector<double>{5.0, 5.6}));
    // Off returns the input as it came, without even sorting it.
    EXPECT_EQ(snap({5.3, 5.0}, {5.0}, BoundarySnapMode::Off).boundaries, (std::vector<double>{5.3, 5.0}));
}

}  // namespace boundary_chain_test
}  // namespace qv::speaker

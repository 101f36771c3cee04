// The text-continuity fix of the final re-pass against the model-server double on a real
// listener.db: which rows pair up, the one request byte for byte, the reply grammar, and what the
// voices make of each "same person" answer; the voice families at their limits and the cluster
// statistics from token rows.
#include "repass/text_continuity_fix.h"

#include <cmath>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/sessions.h"
#include "db/token_features.h"
#include "db_test_support.h"
#include "support/fake_llm_server.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::repass {
namespace text_continuity_fix_test {

using diarization::SegmentRow;

// The log shortens the session id to its first eight characters, so a test looking for it must
// expect "sess-tc-" and not the full value.
constexpr const char* kSession = "sess-tc-0001";
// kOpen breaks off on a preposition with no closing punctuation, and kMay carries it on. That
// makes this the unfinished sentence whose row can be moved by the text alone, as the decision
// tests rely on. kDone and kNext are complete sentences, so a boundary after kDone gets no such
// help.
constexpr const char* kOpen = "we could move the launch to";
constexpr const char* kMay = "the second week of May";
constexpr const char* kDone = "That settles the budget.";
constexpr const char* kNext = "Next we should talk about hiring.";

// Builds a two-dimensional unit vector whose cosine with {1, 0} is the argument: 0.6 gives {0.6,
// 0.8}. A test can therefore state the similarity it wants directly. The argument must lie in -1
// to 1, or the square root gets a negative number and yields NaN.
std::vector<float> at_angle(double cosine) {
    return {static_cast<float>(cosine), static_cast<float>(std::sqrt(1.0 - cosine * cosine))};
}

// The fix's parallel lists, rows laid out in time.
struct Lists {
    // Index i means the same row in each of these lists. Rows should be appended through add(),
    // which grows all of them together; a push to just one list would shift every later row
    // against its label, text or voice.
    std::vector<SegmentRow> rows;
    ClusterLabels labels;
    diarization::RowTexts texts;
    ViewTable joined, one_s, two_s;
    std::vector<VoiceFamilyStats> stats;

    // A row `gap` seconds after the previous one's end, lasting `secs`.
    Lists& add(std::optional<std::size_t> label, std::string text, std::optional<std::vector<float>> emb = {},
               double gap = 0.2, double secs = 1.5) {
        // The first row starts at 1.0 whatever gap is passed. Later rows start relative to the
        // previous end, so a negative gap makes an overlap: after a row ending at 9.01, a gap of
        // -0.3 starts the next one at 8.71.
        const double start = rows.empty() ? 1.0 : rows.back().end + gap;
        SegmentRow r;
        // Ids count from 1 and sequence numbers from 10, so neither equals the row's index. The
        // log names sequence numbers: the pair of indexes 0 and 1 appears as "segs 10 / 11".
        r.id = static_cast<std::int64_t>(rows.size() + 1);
        r.sequence_number = static_cast<std::int32_t>(rows.size() + 10);
        r.start = start;
        r.end = start + secs;
        rows.push_back(r);
        labels.push_back(label);
        texts.push_back(std::move(text));
        joined.push_back(std::move(emb));
        // Only the joined view ever gets a vector here. The one- and two-second views receive an
        // empty entry per row to keep their length equal to the rows.
        one_s.emplace_back();
        two_s.emplace_back();
        stats.emplace_back();
        return *this;
    }
    // `n` rows of one cluster, the same voice each.
    Lists& run(std::size_t label, std::size_t n, const std::vector<float>& emb, std::string text = kDone) {
        // The default gap of 0.2 s applies, so two runs with different labels placed one after the
        // other form exactly one candidate pair, at the point where they meet.
        for (std::size_t i = 0; i < n; ++i) add(label, text, emb);
        return *this;
    }
    ViewSpans views() const { return {joined, one_s, two_s}; }
};

// Writes a reply approving the given pairs, which are numbered from 1 in the order the request
// lists them: {1, 3} gives "1. SAME_PERSON" and "3. SAME_PERSON" on separate lines. These are
// candidate pair numbers, not row indexes.
std::string same_person(std::initializer_list<int> pairs) {
    std::string out;
    for (int p : pairs) out += std::to_string(p) + ". SAME_PERSON\n";
    return out;
}

struct TextContinuityFix : ::testing::Test {
    test::LogCapture log{true};
    // The directory is declared before the database because members are destroyed in reverse
    // order: the database closes first and its directory goes afterwards.
    test::TempDir dir{"tc-fix"};
    db::Database db = test::open_db(dir.path());
    test::FakeLlmServer srv;

    void SetUp() override {
        // The priority state is global to the process, so it is reset before and after each test.
        // One test leaves the user-priority deadline a minute in the future, and without a reset
        // the requests of the tests that follow would be refused.
        test::reset_lanes();
        // The fix checks the server's health before it asks anything, so the probes need an answer
        // or every test would end on the "not available" path. Probes do not show up in
        // request_count(), which is why a single chat call is counted as 1.
        srv.answer_probes();
        ASSERT_TRUE(db::create_session(db, kSession, "Continuity"));
    }
    void TearDown() override { test::reset_lanes(); }

    // An empty url stands for the fixture's own server; a test passes another one only to reach an
    // address where nothing answers.
    TextContinuityResult run(const Lists& l, std::string url = {}) {
        return llm_text_continuity_fix(l.rows, l.labels, l.texts, l.joined, l.views(), l.stats, db, kSession,
                                       url.empty() ? srv.url() : url);
    }
    // The reply has to be queued before the run, because the run sends its request and waits for
    // the answer within the same call.
    TextContinuityResult answered(const Lists& l, std::string content) {
        srv.push({.body = test::chat_reply(content)});
        return run(l);
    }
    // Matches the start of a line after the log tag, not any part of it. Where a pair number ends
    // the search text, a trailing space is needed so that "pair 3 " cannot also match pair 30.
    std::vector<std::string> fix_lines(std::string_view start) const {
        return log.lines_starting(std::string("[llm-tc-fix] ") + std::string(start));
    }
    void add_token(std::int32_t seq, double t0, double t1, float f0) {
        db::TokenFeatureRecord r;
        r.session_id = kSession;
        r.segment_seq = seq;
        // The index is taken from the start time in hundredths of a second, 1.2 s giving about
        // 120, so tokens of one segment differ as long as they start clearly apart. Two starting
        // within the same hundredth would share an index.
        r.token_index = static_cast<std::int32_t>(t0 * 100);
        r.t_start = t0;
        r.t_end = t1;
        r.token_text = " word";
        r.summary.f0_mean = f0;
        auto added = db.add_token_features(r);
        // A failed assertion here returns from this helper only; the calling test goes on, with
        // the failure recorded.
        ASSERT_TRUE(added) << added.error().message();
    }
};

// ---- pairs and the request -------------------------------------------------------------------

TEST_F(TextContinuityFix, ADownServerLeavesTheLabelsAndSendsNothing) {
    Lists l;
    l.add(0, kOpen).add(1, kMay);
    const auto out = run(l, "http://127.0.0.1:1");
    EXPECT_EQ(out.labels, l.labels);
    // k is the number of distinct labels and is filled in even when the fix gives up early: labels
    // 0 and 1 give 2.
    EXPECT_EQ(out.k, 2u);
    EXPECT_TRUE(log.contains("[llm-tc-fix] LLM server not available at http://127.0.0.1:1/health \u2014 skipping "
                             "text-continuity D2 fix (degrade gracefully, AXIS 8)"));
    EXPECT_TRUE(fix_lines("no adjacent pairs").empty());
}

TEST_F(TextContinuityFix, NothingToPairSendsNothing) {
    Lists one_row;
    one_row.add(0, kOpen);
    Lists one_label;
    // The row without a label sits between two rows of cluster 3. It forms a pair with neither
    // neighbour and is not counted as a cluster, so k stays 1.
    one_label.add(3, kOpen).add(3, kMay).add(std::nullopt, kDone).add(3, kNext);
    for (const Lists* l : {&one_row, &one_label}) {
        log.clear();
        const auto out = run(*l);
        EXPECT_EQ(out.labels, l->labels);
        EXPECT_EQ(out.k, 1u);
        EXPECT_TRUE(log.contains("[llm-tc-fix] no adjacent pairs with gap\u22642.0s and different labels \u2014 "
                                 "nothing to do"));
    }
    // The server was up and would have answered, so a count of zero shows that an empty pair list
    // ends the run before any chat request.
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(TextContinuityFix, PairsCloseRowsWithTextAndSendsOneRequestByteForByte) {
    Lists l;
    // The first row lasts 1.0 s so that it ends at exactly 2.0 and the next starts at exactly 4.0.
    // Both values are exact in binary, so the 2.0 s limit is really tested at equality and not a
    // rounding error to one side of it.
    l.add(0, "  so the plan is ", {}, 0.0, 1.0)   // 1.0-2.0
        .add(1, "to ship in \"May\"", {}, 2.0)     // gap 2.0: a pair
        .add(0, kDone, {}, 2.01)                  // 2.01: not
        .add(1, kNext, {}, -0.3)                  // overlapping: not
        .add(0, " \t ", {}, 0.1)                  // white space: never
        .add(1, kNext, {}, 0.1)
        .add(2, "and the budget", {}, 0.5)         // a pair with the row before
        .add(0, "is settled", {}, 0.25);           // gap 0.25: a pair
    // Only two of the three pairs are answered. The third has to fall back to DIFFERENT_SPEAKER,
    // which is why three pairs are counted as kept below.
    const auto out = answered(l, "1. DIFFERENT_SPEAKER\n2. DIFFERENT_SPEAKER");
    EXPECT_EQ(out.candidates, 3u);   // (0,1), (5,6) and (6,7)
    EXPECT_EQ(out.labels, l.labels);
    EXPECT_EQ(out.kept, 3u);
    ASSERT_EQ(srv.request_count(), 1u);
    EXPECT_EQ(fix_lines("3 candidate pairs (gap\u22642.0s, different labels) \u2014 batching ONE LLM call").size(), 1u);

    const auto request = srv.requests()[0];
    EXPECT_EQ(request.path, "/v1/chat/completions");
    const auto body = request.json();
    EXPECT_EQ(body["max_tokens"], 256 * 4);
    EXPECT_EQ(body["temperature"], 0.0);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_EQ(body["messages"][0]["role"], "system");
    // Both prompts are compared in full, so any change of wording, spacing or punctuation in the
    // fix has to be repeated here.
    EXPECT_EQ(body["messages"][0]["content"],
              "You are a transcript speaker-change classifier. You receive numbered fragment pairs and decide "
              "whether each boundary is a SAME_PERSON continuation or a DIFFERENT_SPEAKER change. Respond with "
              "exactly one line per pair: \"N. SAME_PERSON\" or \"N. DIFFERENT_SPEAKER\". No prose, no "
              "explanations.");
    EXPECT_EQ(body["messages"][1]["role"], "user");
    // The pair lines at the end show how fragments are written: outer white space is trimmed,
    // quotes inside a text are passed through unescaped, as around May, and the gap has two
    // decimals. Pairs are numbered by their place among the candidates, so rows 5 and 6 become
    // pair 2.
    EXPECT_EQ(body["messages"][1]["content"],
              "You are deciding if two adjacent transcript fragments are from the SAME speaker or DIFFERENT "
              "speakers.\n\nALWAYS DIFFERENT_SPEAKER if ANY of these apply:\n- Fragment B starts with a "
              "self-introduction: \"I'm [Name]\", \"My name is\", \"Hi I'm\", \"Hello I'm\", \"I am [Name]\"\n- "
              "Fragment A ends with facilitation/handoff language: \"you go next\", \"your turn\", \"over to "
              "you\", \"go ahead\", \"[name] go\", \"[name]'s turn\"\n- Fragment A ends with \"thank you\" or "
              "\"thanks\" followed by Fragment B starting a new topic\n- Gap between fragments is > 1.0 seconds "
              "AND Fragment A ends with a complete sentence (ends with . ? !)\n\nSAME_PERSON only if ALL of these "
              "apply:\n- Fragment A ends with an incomplete clause (ends with: a conjunction, preposition, comma, "
              "or mid-word)\n- OR gap \u2264 0.3s (whisper micro-segmentation artifact)\n- Fragment B flows as "
              "the grammatical/semantic continuation of Fragment A\n\nDefault to DIFFERENT_SPEAKER when "
              "uncertain.\n\nAnswer ONLY with the number and the decision: \"N. SAME_PERSON\" or \"N. "
              "DIFFERENT_SPEAKER\"\nOne answer per line. No explanations.\n\n"
              "1. [A: \"so the plan is\"] [B: \"to ship in \"May\"\"] (gap: 2.00s)\n"
              "2. [A: \"Next we should talk about hiring.\"] [B: \"and the budget\"] (gap: 0.50s)\n"
              "3. [A: \"and the budget\"] [B: \"is settled\"] (gap: 0.25s)\n\nAnswers:");
    EXPECT_EQ(fix_lines("DIFFERENT_SPEAKER pair 1 \u2014 keeping boundary (segs 10 / 11): A=\"so the plan is\" "
                        "B=\"to ship in \"May\"\"")
                  .size(),
              1u);
    EXPECT_EQ(fix_lines("DIFFERENT_SPEAKER pair 3 ").size(), 1u) << "an unanswered pair keeps its boundary";
    EXPECT_TRUE(log.contains("[llm-tc-fix] 0 SAME_PERSON identity merges, 0 local repairs, 3 DIFFERENT_SPEAKER kept "
                             "(of 3 candidates)"));
}

TEST_F(TextContinuityFix, FailedOrUnreadableAnswersLeaveTheLabels) {
    Lists l;
    // These texts and missing embeddings are a case where an accepted SAME_PERSON would move row
    // B. Unchanged labels therefore prove that the answer was not used, and not merely that the
    // voices blocked it.
    l.add(0, kOpen).add(1, kMay);
    // The first body is not JSON although its text would be a valid answer line; the second is
    // valid JSON whose content is null. Both have to end as empty content, logged with 0
    // characters, and neither may throw or be read as an approval.
    for (const char* body : {"1. SAME_PERSON", R"({"choices":[{"message":{"content":null}}]})"}) {
        SCOPED_TRACE(body);
        log.clear();
        srv.push({.body = body});
        const auto out = run(l);
        EXPECT_EQ(out.labels, l.labels);
        EXPECT_EQ(out.same_person, 0u);
        EXPECT_EQ(fix_lines("LLM responded in ").size(), 1u);
        EXPECT_NE(fix_lines("LLM responded in ")[0].find("content (0 chars): \"\""), std::string::npos);
    }

    log.clear();
    const auto requests = srv.request_count();
    // Sets the deadline a minute ahead, far longer than the test needs, so the request is refused
    // on the client side. The deadline is not taken back here; that is left to TearDown.
    llm::llm_priority::USER_PRIORITY_UNTIL_MS.store(llm::llm_priority::now_ms() + 60'000);
    const auto refused = run(l);
    EXPECT_EQ(refused.labels, l.labels);
    EXPECT_EQ(srv.request_count(), requests) << "a refused request never reaches the server";
    EXPECT_TRUE(log.contains("[llm-tc-fix] request failed: LLM request preempted by higher-priority work "
                             "(user_priority_active) \u2014 skipping D2 fix"));
}

// ---- the reply ---------------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    const char* content;
    // Element i is the verdict on pair i + 1, so {false, true, false} approves pair 2 alone.
    std::vector<bool> same;   // for three pairs
};

// Parsing a reply is a plain function call, so these cases use neither the server nor the database
// of the other fixture.
class SamePersonReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(SamePersonReply, ReadsNumberedLines) {
    EXPECT_EQ(read_same_person_pairs(GetParam().content, 3), GetParam().same);
}

// A line counts when it starts with a number from 1 to the pair count, followed by a dot and the
// words for same person. Spaces, a leading plus, letter case and a space instead of the underscore
// are tolerated; a closing parenthesis or a number in mid-sentence is not. An approval stands even
// if another line for the same pair says DIFFERENT_SPEAKER.
INSTANTIATE_TEST_SUITE_P(
    Grammar, SamePersonReply,
    ::testing::Values(ReplyCase{"lower_case_words", "2. same person", {false, true, false}},
                      ReplyCase{"parenthesis_ignored", "2) SAME_PERSON", {false, false, false}},
                      ReplyCase{"zero_and_above_count_ignored", "0. SAME_PERSON\n4. SAME_PERSON", {false, false, false}},
                      ReplyCase{"leading_plus", "+2. SAME_PERSON", {false, true, false}},
                      ReplyCase{"bare_sign_or_minus_ignored", "+. SAME_PERSON\n-1. SAME_PERSON", {false, false, false}},
                      ReplyCase{"spaces_and_crlf", "  3 . Same_Person \r\n1. DIFFERENT_SPEAKER\r\n", {false, false, true}},
                      ReplyCase{"one_same_line_is_enough", "1. DIFFERENT_SPEAKER\n1. SAME_PERSON", {true, false, false}},
                      ReplyCase{"other_words_are_different", "1. maybe\n2. YES\n3.", {false, false, false}},
                      ReplyCase{"prose", "I think pair 1 is SAME_PERSON.", {false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- decisions ---------------------------------------------------------------------------------

TEST_F(TextContinuityFix, CloseVoicesMergeIntoTheLargerRootAndKeepTheirNumbers) {
    Lists l;
    // Cluster 7 has three rows and cluster 3 has two, so 7 survives although 3 is the lower number
    // and would win if the smaller label were preferred. The boundary lies between indexes 2 and
    // 3, logged as segs 12 and 13, and the cosine of 0.9 clears the strong threshold of 0.82.
    l.run(7, 3, {1.0f, 0.0f}).add(3, kMay, at_angle(0.9)).add(3, kDone, at_angle(0.9));
    // The 5.0 s gap keeps this row out of the pairs. It is there to show that a cluster not
    // involved keeps label 5 and is not renumbered after the merge.
    l.add(5, kNext, std::vector<float>{0.0f, 1.0f}, 5.0);   // unrelated, far away
    const auto out = answered(l, same_person({1}));
    EXPECT_EQ(out.merges, 1u);
    EXPECT_EQ(out.labels, (ClusterLabels{7, 7, 7, 7, 7, 5}));
    EXPECT_EQ(out.k, 2u);
    EXPECT_EQ(fix_lines("SAME_PERSON identity_merge pair 1 \u2014 merged cluster 7 + 3 (cosine=0.9000, "
                        "strong_threshold=0.82, segs 12 / 13)")
                  .size(),
              1u);
    EXPECT_TRUE(log.contains("[llm-tc-fix] 1 identity merges + 0 local repairs -> k 3 -> 2 (preserve_ids)"));
}

TEST_F(TextContinuityFix, ASecondPairBetweenMergedClustersIsSkippedSilently) {
    Lists l;
    // The alternating labels give three pairs, all between clusters 0 and 1. The first approval
    // joins them, and the other two then find both rows under one root.
    l.add(0, kDone, at_angle(1.0)).add(1, kNext, at_angle(0.95)).add(0, kDone, at_angle(1.0)).add(1, kNext, at_angle(0.95));
    const auto out = answered(l, same_person({1, 2, 3}));
    EXPECT_EQ(out.same_person, 3u);
    EXPECT_EQ(out.merges, 1u);
    // A skipped pair is counted neither as a merge nor as a kept boundary, so merges, repairs and
    // kept pairs need not add up to the number of approvals.
    EXPECT_EQ(out.kept, 0u);
    EXPECT_EQ(out.labels, (ClusterLabels{0, 0, 0, 0}));
    for (const auto& line : log.lines_starting("[llm-tc-fix] SAME_PERSON"))
        EXPECT_EQ(line.find(" pair 2 "), std::string::npos) << line;
    EXPECT_TRUE(log.contains("[llm-tc-fix] acoustic_veto=0 local_fragment_repair=0 identity_merge=1 "
                             "same_person_decisions=3"));
}

TEST_F(TextContinuityFix, SmallClustersGetTheColdVetoThresholdAndSettledOnesTheHighOne) {
    struct Case {
        std::size_t a_rows, b_rows;
        const char* reason_and_threshold;
    };
    // The cosine of 0.5 lies between the two veto thresholds. With 4 rows on one side the cold
    // limit of 0.45 lets it pass, but it is still below the 0.82 needed to merge, so the identity
    // is called weak. With 5 rows the settled limit of 0.65 applies and 0.5 is vetoed outright.
    // The complete sentences at the boundary rule out a repair by text.
    for (const Case& c : {Case{4, 10, "reason=weak_acoustic_identity"}, Case{5, 10, "reason=acoustic_veto"}}) {
        SCOPED_TRACE(c.a_rows);
        log.clear();
        Lists l;
        l.run(0, c.a_rows, {1.0f, 0.0f}).run(1, c.b_rows, at_angle(0.5));
        const auto out = answered(l, same_person({1}));
        EXPECT_EQ(out.labels, l.labels);
        const auto rejected = fix_lines("SAME_PERSON rejected ");
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_NE(rejected[0].find(c.reason_and_threshold), std::string::npos) << rejected[0];
        // The smaller cluster decides: the other side has 10 rows in both cases, and a single row
        // more on this side changes the threshold.
        const bool cold = c.a_rows < 5;
        EXPECT_NE(rejected[0].find(cold ? "veto_threshold=0.45 (COLD)" : "veto_threshold=0.65 (SETTLED)"),
                  std::string::npos)
            << rejected[0];
        EXPECT_NE(rejected[0].find(fmt::format("n_a={} n_b={}", c.a_rows, c.b_rows)), std::string::npos);
    }
}

// Two clusters whose centroids agree at 0.85 but whose voices lie 40 Hz apart in f0; the
// direct comparison of the two rows authorises nothing, so the text decides.
TEST_F(TextContinuityFix, AnF0VetoOverridesACloseCentroidAndTheTextDecides) {
    struct Case {
        const char* name;
        const char* a;
        const char* b;
        // The size of cluster 1 decides which row moves. With one row on each side, row B goes to
        // A's cluster; with two rows in cluster 1, cluster 0 is the smaller one and its row A
        // moves instead.
        std::size_t b_rows;
        ClusterLabels want;
        const char* line;
    };
    const Case cases[] = {
        {"unfinished_sentence_moves_row_b", kOpen, kMay, 1, {0, 0},
         "SAME_PERSON local_fragment_repair reason=protected_unfinished_continuation pair 1 \u2014 reassigned seg 11 "
         "root 1\u21920 without cluster union (cosine=0.8500, veto_threshold=0.45 COLD, n_a=1 n_b=1, f0_veto=true "
         "formant_veto=false, voice_votes=0/2, gap=0.20s, voice_detail=cluster=[f0_hz=40.000/diff];direct=[f0_hz="
         "40.000/diff];emb=[joined=0.850];direct_authorized=false): A=\"we could move the launch to\" B=\"the second "
         "week of May\""},
        {"smaller_cluster_a_moves", kOpen, kMay, 2, {1, 1, 1}, "SAME_PERSON local_fragment_repair "},
        {"finished_sentence_is_kept", kDone, kNext, 1, {0, 1}, "SAME_PERSON rejected reason=acoustic_veto "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        Lists l;
        l.add(0, c.a, std::vector<float>{1.0f, 0.0f});
        // Only the first row of cluster 1 carries the text under test. Further rows just add size,
        // and as they share its label they create no second pair.
        for (std::size_t i = 0; i < c.b_rows; ++i) l.add(1, i == 0 ? c.b : kNext, at_angle(0.85));
        // Each cluster gets one f0 throughout, so its mean equals the value of any row: 120
        // against 160 differs by 40, above the limit of 30. Without these values the cosine of
        // 0.85 would be enough for a merge.
        for (std::size_t i = 0; i < l.rows.size(); ++i) l.stats[i].f0_mean = l.labels[i] == 0u ? 120.0f : 160.0f;
        const auto out = answered(l, same_person({1}));
        EXPECT_EQ(out.merges, 0u);
        EXPECT_EQ(out.labels, c.want);
        EXPECT_EQ(fix_lines(c.line).size(), 1u);
        if (c.want == ClusterLabels{0, 1}) {
            EXPECT_EQ(out.acoustic_veto, 1u);
            EXPECT_NE(fix_lines("SAME_PERSON rejected ")[0].find("f0_a=120.0 f0_b=160.0 f0_diff=40.0 formant_f1_a=NaN "
                                                                 "formant_f1_b=NaN f0_veto=true"),
                      std::string::npos);
        }
    }
}

TEST_F(TextContinuityFix, WithoutEmbeddingsOnlyAnUnfinishedSentenceMovesARow) {
    // With no vectors there is no cosine to allow or veto a merge, so the approval alone must not
    // join clusters. The unfinished sentence still moves its own row, while the complete one is
    // rejected as acoustically unavailable.
    for (const bool unfinished : {true, false}) {
        SCOPED_TRACE(unfinished);
        log.clear();
        Lists l;
        l.add(2, unfinished ? kOpen : kDone).add(4, unfinished ? kMay : kNext);
        const auto out = answered(l, same_person({1}));
        EXPECT_EQ(out.labels, unfinished ? (ClusterLabels{2, 2}) : l.labels);
        EXPECT_EQ(fix_lines(unfinished ? "SAME_PERSON local_fragment_repair reason=protected_unfinished_continuation "
                                       : "SAME_PERSON rejected reason=acoustic_unavailable ")
                      .size(),
                  1u);
    }
}

TEST_F(TextContinuityFix, AgreeingVoiceFamiliesAndViewsRepairAFragmentOfDistantClusters) {
    // The spectral values are left out, so that family is not compared. Every other family is set,
    // and identical on all rows, so each one votes for the same voice.
    const VoiceFamilyStats voice{.f0_mean = 120.0f,
                                 .formant_f1 = 500.0f,
                                 .formant_f2 = 1500.0f,
                                 .formant_f3 = 2500.0f,
                                 .jitter_pct = 1.0f,
                                 .shimmer_pct = 3.0f,
                                 .hnr_db = 12.0f,
                                 .rms_mean = 0.1f,
                                 .voiced_fraction = 0.6f};
    Lists l;
    // The two rows at the boundary have the same vector, while the vectors of cluster 1 cancel out
    // to a zero mean. The clusters therefore look unrelated although the adjacent rows agree
    // fully. kDone is a complete sentence, so the repair has to come from the voices and not from
    // the text.
    l.add(0, kDone, std::vector<float>{0.0f, 1.0f})
        .add(0, kDone, std::vector<float>{1.0f, 0.0f})
        .add(1, kNext, std::vector<float>{1.0f, 0.0f})
        .add(1, kNext, std::vector<float>{-1.0f, 0.0f});
    l.stats.assign(4, voice);
    const auto out = answered(l, same_person({1}));
    // Only the row at the boundary changes cluster. The last row keeps label 1, which a merge of
    // the clusters would have changed.
    EXPECT_EQ(out.labels, (ClusterLabels{0, 0, 0, 1}));
    const auto repaired = fix_lines("SAME_PERSON local_fragment_repair reason=multisignal_same_voice_continuation ");
    ASSERT_EQ(repaired.size(), 1u);
    EXPECT_NE(repaired[0].find("voice_votes=6/6"), std::string::npos) << repaired[0];
    EXPECT_NE(repaired[0].find("direct_authorized=true"), std::string::npos) << repaired[0];
}

TEST_F(TextContinuityFix, TokenRowsGiveTheClusterVoicesWhenNoRowWasMeasured) {
    Lists l;
    l.add(0, kDone, std::vector<float>{1.0f, 0.0f}).add(1, kNext, at_angle(0.9));
    {
        const auto out = answered(l, same_person({1}));
        EXPECT_EQ(out.merges, 1u) << "no voice statistics: the cosine alone decides";
        EXPECT_TRUE(log.contains("[llm-tc-fix] no multimodal token rows for sess-tc- \u2014 f0/formant VETO "
                                 "inactive (cosine veto still active)"));
    }
    log.clear();
    // Tokens are assigned to rows by the midpoint of their times. Row 10 spans 1.0 to 2.5 and gets
    // the midpoints 1.3 and 1.7, a mean f0 of 120; row 11 spans 2.7 to 4.2 and gets 3.0, so 170.
    // The difference of 50 now vetoes the merge that the same lists got before.
    add_token(10, 1.2, 1.4, 110.0f);
    add_token(10, 1.6, 1.8, 130.0f);
    add_token(11, 2.9, 3.1, 170.0f);
    // This token names segment 11 but its midpoint of 9.1 lies outside both rows. If the sequence
    // number were used for the assignment, the mean for cluster 1 would be 335 and not 170.
    add_token(11, 9.0, 9.2, 500.0f);   // inside no row
    const auto out = answered(l, same_person({1}));
    EXPECT_EQ(out.labels, l.labels);
    EXPECT_TRUE(fix_lines("no multimodal token rows").empty());
    const auto rejected = fix_lines("SAME_PERSON rejected reason=acoustic_veto ");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_NE(rejected[0].find("f0_a=120.0 f0_b=170.0 f0_diff=50.0"), std::string::npos) << rejected[0];
}

// ---- voice families and cluster statistics -------------------------------------------------

struct FamilyCase {
    const char* name;
    VoiceFamilyStats a, b;
    // total counts the families measured on both sides and votes those of them that agree, so a
    // family missing on one side is no vote against.
    std::size_t votes, total;
    bool f0_veto, formant_veto;
    // Kept apart from the veto because the two can differ: F1 alone may veto while the formants as
    // a family were never compared.
    FormantVerdict formant;
    const char* detail;
};

class VoiceFamilies : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(VoiceFamilies, JudgeEachFamilyAtItsLimit) {
    const auto& c = GetParam();
    const auto got = voice_family_agreement(c.a, c.b);
    EXPECT_EQ(got.votes, c.votes);
    EXPECT_EQ(got.total, c.total);
    EXPECT_EQ(got.f0_veto, c.f0_veto);
    EXPECT_EQ(got.formant_veto, c.formant_veto);
    EXPECT_EQ(got.formant, c.formant);
    EXPECT_EQ(got.detail, c.detail);
}

// Limits belong to "same": f0 30 Hz apart agrees, 30.5 disagrees and vetoes. Formants agree up to
// 80, 160 and 240 Hz; F3 at 241 only loses the vote, whereas F1 at 81 vetoes even without F2 and
// F3. Jitter, shimmer, rms and spectral values are compared by the logarithm of their ratio, so
// 0.1 against 0.2 gives ln 2 = 0.693, and a jitter of zero leaves the phonation family out. Voiced
// fractions are compared by plain difference.
INSTANTIATE_TEST_SUITE_P(
    Agreement, VoiceFamilies,
    ::testing::Values(
        FamilyCase{"f0_at_30", {.f0_mean = 100}, {.f0_mean = 130}, 1, 1, false, false, FormantVerdict::NotCompared,
                   "f0_hz=30.000/same"},
        FamilyCase{"f0_above_30_vetoes", {.f0_mean = 100}, {.f0_mean = 130.5f}, 0, 1, true, false,
                   FormantVerdict::NotCompared, "f0_hz=30.500/diff"},
        FamilyCase{"formants_at_limits",
                   {.formant_f1 = 500, .formant_f2 = 1500, .formant_f3 = 2500},
                   {.formant_f1 = 580, .formant_f2 = 1660, .formant_f3 = 2740},
                   1, 1, false, false, FormantVerdict::Same, "formants=80.0/160.0/240.0/same"},
        FamilyCase{"f3_over",
                   {.formant_f1 = 500, .formant_f2 = 1500, .formant_f3 = 2500},
                   {.formant_f1 = 500, .formant_f2 = 1500, .formant_f3 = 2741},
                   0, 1, false, false, FormantVerdict::Different, "formants=0.0/0.0/241.0/diff"},
        FamilyCase{"f1_alone_vetoes_without_comparing", {.formant_f1 = 500}, {.formant_f1 = 581, .formant_f2 = 1500},
                   0, 0, false, true, FormantVerdict::NotCompared, ""},
        FamilyCase{"phonation_same",
                   {.jitter_pct = 1.0f, .shimmer_pct = 1.0f, .hnr_db = 10},
                   {.jitter_pct = 1.6f, .shimmer_pct = 1.45f, .hnr_db = 14},
                   1, 1, false, false, FormantVerdict::NotCompared, "phonation=0.47/0.37/4.0/same"},
        FamilyCase{"phonation_jitter_over",
                   {.jitter_pct = 1.0f, .shimmer_pct = 1.0f, .hnr_db = 10},
                   {.jitter_pct = 1.7f, .shimmer_pct = 1.0f, .hnr_db = 10},
                   0, 1, false, false, FormantVerdict::NotCompared, "phonation=0.53/0.00/0.0/diff"},
        FamilyCase{"phonation_needs_positive_jitter",
                   {.jitter_pct = 0.0f, .shimmer_pct = 1.0f, .hnr_db = 10},
                   {.jitter_pct = 1.0f, .shimmer_pct = 1.0f, .hnr_db = 10},
                   0, 0, false, false, FormantVerdict::NotCompared, ""},
        FamilyCase{"rms_and_voiced",
                   {.rms_mean = 0.1f, .voiced_fraction = 0.5f},
                   {.rms_mean = 0.19f, .voiced_fraction = 0.76f},
                   1, 2, false, false, FormantVerdict::NotCompared, "rms_log=0.642/same;voiced_frac=0.260/diff"},
        FamilyCase{"rms_over_voiced_at_limit",
                   {.rms_mean = 0.1f, .voiced_fraction = 0.5f},
                   {.rms_mean = 0.2f, .voiced_fraction = 0.75f},
                   1, 2, false, false, FormantVerdict::NotCompared, "rms_log=0.693/diff;voiced_frac=0.250/same"},
        FamilyCase{"spectral",
                   {.spectral_centroid = 1000, .spectral_rolloff = 3000},
                   {.spectral_centroid = 1450, .spectral_rolloff = 4650},
                   0, 1, false, false, FormantVerdict::NotCompared, "spectral=0.37/0.44/diff"},
        FamilyCase{"nothing_shared", {.f0_mean = 100}, {.rms_mean = 0.1f}, 0, 0, false, false,
                   FormantVerdict::NotCompared, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClusterVoiceStats, RowStatisticsAverageOnlyPositiveFiniteValuesOfTheRootsRows) {
    // Labels 0 and 2 are one cluster (2 under 0); label 1 is another.
    const std::vector<std::size_t> parents{0, 1, 0};
    const ClusterLabels labels{0, 1, 2, std::nullopt};
    // The zero rms must be left out of the mean, not averaged in: the result is 0.2 and not 0.1.
    // The negative hnr is dropped as well, leaving that field unset in the expected value.
    const std::vector<VoiceFamilyStats> stats{{.f0_mean = 100, .rms_mean = 0.0f},
                                              {.f0_mean = 300},
                                              {.f0_mean = 140, .hnr_db = -3.0f, .rms_mean = 0.2f},
                                              {.f0_mean = 999}};
    // Rows 0 and 2 share root 0, so f0 is (100 + 140) / 2 = 120. The 300 belongs to another
    // cluster and the 999 to a row with no label.
    const auto got = cluster_voice_stats_from_segments(0, labels, parents, stats);
    EXPECT_EQ(got, (VoiceFamilyStats{.f0_mean = 120.0f, .rms_mean = 0.2f}));
    // An empty statistics list is accepted although there are four labels; it yields unset
    // statistics and no access past its end.
    EXPECT_EQ(cluster_voice_stats_from_segments(1, labels, parents, {}), VoiceFamilyStats{});
}

// The index by midpoint finds exactly the tokens a scan of every token row would, and sums them
// in the same order, so the statistics are identical to the last bit.
TEST(ClusterVoiceStats, TokenIndexGivesTheStatisticsOfAFullScan) {
    // The fixed seed makes a failure repeatable. The distributions may give other values with
    // another standard library, so the test compares against its own scan and not against stored
    // numbers.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> when(0.0, 300.0), len(0.05, 0.6), f0(80.0, 260.0), rms(0.01, 0.3);
    std::vector<db::MultimodalTokenRow> tokens(3000);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto& t = tokens[i];
        // The sequence number has nothing to do with the random start time, so an index that
        // relied on it, or on the tokens arriving in time order, would fail here.
        t.segment_seq = static_cast<std::int32_t>(i / 7);
        t.t_start = when(rng);
        t.t_end = t.t_start + len(rng);
        t.f0_mean = f0(rng);
        // Every third token has no rms, so its mean has a smaller divisor than the f0 mean;
        // sharing one count between the fields would show up.
        if (i % 3) t.rms_mean = rms(rng);
        if (i % 5 == 0) t.formant_f1 = -1.0;   // never counted
    }
    std::vector<SegmentRow> rows;
    ClusterLabels labels;
    for (double t = 0.0; t < 300.0; t += 3.1) {
        // Rows start 3.1 s apart and last 2.5, 2.9, 3.3 or 3.7 s in turn. The longer ones reach
        // into the next row, where a token counts once for each row, and the shorter ones leave
        // gaps whose tokens count for none.
        rows.push_back({.start = t, .end = t + 2.5 + (rows.size() % 4) * 0.4});   // some overlap the next
        labels.push_back(rows.size() % 3);
    }
    // Label 1 hangs under 0, so root 0 gathers two of every three rows and root 2 the rest.
    const std::vector<std::size_t> parents{0, 0, 2};
    const TokenMidpointIndex index(tokens);
    for (std::size_t root : {0u, 2u}) {
        double sums[2] = {};
        std::size_t counts[2] = {};
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (cluster_root(parents, *labels[r]) != root) continue;
            // Sums run row by row and, within a row, in the order of the token list.
            // Floating-point addition depends on order, so an index that handed the tokens over
            // sorted by midpoint could miss the exact comparison below.
            for (const auto& t : tokens) {
                const double mid = (t.t_start + t.t_end) / 2.0;
                // Both ends of a row are inclusive, so a midpoint exactly on the start or the end
                // belongs to it.
                if (mid < rows[r].start || mid > rows[r].end) continue;
                sums[0] += *t.f0_mean;
                ++counts[0];
                if (t.rms_mean) {
                    sums[1] += *t.rms_mean;
                    ++counts[1];
                }
            }
        }
        const auto got = cluster_voice_stats_from_token_rows(root, labels, parents, rows, index);
        // Stops the test if no token fell into the cluster's rows; the mean below would otherwise
        // be zero divided by zero.
        ASSERT_GT(counts[0], 0u);
        // The sum is divided in double and narrowed to float once at the end. The comparison is
        // exact, so the tested code has to round at the same point.
        EXPECT_EQ(got.f0_mean, static_cast<float>(sums[0] / static_cast<double>(counts[0])));
        EXPECT_EQ(got.rms_mean, static_cast<float>(sums[1] / static_cast<double>(counts[1])));
        // Every fifth token has an F1 of -1, which is present but not positive. With nothing left
        // to average, the field has to stay unset and not become -1 or 0.
        EXPECT_FALSE(got.formant_f1);
    }
}

}  // namespace text_continuity_fix_test
}  // namespace qv::repass

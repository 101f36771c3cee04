// The three cross-row suffix passes on a real SQLite file: which tails move or are cut, what is
// written, failed reads, and that a failed reply move leaves both rows whole.
#include "diarization/spans/atomizer/speaker_span_atomizer_suffix.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "diarization/spans/atomizer/speaker_span_atomizer_completion.h"
#include "diarization/spans/span_rows.h"
#include "diarization/spans/span_tokens.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace {

using namespace speaker_span_atomizer;
using span_test::Rows;
using span_test::TokenTiming;
using Tokens = std::vector<TokenTiming>;
using span_test::words;

// The end of the last of `n` words laid out by words().
double end_of(double start, std::size_t n) { return start + 0.25 * static_cast<double>(n - 1) + 0.22; }

struct SuffixTest : ::testing::Test {
    test::TempDir dir{"span-suffix"};
    db::Database db = test::open_db(dir.path());
    Rows rows{db, "s"};
    void SetUp() override { ASSERT_TRUE(db::create_session(db, "s", "Meeting")); }

    int sessions = 0;

    // Adds the pair to a session of its own, runs the pass, and gives the two texts after it
    // (or "unchanged").
    std::string after(const std::function<std::size_t(db::Database&, std::string_view)>& pass, const Tokens& current,
                      const Tokens& next) {
        const std::string sid = fmt::format("case{}", ++sessions);
        EXPECT_TRUE(db::create_session(db, sid, "Meeting"));
        Rows r{db, sid};
        const auto c = r.add(current), n = r.add(next);
        const std::string before = r.state(c) + r.state(n);
        test::LogCapture log(true);
        const std::size_t count = pass(db, sid);
        if (count == 0) return r.state(c) + r.state(n) == before ? "unchanged" : "changed without a count";
        return r.text(c) + " | " + r.text(n);
    }
};

// ---- Terminal suffix ----

TEST_F(SuffixTest, UnfinishedTailMovesToTheNextRow) {
    const auto current = rows.add(words({" The", " deadline", " is", " Friday", ".", " Can", " we"}, 1.0));
    const auto next = rows.add(words({" move", " it", " to", " Monday", "?"}, end_of(1.0, 7) + 0.2), 2);
    test::LogCapture log(true);
    EXPECT_EQ(repair_terminal_suffix_prefix_fragments(db, "s"), 1u);
    EXPECT_EQ(rows.text(current), "The deadline is Friday.");
    EXPECT_EQ(rows.text(next), "Can we move it to Monday?");
    for (auto id : {current, next}) {
        const auto row = rows.row(id);
        EXPECT_EQ(row.span_status, "disputed");
        EXPECT_EQ(row.span_boundary_source, "TokenPunctuation");
        EXPECT_FLOAT_EQ(row.span_confidence.value_or(0), 0.56f);
    }
    EXPECT_NE(rows.words(next).find(" Can@2.25@span_atomizer_terminal_suffix"), std::string::npos) << rows.words(next);
}

TEST_F(SuffixTest, TerminalSuffixCases) {
    struct Case {
        std::string_view name;
        Tokens current, next;
        std::string_view result;
    };
    const double a = 1.0;
    const Case cases[] = {
        // A row that ends a sentence is left alone, whatever follows.
        {"ends a sentence", words({" The", " deadline", " is", " Friday", ".", " We", " agreed", "."}, a),
         words({" and", " then", " we", " ship", "."}, end_of(a, 8) + 0.2), "unchanged"},
        // The next row already says the tail: the earlier sentence end is tried instead.
        {"repeated tail", words({" We", " agreed", ".", " So", " now", ".", " We", " can"}, a),
         words({" we", " can", " do", " it", " then", "."}, end_of(a, 8) + 0.2),
         "We agreed. | So now. We can we can do it then."},
        // Without a continuation start a one-word tail moves only when it opens a question.
        {"one-word question", words({" We", " are", " done", ".", " What"}, a),
         words({" Is", " it", " ready", "?"}, end_of(a, 5) + 0.2), "We are done. | What Is it ready?"},
        {"one-word statement", words({" We", " are", " done", ".", " Then"}, a),
         words({" The", " plan", " is", " set", "."}, end_of(a, 5) + 0.2), "unchanged"},
        // A comma lead: a short clause before a lone "I" that goes on in lower case.
        {"comma lead", words({" We", " are", " done", ".", " So", " anyway", ","}, a),
         words({" I", " think", " we", " should", " stop", "."}, end_of(a, 7) + 0.2),
         "We are done. | So anyway, I think we should stop."},
        {"comma before a word", words({" We", " are", " done", ".", " So", " anyway", ","}, a),
         words({" We", " think", " we", " should", " stop", "."}, end_of(a, 7) + 0.2), "unchanged"},
        // Too far from the next row.
        {"late next row", words({" The", " deadline", " is", " Friday", ".", " Can", " we"}, a),
         words({" move", " it", "?"}, end_of(a, 7) + 1.8), "unchanged"},
        // A tail of 7 words without a continuation start is too long.
        {"long tail", words({" Done", " now", ".", " Can", " we", " all", " agree", " on", " the", " plan"}, a),
         words({" For", " next", " week", "?"}, end_of(a, 10) + 0.2), "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after(repair_terminal_suffix_prefix_fragments, c.current, c.next), c.result);
    }
}

// ---- Trailing question reply ----

TEST_F(SuffixTest, ReplyAfterAQuestionMovesWithItsPeriod) {
    const auto current = rows.add(words({" Are", " you", " ready", "?", " Yes", "."}, 1.0), 1);
    const auto next = rows.add(words({" Let's", " begin", " the", " review", "."}, end_of(1.0, 6) + 0.3), 2);
    test::LogCapture log(true);
    // The terminal suffix pass leaves a row that ends a sentence alone.
    EXPECT_EQ(repair_terminal_suffix_prefix_fragments(db, "s"), 0u);
    EXPECT_EQ(repair_trailing_question_reply_fragments(db, "s"), 1u);
    EXPECT_EQ(rows.words(current),
              "Are you ready?|1.0|1.97| Are@1.0@span_atomizer_cross_row_splice,"
              " you@1.25@span_atomizer_cross_row_splice, ready@1.5@span_atomizer_cross_row_splice,"
              "?@1.75@span_atomizer_cross_row_splice");
    EXPECT_EQ(rows.text(next), "Yes. Let's begin the review.");
    EXPECT_EQ(rows.row(next).start_time_seconds, 2.0);
    const std::string evidence = fmt::format(
        "{{\"from_segment_id\":{},\"moved_words\":1,\"source\":\"span_atomizer_cross_row_splice\","
        "\"split_token_index\":4,\"to_segment_id\":{}}}",
        current, next);
    for (auto id : {current, next}) {
        const auto row = rows.row(id);
        EXPECT_EQ(row.span_status, "disputed");
        EXPECT_EQ(row.span_boundary_source, "TurnCue");
        EXPECT_FLOAT_EQ(row.span_confidence.value_or(0), 0.58f);
        EXPECT_EQ(row.span_evidence_json, evidence);
        EXPECT_EQ(row.speaker_identity_status, "pending");   // a disputed span keeps no identity
    }
    EXPECT_EQ(log.lines_starting("[span-atomize] trailing"),
              std::vector<std::string>{fmt::format(
                  "[span-atomize] trailing question-reply splice current_id={} next_id={} moved=\"Yes.\"", current,
                  next)});
}

TEST_F(SuffixTest, TrailingReplyCases) {
    struct Case {
        std::string_view name;
        Tokens current, next;
        std::string_view result;
    };
    const double a = 1.0;
    const Case cases[] = {
        {"two-word reply", words({" Is", " that", " fine", "?", " Sure", " thing"}, a),
         words({" Then", " we", " go", "."}, end_of(a, 6) + 0.3), "Is that fine? | Sure thing Then we go."},
        {"three-word reply", words({" Is", " that", " fine", "?", " Yes", " it", " is"}, a),
         words({" Then", " we", " go", "."}, end_of(a, 7) + 0.3), "unchanged"},
        {"next row 2.5 s later", words({" Is", " that", " fine", "?", " Yes", "."}, a),
         words({" Then", " we", " go", "."}, end_of(a, 6) + 2.5), "unchanged"},
        {"?) is no question end", words({" Is", " that", " fine", "?)", " Yes", "."}, a),
         words({" Then", " we", " go", "."}, end_of(a, 6) + 0.3), "unchanged"},
        {"one word before the question", words({" Really", "?", " Yes", "."}, a),
         words({" Then", " we", " go", "."}, end_of(a, 4) + 0.3), "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(after(repair_trailing_question_reply_fragments, c.current, c.next), c.result);
    }
}

TEST(TrailingReplyFaults, NeverLosesTheReply) {
    test::TempDir root{"span-reply-faults"};
    auto edit = [](db::Database& database, std::int64_t, std::int64_t) {
        return repair_trailing_question_reply_fragments(database, "s") == 1;
    };
    const span_test::FaultPair pair{.current = words({" Are", " you", " ready", "?", " Yes", "."}, 1.0),
                                    .next = words({" Let's", " begin", "."}, 2.7)};
    EXPECT_GE(span_test::fail_each_write(root.path(), pair, edit, "[span-atomize] trailing splice failed"), 5);
}

// ---- Duplicate suffix ----

TEST_F(SuffixTest, DuplicateTailIsCutOnlyBetweenTwoRows) {
    const Tokens current = words({" We", " shipped", " it", ".", " The", " next", " step"}, 1.0);
    const Tokens next = words({" The", " next", " step", " is", " testing", "."}, end_of(1.0, 7) + 0.1);
    const auto alone = rows.add(current);
    rows.add(next, 0, "microphone");   // the user's lane is not part of the walk
    test::LogCapture log(true);
    EXPECT_EQ(repair_duplicate_current_suffix_fragments(db, "s"), 0u);
    EXPECT_EQ(rows.text(alone), "We shipped it. The next step");

    const auto repeated = rows.add(next, 2);
    EXPECT_EQ(repair_duplicate_current_suffix_fragments(db, "s"), 1u);
    EXPECT_EQ(rows.text(alone), "We shipped it.");
    EXPECT_EQ(rows.text(repeated), "The next step is testing.");
}

// ---- Bad input, shared by the suffix passes and the leading-completion repair ----

struct PassCase {
    std::string_view name;
    std::size_t (*pass)(db::Database&, std::string_view);
    std::string_view skipped;
};
const PassCase kPasses[] = {
    {"terminal", repair_terminal_suffix_prefix_fragments,
     "[span-atomize] terminal suffix repair skipped; segment fetch failed: disk I/O error"},
    {"trailing", repair_trailing_question_reply_fragments,
     "[span-atomize] trailing question-reply splice skipped; segment fetch failed: disk I/O error"},
    {"duplicate", repair_duplicate_current_suffix_fragments,
     "[span-atomize] duplicate suffix repair skipped; segment fetch failed: disk I/O error"},
    {"leading", repair_leading_completion_fragments,
     "[span-atomize] leading-completion repair skipped; segment fetch failed: disk I/O error"},
};

TEST_F(SuffixTest, FailedRowFetchIsLoggedAndCountsNothing) {
    rows.add(words({" Are", " you", " ready", "?", " Yes", "."}, 1.0));
    rows.add(words({" Let's", " begin", "."}, 2.3));
    for (const auto& p : kPasses) {
        SCOPED_TRACE(p.name);
        test::LogCapture log(true);
        db.inject_fault({.sql_contains = "FROM segments"});
        EXPECT_EQ(p.pass(db, "s"), 0u);
        EXPECT_TRUE(log.contains(p.skipped));
        db.clear_fault();
    }
}

// Rows without tokens or with nothing to align are passed over.
TEST_F(SuffixTest, UnusableRowsAreSkipped) {
    const Tokens marks = {span_test::tok(" ...", 1.0, 1.2), span_test::tok(" --", 1.2, 1.4),
                          span_test::tok(" ...", 1.4, 1.6)};
    for (const auto& p : kPasses) {
        SCOPED_TRACE(p.name);
        EXPECT_EQ(after(p.pass, marks, words({" move", " it", "?"}, 1.8)), "unchanged");
    }

    // With its tokens the terminal suffix pass would move "Can we"; without them (and no feature
    // rows to recover them from) the row is passed over.
    const Tokens said = words({" We", " are", " done", ".", " Can", " we"}, 10.0);
    const auto bare = rows.add(said);
    const auto next = rows.add(words({" move", " it", " to", " Monday", "?"}, 11.7));
    ASSERT_TRUE(db.execute(fmt::format("DELETE FROM segment_tokens WHERE segment_id = {}", bare)));
    const std::string before = rows.state(bare) + rows.state(next);
    test::LogCapture log(true);
    for (const auto& p : kPasses) EXPECT_EQ(p.pass(db, "s"), 0u) << p.name;
    EXPECT_EQ(rows.state(bare) + rows.state(next), before);

    // Feature rows that spell the row's text give its tokens back.
    rows.heard(said, 1);
    EXPECT_EQ(repair_terminal_suffix_prefix_fragments(db, "s"), 1u);
    EXPECT_EQ(rows.text(bare), "We are done.");
    EXPECT_EQ(rows.text(next), "Can we move it to Monday?");
}

}  // namespace
}  // namespace qv::diarization

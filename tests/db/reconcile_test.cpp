/*
 * Runs the work done when a session stops and checks its traces in topics, transcript rows, notes
 * and log lines. reconcile_session_at_stop closes open topics, tags rows with the topic covering
 * them, gives notes without a topic a home, seals notes of the final topic and reports what is
 * still uncovered. Later steps build on earlier ones: an open topic needs an end before its rows
 * are tagged, and notes find their topic through a row. A second run must change nothing and reach
 * the same verdict. Starting states are planted by SQL and results read back as short strings.
 */
#include "db/reconcile.h"

#include <gtest/gtest.h>

#include <map>

#include "db/notes.h"
#include "meeting_fixture.h"
#include "support/log_capture.h"

namespace qv::db {
namespace {

constexpr const char* kSession = "scenario-session";   // "scenario" in log lines

struct TopicSpec {
    const char* id;
    std::optional<int> start_seq;
    double start_time;
    std::optional<int> end_seq = std::nullopt;   // closed when set
    // Has no effect unless end_seq is set; topic() otherwise stores NULL as the end time.
    double end_time = 0.0;
};

struct ReconcileTest : ::testing::Test, test::MeetingDb {
    test::LogCapture log{/*quiet=*/true};

    void SetUp() override { session(kSession); }
    void topic(const TopicSpec& t, const char* session_id = kSession) {
        exec("INSERT INTO meeting_topics (id, session_id, topic_name, start_time, start_segment_seq, end_time, "
             "end_segment_seq) VALUES (?1, ?2, ?1, ?3, ?4, ?5, ?6)",
             {t.id, session_id, t.start_time, t.start_seq, t.end_seq ? std::optional<double>(t.end_time) : std::nullopt,
              t.end_seq});
    }
    // "<end seq>@<end time>" of each topic, "open" while open.
    std::map<std::string, std::string> ends() {
        std::map<std::string, std::string> out;
        // In SQL, || with a NULL operand gives NULL, so COALESCE yields 'open' when either half of
        // the end is missing.
        for (const auto& row : test::texts(db, "SELECT id || '=' || COALESCE(end_segment_seq || '@' || end_time, 'open') "
                                               "FROM meeting_topics")) {
            auto eq = row.find('=');
            out[row.substr(0, eq)] = row.substr(eq + 1);
        }
        return out;
    }
    // The topic of each transcript row as runs: "A:1-25 B:26-60", "-" for none.
    std::string tags(const char* session_id = kSession) {
        auto rows = db.query("SELECT sequence_number, COALESCE(topic_id, '-') FROM segments WHERE session_id = ?1 "
                             "ORDER BY sequence_number",
                             {session_id}, [](const Statement& r) { return std::pair{r.int64(0), r.text(1)}; });
        std::string out;
        std::string current;
        std::int64_t first = 0, last = 0;
        // Writes out the run collected so far. An empty current means no row has been seen, so a
        // session without rows yields an empty string.
        auto flush = [&] {
            if (!current.empty()) out += (out.empty() ? "" : " ") + current + ":" + std::to_string(first) + "-" +
                                         std::to_string(last);
        };
        for (const auto& [seq, topic] : rows.value()) {
            // A run also breaks where sequence numbers skip: rows 1, 2 and 5 of topic A would give
            // "A:1-2 A:5-5".
            if (topic != current || seq != last + 1) {
                flush();
                current = topic;
                first = seq;
            }
            last = seq;
        }
        // The loop writes a run when the next one begins, so the last run is still waiting here.
        flush();
        return out;
    }
    std::string note_home(const char* id) {
        return text(std::string("SELECT COALESCE(topic_id, 'NULL') || '/' || status FROM meeting_notes WHERE id = '") +
                    id + "'");
    }
    void linked_note(const char* id, std::optional<int> seq, std::optional<double> ts, const char* tags = "[]",
                     const char* status = "active") {
        exec("INSERT INTO meeting_notes (id, session_id, text, linked_segment_seq, timestamp_seconds, tags, status) "
             "VALUES (?1, ?2, 'x', ?3, ?4, ?5, ?6)",
             {id, kSession, seq, ts, tags, status});
    }
    std::vector<std::string> coverage_lines() { return log.lines_starting("[topic-coverage]"); }
};

// One starting state and what a run must make of it. Without a value in rows there is no
// transcript. The test relies on the order in lines: the verdict first, the counts of work done
// second.
struct Scenario {
    const char* name;
    std::optional<std::pair<int, int>> rows;
    std::vector<TopicSpec> topics;
    int last_seq;
    double end_time;
    std::map<std::string, std::string> ends;
    const char* tags;
    std::vector<std::string> lines;
};

TEST_F(ReconcileTest, ClosesTagsAndReportsCoverage) {
    // A row inside two topics goes to the one starting earlier. A topic that starts at the first
    // row, or has no start sequence, closes where the next one starts: with starts 1 and 25, A
    // gets rows 1-25 and B begins at 26. With rows from 1 and a start of 5, A runs on to 60 and
    // leaves B no rows. Without a start sequence, A is closed at 12 but covers no row, so 3 to 11
    // remain a gap.
    const Scenario scenarios[] = {
        {"one open topic from the first row",
         std::pair{1, 40},
         {{"A", 1, 2.0}},
         40,
         82.0,
         {{"A", "40@82.0"}},
         "A:1-40",
         {"[topic-coverage] ok session=scenario topics=1 seq[1..40] active_notes=0",
          "[topic-coverage] reconcile session=scenario closed=1 final_sealed=0 segs_tagged=40 notes_homed=0"}},
        {"a leading topic ends where the next starts",
         std::pair{1, 60},
         {{"A", 1, 2.0}, {"B", 25, 50.0}},
         60,
         122.0,
         {{"A", "25@122.0"}, {"B", "60@122.0"}},
         "A:1-25 B:26-60",
         {"[topic-coverage] ok session=scenario topics=2 seq[1..60] active_notes=0",
          "[topic-coverage] reconcile session=scenario closed=2 final_sealed=0 segs_tagged=60 notes_homed=0"}},
        {"a first topic after the first row leaves a gap",
         std::pair{1, 60},
         {{"A", 5, 10.0}, {"B", 25, 50.0}},
         60,
         122.0,
         {{"A", "60@122.0"}, {"B", "60@122.0"}},
         "-:1-4 A:5-60",
         {"[topic-coverage] FAIL session=scenario open_topics=0 gaps=[(1, 4)] orphaned_notes=0/0 seq[1..60] topics=2",
          "[topic-coverage] reconcile session=scenario closed=2 final_sealed=0 segs_tagged=56 notes_homed=0"}},
        {"a leading topic without a start sequence starts at the first row",
         std::pair{3, 20},
         {{"A", std::nullopt, 0.0}, {"B", 12, 24.0}},
         20,
         42.0,
         {{"A", "12@42.0"}, {"B", "20@42.0"}},
         "-:3-11 B:12-20",
         {"[topic-coverage] FAIL session=scenario open_topics=0 gaps=[(3, 11)] orphaned_notes=0/0 seq[3..20] topics=2",
          "[topic-coverage] reconcile session=scenario closed=2 final_sealed=0 segs_tagged=9 notes_homed=0"}},
        {"no rows and no topics",
         std::nullopt,
         {},
         0,
         0.0,
         {},
         "",
         {"[topic-coverage] ok session=scenario topics=0 seq[0..0] active_notes=0",
          "[topic-coverage] reconcile session=scenario closed=0 final_sealed=0 segs_tagged=0 notes_homed=0"}},
        {"a closed topic in the middle",
         std::pair{1, 30},
         {{"A", 10, 20.0, 20, 40.0}},
         30,
         62.0,
         {{"A", "20@40.0"}},
         "-:1-9 A:10-20 -:21-30",
         {"[topic-coverage] FAIL session=scenario open_topics=0 gaps=[(1, 9), (21, 30)] orphaned_notes=0/0 seq[1..30] "
          "topics=1",
          "[topic-coverage] reconcile session=scenario closed=0 final_sealed=0 segs_tagged=11 notes_homed=0"}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        // The scenarios share one database and reuse topic ids and row numbers, so both tables are
        // emptied first.
        exec("DELETE FROM segments");
        exec("DELETE FROM meeting_topics");
        if (s.rows) rows(kSession, s.rows->first, s.rows->second);
        for (const auto& t : s.topics) topic(t);
        log.clear();
        auto report = reconcile_session_at_stop(db, kSession, s.last_seq, s.end_time);
        ASSERT_TRUE(report) << report.error().message();
        // A topic closed at the next start still gets the end time of the session: A may end at
        // row 25, yet at 122.0 like B.
        EXPECT_EQ(ends(), s.ends);
        EXPECT_EQ(tags(), s.tags);
        EXPECT_EQ(coverage_lines(), s.lines);
        EXPECT_EQ(report->clean(), s.lines[0].find(" ok ") != std::string::npos);
        EXPECT_EQ(report->session_id, kSession);

        // Nothing is left to do the second time, and the verdict is the same.
        log.clear();
        auto again = reconcile_session_at_stop(db, kSession, s.last_seq, s.end_time);
        ASSERT_TRUE(again) << again.error().message();
        // The reports are equal although the second run closes and tags nothing: they describe the
        // state reached, while the work done appears in the second log line.
        EXPECT_EQ(*again, *report);
        EXPECT_EQ(coverage_lines(),
                  (std::vector<std::string>{s.lines[0], "[topic-coverage] reconcile session=scenario closed=0 "
                                                        "final_sealed=0 segs_tagged=0 notes_homed=0"}));
    }
}

// B is the final topic and covers rows 26 to 61. A note takes the topic of its row; one with no
// usable row or time goes to __unscoped__, which does not count as orphaned. Sealing is limited to
// B and passes over the note tagged action-item, so linked-30 and point-40 are the two sealed.
TEST_F(ReconcileTest, HomesNotesThroughTheirRowAndSealsTheFinalTopic) {
    rows(kSession, 1, 60);
    // A row whose start time is unknown is never the nearest to a timestamp.
    exec("INSERT INTO segments (session_id, sequence_number, text) VALUES (?1, 61, 'words')", {kSession});
    topic({"A", 1, 2.0});
    topic({"B", 25, 50.0});
    linked_note("linked-30", 30, std::nullopt);
    linked_note("nothing", std::nullopt, std::nullopt);
    linked_note("time-only", std::nullopt, 10.9);   // nearest start: row 5 (10.0 s)
    linked_note("outside", 200, std::nullopt);
    linked_note("action", 50, std::nullopt, R"(["ai","action-item"])");
    linked_note("point-40", 40, std::nullopt, R"(["ai","key-point"])");
    linked_note("point-10", 10, std::nullopt, R"(["ai","key-point"])");
    linked_note("dismissed", 40, std::nullopt, "[]", "dismissed");

    auto report = reconcile_session_at_stop(db, kSession, 61, 130.0);
    ASSERT_TRUE(report) << report.error().message();
    const std::map<std::string, std::string> want = {
        {"linked-30", "B/sealed"},        {"nothing", "__unscoped__/active"}, {"time-only", "A/active"},
        {"outside", "__unscoped__/active"}, {"action", "B/active"},          {"point-40", "B/sealed"},
        {"point-10", "A/active"},         {"dismissed", "NULL/dismissed"},
    };
    for (const auto& [id, home] : want) EXPECT_EQ(note_home(id.c_str()), home) << id;
    // Row 61 has no start time but is tagged all the same, since topics claim rows by sequence
    // number.
    EXPECT_EQ(tags(), "A:1-25 B:26-61");
    // Eight notes go in. The dismissed one is passed over, so 7 are homed; two of those are
    // sealed, which leaves 5 active.
    EXPECT_EQ(coverage_lines(),
              (std::vector<std::string>{
                  "[topic-coverage] ok session=scenario topics=2 seq[1..61] active_notes=5",
                  "[topic-coverage] reconcile session=scenario closed=2 final_sealed=2 segs_tagged=61 notes_homed=7"}));
    EXPECT_EQ(*report, (CoverageReport{.session_id = kSession, .topics = 2, .open_topics = 0, .gaps = {},
                                       .min_seq = 1, .max_seq = 61, .active_notes = 5, .orphaned_notes = 0}));

    log.clear();
    ASSERT_TRUE(reconcile_session_at_stop(db, kSession, 61, 130.0));
    EXPECT_EQ(coverage_lines()[1],
              "[topic-coverage] reconcile session=scenario closed=0 final_sealed=0 segs_tagged=0 notes_homed=0");
}

// Both topics end at row 30 and 60.0, so the start decides and B is final. Its key point is
// sealed, its decision stays active, and A's key point stays active because A is not final.
TEST_F(ReconcileTest, OfTopicsEndingTogetherTheLaterStartingOneIsFinal) {
    rows(kSession, 1, 30);
    topic({"A", 1, 2.0, 30, 60.0});
    topic({"B", 10, 20.0, 30, 60.0});
    linked_note("a-point", 5, std::nullopt, R"(["key-point"])");
    linked_note("b-point", 12, std::nullopt, R"(["key-point"])");
    linked_note("b-decision", 12, std::nullopt, R"(["decision"])");
    // Row 12 lies in both ranges and would go to A, so these two notes are put into B by hand.
    // Homing leaves notes that have a topic alone, and notes_homed=1 counts a-point.
    ASSERT_TRUE(tag_note_with_topic(db, "b-point", "B"));
    ASSERT_TRUE(tag_note_with_topic(db, "b-decision", "B"));
    auto report = reconcile_session_at_stop(db, kSession, 30, 60.0);
    ASSERT_TRUE(report) << report.error().message();
    EXPECT_EQ(note_home("a-point"), "A/active");
    EXPECT_EQ(note_home("b-point"), "B/sealed");
    EXPECT_EQ(note_home("b-decision"), "B/active");
    EXPECT_EQ(coverage_lines()[1],
              "[topic-coverage] reconcile session=scenario closed=0 final_sealed=1 segs_tagged=30 notes_homed=1");
}

// A note that already names a topic is not homed again, even if the session has no such topic; it
// is reported as orphaned. The sealed note is left out of both numbers, hence 1/1.
TEST_F(ReconcileTest, NotesPointingAtNoTopicOfTheSessionAreOrphaned) {
    rows(kSession, 1, 10);
    topic({"A", 1, 2.0, 10, 20.0});
    linked_note("lost", 3, std::nullopt);
    ASSERT_TRUE(tag_note_with_topic(db, "lost", "deleted-topic"));
    linked_note("sealed-elsewhere", 3, std::nullopt, "[]", "sealed");
    ASSERT_TRUE(tag_note_with_topic(db, "sealed-elsewhere", "deleted-topic"));
    auto report = reconcile_session_at_stop(db, kSession, 10, 20.0);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->orphaned_notes, 1u);
    EXPECT_EQ(coverage_lines()[0],
              "[topic-coverage] FAIL session=scenario open_topics=0 gaps=[] orphaned_notes=1/1 seq[1..10] topics=1");
}

// The run succeeds but changes nothing: the topic stays open, no row is tagged and the note keeps
// its NULL topic. The check still reports the open topic and the gap, while the foreign note is
// not counted, hence 0/0.
TEST_F(ReconcileTest, ASessionOfAnotherScopeIsOnlyChecked) {
    session("foreign-session", test::kOtherScope);
    rows("foreign-session", 1, 10);
    topic({"F", 1, 2.0}, "foreign-session");
    exec("INSERT INTO meeting_notes (id, session_id, text) VALUES ('theirs', 'foreign-session', 'x')");
    auto report = reconcile_session_at_stop(db, "foreign-session", 10, 20.0);
    ASSERT_TRUE(report);
    EXPECT_EQ(ends(), (std::map<std::string, std::string>{{"F", "open"}}));
    EXPECT_EQ(note_home("theirs"), "NULL/active");
    EXPECT_EQ(coverage_lines(),
              (std::vector<std::string>{
                  "[topic-coverage] FAIL session=foreign- open_topics=1 gaps=[(1, 10)] orphaned_notes=0/0 seq[1..10] "
                  "topics=1",
                  "[topic-coverage] reconcile session=foreign- closed=0 final_sealed=0 segs_tagged=0 notes_homed=0"}));
}

// The first half fails a read the run can do without; the second fails the tagging update, which
// ends the run with an error. Faults are matched by a piece of the SQL text, so rewording those
// statements means changing the fragments here.
TEST_F(ReconcileTest, FailuresStopTheRunAndKeepEarlierSteps) {
    rows(kSession, 1, 10);
    topic({"A", 1, 2.0});
    linked_note("timed", std::nullopt, 4.0);
    // The nearest-row read is absorbed: the note has no row, so no topic.
    db.inject_fault({.sql_contains = "ORDER BY ABS(start_time"});
    // The tagging update is not: the run ends after closing.
    auto first = reconcile_session_at_stop(db, kSession, 10, 20.0);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(note_home("timed"), "__unscoped__/active");

    // Topics and row tags are cleared so that the second run has something to close and to tag.
    exec("DELETE FROM meeting_topics");
    exec("UPDATE segments SET topic_id = NULL");
    topic({"B", 1, 2.0});
    log.clear();
    db.inject_fault({.sql_contains = "UPDATE segments SET topic_id"});
    auto failed = reconcile_session_at_stop(db, kSession, 10, 20.0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "disk I/O error");
    // Closing is not rolled back when tagging fails: B keeps its end at row 10 and 20.0, while the
    // rows stay untagged.
    EXPECT_EQ(ends(), (std::map<std::string, std::string>{{"B", "10@20.0"}}));
    EXPECT_EQ(tags(), "-:1-10");
    // Neither log line is written when the run fails, so their absence marks a session that was
    // not fully processed.
    EXPECT_TRUE(coverage_lines().empty());
}

}  // namespace
}  // namespace qv::db

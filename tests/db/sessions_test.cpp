/*
 * Checks the life of a session against a real SQLite database: creating, ending, listing,
 * searching, archiving, deleting, continuing and closing after a crash. The fixture makes sessions
 * through the public call for the active scope, and by raw SQL for a foreign scope, then moves
 * their start times back so that newest-first order is predictable. Much of the testing is about
 * scope: a foreign session is usually placed where a missing condition would let it show up or be
 * changed. The delete tests extend the fixture with one row per dependent table and compare counts
 * before and after.
 */
#include "db/sessions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/segments.h"
#include "db_test_support.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace {

// What matters is only that it differs from the scope active in these tests.
constexpr std::string_view kOtherScope = "account:0000000000000000000000000000000000000000000000000000000000000000";

struct SessionsTest : ::testing::Test {
    test::TempDir dir{"db-sessions"};
    Database db = test::open_db(dir.path());

    // A session of the active scope that started `minutes_ago` minutes ago.
    void make(std::string_view id, std::optional<std::string_view> title = std::nullopt, int minutes_ago = 0) {
        // The start time is set by a second statement, because create_session takes none.
        ASSERT_TRUE(create_session(db, id, title));
        age(id, minutes_ago);
    }
    void make_other_scope(std::string_view id, std::string_view title, int minutes_ago = 0) {
        // Written directly, since create_session stamps new rows with the active scope.
        ASSERT_TRUE(db.execute("INSERT INTO sessions (id, title, local_scope) VALUES (?1, ?2, ?3)", {id, title, kOtherScope}));
        age(id, minutes_ago);
    }
    void age(std::string_view id, int minutes_ago) {
        // SQLite's datetime keeps whole seconds, so two sessions given the same age can tie. Tests
        // that check an order give each session its own number of minutes.
        ASSERT_TRUE(db.execute("UPDATE sessions SET started_at = datetime('now', ?1) WHERE id = ?2",
                               {fmt::format("-{} minutes", minutes_ago), id}));
    }
    void sql(std::string_view s, Params p = {}) { ASSERT_TRUE(db.execute(s, p)) << s; }
    void add_rows(std::string_view session, int n, std::string_view text = "hello there") {
        for (int i = 0; i < n; ++i) {
            // Numbers and times start again at 0 on each call, so calling this twice for one
            // session repeats them. Row i runs from i to i + 0.5 seconds, which the crash tests
            // rely on for the end of a recording.
            ASSERT_TRUE(insert_segment(db, {.session_id = std::string(session), .sequence_number = i, .speaker = "You",
                                            .text = std::string(text), .start_time = i * 1.0, .end_time = i + 0.5,
                                            .audio_source = "microphone"}));
        }
    }
    std::string col(std::string_view column, std::string_view id) {
        // A NULL column comes back as the text "NULL", so tests can compare it like any other
        // value. The id is pasted between quotes and must not contain one.
        return test::text_of(db, fmt::format("SELECT {} FROM sessions WHERE id = '{}'", column, id));
    }
    template <class T>
    static std::vector<std::string> ids(const std::vector<T>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.id);
        return out;
    }
};

TEST_F(SessionsTest, CreateReadAndEnd) {
    make("s1", "Weekly sync");
    auto info = get_session_info(db, "s1").value();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->title, "Weekly sync");
    EXPECT_EQ(info->ended_at, std::nullopt);
    EXPECT_EQ(info->total_segments, 0);
    EXPECT_EQ(info->stream_id, std::nullopt);
    EXPECT_EQ(col("local_scope", "s1"), "local_legacy");
    EXPECT_EQ(get_session_info(db, "missing").value(), std::nullopt);

    // Creating a session under an existing id is refused by the database and must not replace the
    // row, so the first title has to survive.
    auto again = create_session(db, "s1", "Other");
    ASSERT_FALSE(again);
    EXPECT_EQ(primary_code(again.error()), kSqliteConstraint);
    EXPECT_EQ(col("title", "s1"), "Weekly sync");

    // Every row counts, final or not; ending again overwrites both values.
    add_rows("s1", 3);
    sql("UPDATE segments SET is_final = 0 WHERE sequence_number = 0");
    ASSERT_TRUE(end_session(db, "s1"));
    EXPECT_EQ(get_session_info(db, "s1").value()->total_segments, 3);
    EXPECT_NE(col("ended_at", "s1"), "NULL");
    // Both ends could fall within the same second and look alike. An old fixed date makes the
    // overwrite visible.
    sql("UPDATE sessions SET ended_at = '2000-01-01 00:00:00' WHERE id = 's1'");
    add_rows("s1", 1);
    ASSERT_TRUE(end_session(db, "s1"));
    EXPECT_NE(col("ended_at", "s1"), "2000-01-01 00:00:00");
    EXPECT_EQ(get_session_info(db, "s1").value()->total_segments, 4);

    make("empty");
    ASSERT_TRUE(end_session(db, "empty"));
    EXPECT_EQ(col("total_segments", "empty"), "0");
    // Ending an id that does not exist changes no row and still counts as success.
    EXPECT_TRUE(end_session(db, "missing"));
    // No scope condition: the recorder ends its session whatever account is active.
    make_other_scope("other", "Theirs");
    ASSERT_TRUE(end_session(db, "other"));
    EXPECT_NE(col("ended_at", "other"), "NULL");
}

TEST_F(SessionsTest, VisibleListHoldsTheFiftyNewestVisibleOfTheScope) {
    // Of the 52 sessions, v02 is archived, which leaves 51 visible: one more than the list holds,
    // so the limit itself is tested.
    for (int i = 0; i < 52; ++i) make(fmt::format("v{:02}", i), "Meeting", 100 + i);   // v00 newest
    // In SQL a comparison with NULL is not true, so a plain "archived = 0" condition would lose
    // this session.
    sql("UPDATE sessions SET archived = NULL WHERE id = 'v01'");
    sql("UPDATE sessions SET archived = 1 WHERE id = 'v02'");
    // As the newest session of all, this one would head the list if the scope condition were
    // missing.
    make_other_scope("theirs", "Newest of all", 0);

    auto list = list_sessions(db).value();
    ASSERT_EQ(list.size(), 50u);
    std::vector<std::string> want;
    for (int i = 0; i < 52; ++i)
        if (i != 2) want.push_back(fmt::format("v{:02}", i));
    want.resize(50);   // v51, the oldest, is the 51st visible one
    EXPECT_EQ(ids(list), want);
    EXPECT_EQ(archived_session_count(db).value(), 1);   // NULL is visible, not archived
    EXPECT_EQ(get_session_info(db, "theirs").value(), std::nullopt);
}

TEST_F(SessionsTest, UndecodableRowFailsTheVisibleListButIsSkippedElsewhere) {
    make("good", "Budget", 2);
    make("bad", "Budget", 1);
    // A NULL count cannot be decoded. The visible list fails as a whole on such a row, while the
    // search and the archived list leave the row out and return the others.
    sql("UPDATE sessions SET total_segments = NULL, archived = 0 WHERE id = 'bad'");
    EXPECT_FALSE(list_sessions(db));
    EXPECT_EQ(ids(search_sessions(db, "budget").value()), std::vector<std::string>{"good"});
    sql("UPDATE sessions SET archived = 1");
    EXPECT_EQ(ids(list_archived_sessions(db).value()), std::vector<std::string>{"good"});
}

TEST_F(SessionsTest, SearchMatchesTitlesAndTranscriptTextLiterally) {
    make("weekly", "Weekly sync", 5);
    // The word occurs only in the transcript, and in 300 rows of it. A join without grouping would
    // return this session 300 times.
    add_rows("weekly", 300, "the Budget is fine");
    make("review", "Budget review", 4);
    sql("UPDATE sessions SET archived = 1, archive_reason = 'old' WHERE id = 'review'");
    make("untitled", std::nullopt, 3);
    add_rows("untitled", 1, "we are 100% done");
    make("snake", "snake_case naming", 2);
    make("plain", "Plain talk", 1);
    add_rows("plain", 1, "nothing special");
    // The title matches and the session is the newest, so a search that ignored the scope would
    // return it first.
    make_other_scope("theirs", "budget", 0);

    struct Case {
        std::string query;
        std::vector<std::string> want;
    };
    // Results come newest first: "review" started 4 minutes ago and "weekly" 5. Letter case is
    // ignored. Used as a LIKE wildcard, "_" alone would match any text that is not empty, so a
    // single result shows that it was escaped.
    const Case cases[] = {
        {"budget", {"review", "weekly"}},   // archived included; 300 matching rows, one result
        {"BUDGET", {"review", "weekly"}},
        {"_", {"snake"}},                   // the user's "_" and "%" are not wildcards
        {"%", {"untitled"}},
        {"100%", {"untitled"}},
        {"e_c", {"snake"}},
        {"absent", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto rows = search_sessions(db, c.query);
        ASSERT_TRUE(rows) << rows.error().message();
        EXPECT_EQ(ids(*rows), c.want);
    }
    auto untitled = search_sessions(db, "%").value();
    // A session without a title is returned with an empty one. Its count is still 0 although it
    // has a row, because the stored total is written when the session ends.
    EXPECT_EQ(untitled[0].title, "");
    EXPECT_EQ(untitled[0].total_segments, 0);
}

TEST_F(SessionsTest, RetitleArchiveAndRestore) {
    make("s1", "Weekly sync");
    make("untitled");
    make_other_scope("theirs", "Theirs");

    ASSERT_TRUE(update_session_title(db, "s1", "Planning"));
    EXPECT_EQ(col("title", "s1"), "Planning");
    // Retitling a session of another scope reports success but changes nothing, so the stored
    // title has to be checked and not just the result.
    ASSERT_TRUE(update_session_title(db, "theirs", "Mine now"));
    EXPECT_EQ(col("title", "theirs"), "Theirs");

    EXPECT_EQ(archive_session(db, "s1", "done with it").value(), "Planning");
    EXPECT_EQ(col("archived", "s1") + "/" + col("archive_reason", "s1"), "1/done with it");
    EXPECT_EQ(ids(list_sessions(db).value()), std::vector<std::string>{"untitled"});
    auto archived = list_archived_sessions(db).value();
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].archive_reason, "done with it");
    EXPECT_TRUE(get_session_info(db, "s1").value());   // still readable by id

    // The returned text is the title for display: "Untitled" when there is none, and "Unknown"
    // when the session is missing or belongs to another scope. Those last two are not errors here,
    // whereas restoring the same ids is.
    EXPECT_EQ(archive_session(db, "untitled", "x").value(), "Untitled");
    EXPECT_EQ(archive_session(db, "missing", "x").value(), "Unknown");
    EXPECT_EQ(archive_session(db, "theirs", "x").value(), "Unknown");
    EXPECT_EQ(col("archived", "theirs"), "0");

    EXPECT_EQ(unarchive_session(db, "s1").value(), "Planning");
    for (const char* id : {"missing", "theirs"}) {
        auto restored = unarchive_session(db, id);
        ASSERT_FALSE(restored) << id;
        EXPECT_EQ(restored.error().message(), fmt::format("Session not found: {}", id));
    }
    // Restoring also clears the reason, so an old one cannot reappear with a later archive.
    EXPECT_EQ(col("archived", "s1") + "/" + col("archive_reason", "s1"), "0/NULL");
    // The one still archived is "untitled"; the foreign session was never touched.
    EXPECT_EQ(archived_session_count(db).value(), 1);
}

// Every table the delete clears, and rows of one other table that name the session.
struct DeleteTest : SessionsTest {
    // The order matters only to the list built by counts(), which follows it. A table added here
    // is filled, counted and expected to be cleared without further changes.
    static constexpr std::string_view kTables[] = {
        "briefing_cards", "commitments",        "facts",          "facts_archive",  "ground_truth_labels",
        "highlights",     "knowledge",          "local_action_items", "local_insights", "meeting_notes",
        "meeting_topics", "segment_embeddings", "segment_tokens", "segments",       "speakers",
        "token_features", "transcript_suggestions", "user_questions"};

    void fill(std::string_view id) {
        // One row per table is enough: a count of 1 that stays after the delete points to the
        // table that was missed.
        for (auto table : kTables) test::insert_filler_row(db, table, {{"session_id", std::string(id)}});
        test::insert_filler_row(db, "meeting_prep", {{"session_id", std::string(id)}});
        test::insert_filler_row(db, "live_progress_cursor", {{"session_id", std::string(id)}});
    }
    // Rows naming `id` in every table above, meeting_prep and the cursor table.
    std::vector<std::int64_t> counts(std::string_view id) {
        std::vector<std::int64_t> out;
        auto where = fmt::format("session_id = '{}'", id);
        // The result holds the tables in order, then meeting_prep, the cursor table and the
        // session row itself. Those three have the positions size, size + 1 and size + 2, which
        // the tests use to pick one out.
        for (auto table : kTables) out.push_back(test::count_rows(db, table, where));
        out.push_back(test::count_rows(db, "meeting_prep", where));
        out.push_back(test::count_rows(db, "live_progress_cursor", where));
        out.push_back(test::count_rows(db, "sessions", fmt::format("id = '{}'", id)));
        return out;
    }
    // The 3 stands for the extra counts that counts() appends and must change along with them.
    static std::vector<std::int64_t> all(std::int64_t n) { return std::vector<std::int64_t>(std::size(kTables) + 3, n); }
};

TEST_F(DeleteTest, ClearsTheSessionsRowsAndKeepsItsPrep) {
    make("doomed", "Doomed");
    make("kept", "Kept");
    fill("doomed");
    fill("kept");
    // Makes sure the rows were really there, since a zero after the delete would otherwise prove
    // nothing.
    ASSERT_EQ(counts("doomed"), all(1));

    ASSERT_TRUE(delete_session(db, "doomed"));
    auto want = all(0);
    want[std::size(kTables) + 1] = 1;   // live_progress_cursor is not a per-session table here
    EXPECT_EQ(counts("doomed"), want);
    EXPECT_EQ(counts("kept"), all(1));
    // The prep row outlives its session: its link is set to NULL and the row stays. Counting by
    // session id alone could not tell this from a deletion.
    EXPECT_EQ(test::count_rows(db, "meeting_prep", "session_id IS NULL"), 1);

    make("bare");
    EXPECT_TRUE(delete_session(db, "bare"));
}

TEST_F(DeleteTest, RefusesWhatIsNotThereAndTouchesNothing) {
    make_other_scope("theirs", "Theirs");
    fill("theirs");
    // Both ids get the same message, so a caller does not learn that a session exists in another
    // scope.
    for (std::string_view id : {"theirs", "missing"}) {
        SCOPED_TRACE(id);
        auto r = delete_session(db, id);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("Session not found: {}", id));
    }
    EXPECT_EQ(counts("theirs"), all(1));
}

TEST_F(DeleteTest, AFailurePartWayDeletesNothing) {
    make("s1", "Keep me whole");
    fill("s1");
    // The faults hit the delete at its start, middle and end, and at the commit itself. The same
    // session is used each time, so every failed attempt must roll back fully and leave the
    // connection ready for the next transaction.
    for (std::string_view failing : {"DELETE FROM meeting_topics", "DELETE FROM segments", "UPDATE meeting_prep",
                                     "DELETE FROM sessions", "COMMIT"}) {
        SCOPED_TRACE(failing);
        db.inject_fault({.sql_contains = std::string(failing)});
        EXPECT_FALSE(delete_session(db, "s1"));
        // The fault is spent once a matching statement runs. If it were still pending, the delete
        // would have failed for another reason, or the statement would not have been reached.
        EXPECT_FALSE(db.fault_pending());
        EXPECT_EQ(counts("s1"), all(1));
    }
    // With no fault left the same delete succeeds, so the failures above came from the injected
    // faults and not from the data.
    ASSERT_TRUE(delete_session(db, "s1"));
}

TEST_F(SessionsTest, ContinuationTitlesCarryTheStream) {
    struct Case {
        const char* name;
        std::optional<std::string> title;
        std::string want;
    };
    // A missing title and an empty one both become "Untitled Meeting". The suffix is added without
    // looking for an earlier one, so it can repeat.
    const Case cases[] = {
        {"titled", "Weekly sync", "Weekly sync (continued)"},
        {"continued", "Weekly sync (continued)", "Weekly sync (continued) (continued)"},
        {"untitled", std::nullopt, "Untitled Meeting (continued)"},
        {"empty", "", "Untitled Meeting (continued)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one database, so the ids are built from the case names to keep them
        // apart.
        std::string from = std::string("from-") + c.name, next = std::string("next-") + c.name;
        make(from, c.title);
        sql("UPDATE sessions SET stream_id = 'stream-1' WHERE id = ?1", {from});
        ASSERT_TRUE(create_continued_session(db, from, next));
        auto info = get_session_info(db, next).value();
        ASSERT_TRUE(info);
        EXPECT_EQ(info->title, c.want);
        EXPECT_EQ(info->stream_id, "stream-1");
        EXPECT_EQ(info->ended_at, std::nullopt);
        // The link back is read separately from the session info. It is an optional without an
        // error, so a session that starts a chain and an id that does not exist look the same.
        EXPECT_EQ(get_continued_from(db, next), from);
    }
    // A chain appends the suffix again.
    ASSERT_TRUE(create_continued_session(db, "next-titled", "third"));
    EXPECT_EQ(col("title", "third"), "Weekly sync (continued) (continued)");
    EXPECT_EQ(col("stream_id", "third"), "stream-1");
    EXPECT_EQ(get_continued_from(db, "from-titled"), std::nullopt);
    EXPECT_EQ(get_continued_from(db, "missing"), std::nullopt);
}

TEST_F(SessionsTest, ContinuingWhatIsNotInScopeInsertsNothing) {
    make_other_scope("theirs", "Theirs");
    make("mine", "Mine");
    EXPECT_FALSE(create_continued_session(db, "theirs", "new"));
    EXPECT_FALSE(create_continued_session(db, "missing", "new"));
    // Ids are unique across scopes. The caller cannot see the session "theirs", yet its id is
    // taken and the insert is refused.
    auto taken = create_continued_session(db, "mine", "theirs");   // the new id exists
    ASSERT_FALSE(taken);
    EXPECT_EQ(primary_code(taken.error()), kSqliteConstraint);
    EXPECT_EQ(test::count_rows(db, "sessions"), 2);
}

TEST_F(SessionsTest, UnscannedSessionsWaitForAScanTask) {
    auto ended = [&](std::string_view id, int rows, int minutes_ago) {
        make(id, std::nullopt, minutes_ago);
        // The total is written directly and no rows are added, so eligibility is judged by the
        // stored count and not by counting segments.
        sql("UPDATE sessions SET ended_at = datetime('now'), total_segments = ?1 WHERE id = ?2", {rows, id});
    };
    auto task = [&](std::string_view context, std::string_view status) {
        test::insert_filler_row(db, "agent_tasks",
                                {{"task_type", "scan_transcript"}, {"context", std::string(context)},
                                 {"status", std::string(status)}});
    };
    // Ten segments is the lowest count that qualifies: 9 is left out and 10 is listed.
    ended("nine", 9, 1);
    ended("ten", 10, 2);
    ended("pending", 12, 3);
    ended("failed", 12, 4);
    ended("done", 12, 5);
    ended("s_1", 12, 6);
    // Has enough segments but was never ended, so it must not be offered for scanning.
    make("open", "Still open", 7);
    sql("UPDATE sessions SET total_segments = 50 WHERE id = 'open'");
    // The session id is looked for inside the context text, so JSON and plain wording both count
    // as a match. A pending or finished task hides the session, while a failed one leaves it
    // listed so that it can be tried again.
    task("{\"session_id\":\"pending\"}", "pending");
    task("scan of done", "done");
    task("scan of failed", "failed");
    task("scan of s-1", "done");   // another session's id; "_" is no wildcard

    auto rows = get_unscanned_sessions(db).value();
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"ten", "failed", "s_1"}));
    EXPECT_EQ(rows[0].title, "Untitled");
    EXPECT_EQ(rows[0].total_segments, 10);
}

TEST_F(SessionsTest, PendingPrepsComeInScheduleOrderWithAlphabeticalKeys) {
    auto prep = [&](std::string_view id, std::string_view scope, std::string_view status,
                    std::optional<std::string_view> scheduled, std::string_view created) {
        // The parameter ?1 is used for the id and again in the title, which is why "early" is
        // shown as "Prep early".
        sql("INSERT INTO meeting_prep (id, local_scope, title, status, scheduled_start_at, created_at, attendee_count) "
            "VALUES (?1, ?2, 'Prep ' || ?1, ?3, ?4, ?5, 3)",
            {id, scope, status, scheduled, created});
    };
    prep("late", "local_legacy", "prep", "2026-12-20 10:00:00", "2026-12-01 00:00:00");
    // Without a schedule, the creation time decides the place: 18 December falls between "early"
    // on the 17th and "late" on the 20th.
    prep("unscheduled", "local_legacy", "prep", std::nullopt, "2026-12-18 00:00:00");
    prep("early", "local_legacy", "prep", "2026-12-17 09:00:00", "2026-12-10 00:00:00");
    prep("finished", "local_legacy", "done", "2026-12-17 09:00:00", "2026-12-10 00:00:00");
    prep("theirs", kOtherScope, "prep", "2026-12-17 09:00:00", "2026-12-10 00:00:00");
    sql("UPDATE meeting_prep SET attendee_count = NULL, people = '[\"Ann\"]' WHERE id = 'early'");

    auto preps = get_pending_preps(db).value();
    ASSERT_EQ(preps.size(), 3u);
    EXPECT_EQ(preps[1]["id"], "unscheduled");
    EXPECT_EQ(preps[2]["id"], "late");
    // The JSON library keeps object keys sorted by default, which makes an exact text comparison
    // possible. A missing attendee count becomes 0 and other empty columns stay null. The people
    // column is passed on as a string and is not parsed into an array.
    EXPECT_EQ(preps[0].dump(),
              R"({"attendee_count":0,"calendar_name":null,"created_at":"2026-12-10 00:00:00","generated_notes":null,)"
              R"("goal":null,"id":"early","meeting_location":null,"people":"[\"Ann\"]","research_plan":null,)"
              R"("scheduled_end_at":null,"scheduled_start_at":"2026-12-17 09:00:00","status":"prep",)"
              R"("title":"Prep early","topics":null})");
}

// The start holds the folder's instance lock, so no other program records: every open session,
// of any age and any scope, is a recording that died and is closed at once.
TEST_F(SessionsTest, CloseOrphanedSessionsEndsEveryOpenSession) {
    make("crashed", "Standup", 31);
    make("untitled", std::nullopt, 45);
    make("killed_just_now", "Recent", 0);
    make("ended", "Ended", 90);
    sql("UPDATE sessions SET ended_at = datetime('now') WHERE id = 'ended'");
    make_other_scope("theirs", "Theirs", 60);
    // Noted beforehand so the test can show that a properly ended session keeps its end time.
    auto ended_before = col("ended_at", "ended");

    test::LogCapture log(true);
    EXPECT_EQ(close_orphaned_sessions(db).value(), 4u);
    EXPECT_EQ(log.lines_starting("[db] Closed"),
              std::vector<std::string>{"[db] Closed 4 orphaned sessions from previous crashes"});
    // With no rows and no audio there is no sign of how long the recording ran, so it ends at the
    // moment it started. The current time would give it a length that includes the time the
    // program was not running.
    EXPECT_EQ(col("ended_at", "crashed"), col("started_at", "crashed"));
    EXPECT_EQ(col("title", "crashed"), "Standup (incomplete)");
    // The suffix is joined to an empty string when there is no title, which leaves its leading
    // space at the front.
    EXPECT_EQ(col("title", "untitled"), " (incomplete)");
    EXPECT_EQ(col("ended_at", "killed_just_now"), col("started_at", "killed_just_now"));
    EXPECT_EQ(col("title", "killed_just_now"), "Recent (incomplete)");
    EXPECT_EQ(col("title", "theirs"), "Theirs (incomplete)");
    EXPECT_EQ(col("ended_at", "ended"), ended_before);
    EXPECT_EQ(col("title", "ended"), "Ended");

    log.clear();
    // Closing is repeatable: the first pass gave each session an end, so the second finds none,
    // adds no further suffix and logs nothing.
    EXPECT_EQ(close_orphaned_sessions(db).value(), 0u);
    EXPECT_TRUE(log.lines_starting("[db] Closed").empty());
}

// A recording killed mid-meeting ran as long as its last row, or its last audio on disk when
// that is later, and holds its rows: it is closed there, with its count.
TEST_F(SessionsTest, AnOrphanedSessionEndsWhereItsRecordingReached) {
    struct Case {
        const char* id;
        int rows;                      // rows i at i..i+0.5 s
        std::optional<double> audio;   // seconds of audio it kept
        const char* ended_after;       // from its start
    };
    // The later of the two ends wins and the fraction is dropped: rows up to 2.5 s and audio of
    // 1.0 s give 2 seconds, while audio of 120.4 s gives 120.
    const std::vector<Case> cases = {
        {"rows_only", 3, std::nullopt, "+2 seconds"},          // the last row ends at 2.5 s
        {"audio_after_rows", 3, 120.4, "+120 seconds"},
        {"audio_before_rows_end", 3, 1.0, "+2 seconds"},
        {"audio_only", 0, 65.0, "+65 seconds"},
        {"nothing", 0, std::nullopt, "+0 seconds"},
    };
    for (const auto& c : cases) {
        make(c.id, "Standup", 90);
        add_rows(c.id, c.rows);
    }
    std::vector<std::string> asked;
    // The caller supplies the audio length through this function, and an empty result means that
    // no audio was kept for that session.
    EXPECT_EQ(close_orphaned_sessions(db,
                                      [&](const std::string& id) -> std::optional<double> {
                                          asked.push_back(id);
                                          for (const auto& c : cases)
                                              if (id == c.id) return c.audio;
                                          return std::nullopt;
                                      })
                  .value(),
              cases.size());
    // The number of calls is checked as well as the results, so a session that is skipped or asked
    // about twice is noticed.
    EXPECT_EQ(asked.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The expected time is worked out by SQLite from the stored start, so the result does not
        // depend on when the test runs.
        EXPECT_EQ(col("ended_at", c.id),
                  test::text_of(db, fmt::format("SELECT datetime(started_at, '{}') FROM sessions WHERE id = '{}'",
                                                c.ended_after, c.id)));
        EXPECT_EQ(col("total_segments", c.id), std::to_string(c.rows));
        EXPECT_EQ(col("title", c.id), "Standup (incomplete)");
    }
}

// Signing in does not move earlier sessions to the account, and signing out brings them back into
// view while hiding the account's own. The two sets never mix.
TEST_F(SessionsTest, ASignedInAccountSeesOnlyItsOwnSessions) {
    make("legacy", "Before sign-in");
    ASSERT_TRUE(db.set_active_local_account("ann@example.com"));
    make("ann", "Ann's");
    EXPECT_EQ(ids(list_sessions(db).value()), std::vector<std::string>{"ann"});
    EXPECT_EQ(get_session_info(db, "legacy").value(), std::nullopt);
    ASSERT_TRUE(db.clear_active_local_account());
    EXPECT_EQ(ids(list_sessions(db).value()), std::vector<std::string>{"legacy"});
}

TEST_F(SessionsTest, AFailedScopeReadIsAnErrorNotTheLegacyScope) {
    make("legacy", "Before sign-in");
    // A blob where text is expected makes reading the active scope fail. Falling back to the
    // legacy scope would show the wrong sessions and store new ones in the wrong place, so list
    // and create return errors.
    sql("INSERT INTO user_profile (key, value) VALUES ('qel.active_local_scope', x'01')");
    EXPECT_FALSE(list_sessions(db));
    EXPECT_FALSE(create_session(db, "new", "Would land in the wrong scope"));
    // This call has no way to report an error, so the failed scope read comes out as no value.
    EXPECT_EQ(get_continued_from(db, "legacy"), std::nullopt);
    EXPECT_EQ(test::count_rows(db, "sessions"), 1);
}

}  // namespace
}  // namespace qv::db

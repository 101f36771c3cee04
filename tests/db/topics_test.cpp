/*
 * Exercises the life of a meeting topic: opened, renamed, closed, summarised, listed, and its
 * notes sealed. Most tests act through the topic functions and then check the stored columns with
 * plain SQL, because a call that matches no row still reports success. Sessions in a second scope
 * recur to show that summaries, sealing and the open-topic listing stay within the active scope.
 */
#include "db/topics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "meeting_fixture.h"
#include "support/log_capture.h"

namespace qv::db {
namespace {

struct TopicsTest : ::testing::Test, test::MeetingDb {
    void SetUp() override { session("s1"); }
    std::string end_of(const std::string& id) {
        return text("SELECT COALESCE(end_segment_seq, 'open') || '@' || COALESCE(end_time, '-') FROM meeting_topics "
                    "WHERE id = '" + id + "'");
    }
    // The column name is spliced into the statement, since SQL parameters can stand for values but
    // not for identifiers. A NULL summary comes back as the text "NULL".
    std::string field(const std::string& id, const std::string& column) {
        return text("SELECT " + column + " FROM meeting_topics WHERE id = '" + id + "'");
    }
};

TEST_F(TopicsTest, OpenTopicStoresItsStartAndANewId) {
    auto id = open_topic(db, "s1", "Budget", "finance", 12.5, 4);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_TRUE(is_uuid(*id));
    // Opening the same name at the same time again adds a second topic with its own id; nothing is
    // merged.
    EXPECT_NE(*id, open_topic(db, "s1", "Budget", std::nullopt, 12.5, 4).value());
    auto topics = get_topics(db, "s1").value();
    ASSERT_EQ(topics.size(), 2u);
    EXPECT_EQ(topics[0].topic_name, "Budget");
    EXPECT_EQ(topics[0].start_segment_seq, 4);
    EXPECT_TRUE(topics[0].open());
    // The session must exist: the foreign key holds.
    auto orphan = open_topic(db, "no-such-session", "X", std::nullopt, 0.0, 1);
    ASSERT_FALSE(orphan);
    // Compares the primary code, so a more specific extended constraint code still matches.
    EXPECT_EQ(primary_code(orphan.error()), kSqliteConstraint);
}

TEST_F(TopicsTest, OnlyAnOpenTopicTakesAnEndOrANewName) {
    auto id = open_topic(db, "s1", "Budget", std::nullopt, 10.0, 1).value();
    ASSERT_TRUE(rename_topic(db, id, "Budget review"));
    EXPECT_EQ(field(id, "topic_name"), "Budget review");

    ASSERT_TRUE(close_topic(db, id, 40, 310.0));
    EXPECT_EQ(end_of(id), "40@310.0");
    // A second close and a rename of the closed topic succeed and change nothing.
    ASSERT_TRUE(close_topic(db, id, 90, 700.0));
    ASSERT_TRUE(rename_topic(db, id, "Something else"));
    EXPECT_EQ(end_of(id), "40@310.0");
    EXPECT_EQ(field(id, "topic_name"), "Budget review");
    // Unknown ids are no error either.
    EXPECT_TRUE(close_topic(db, "nope", 1, 1.0));
    EXPECT_TRUE(rename_topic(db, "nope", "x"));
}

TEST_F(TopicsTest, CurrentTopicIsTheOpenOneThatStartedLast) {
    // Having no open topic is a successful empty result, not an error.
    EXPECT_EQ(get_current_topic(db, "s1").value(), std::nullopt);
    auto early = open_topic(db, "s1", "Early", std::nullopt, 10.0, 1).value();
    auto late = open_topic(db, "s1", "Late", std::nullopt, 50.0, 20).value();
    // Starts latest of the three, at 90.0, but is closed at once, so it must not hide the open
    // topic that started at 50.0.
    auto later_closed = open_topic(db, "s1", "Closed", std::nullopt, 90.0, 40).value();
    ASSERT_TRUE(close_topic(db, later_closed, 45, 100.0));
    EXPECT_EQ(get_current_topic(db, "s1").value(), (CurrentTopic{late, "Late"}));
    ASSERT_TRUE(close_topic(db, late, 30, 60.0));
    // With the later topic closed, the earlier one, open all along, becomes current again.
    EXPECT_EQ(get_current_topic(db, "s1").value(), (CurrentTopic{early, "Early"}));
}

TEST_F(TopicsTest, SummaryNeedsTheOwningSessionInTheActiveScope) {
    session("s2");
    session("foreign", test::kOtherScope);
    auto id = open_topic(db, "s1", "Budget", std::nullopt, 10.0, 1).value();
    auto foreign = open_topic(db, "foreign", "Theirs", std::nullopt, 10.0, 1).value();
    // Two separate mismatches: here the session is in scope but does not own the topic, while the
    // next call names the true owner in another scope. Both report success, so the stored
    // summaries have to be read to see that nothing was written.
    ASSERT_TRUE(set_topic_summary(db, "s2", id, "wrong session"));
    ASSERT_TRUE(set_topic_summary(db, "foreign", foreign, "other scope"));
    EXPECT_EQ(field(id, "summary"), "NULL");
    EXPECT_EQ(field(foreign, "summary"), "NULL");
    // Open or closed alike.
    ASSERT_TRUE(close_topic(db, id, 5, 20.0));
    ASSERT_TRUE(set_topic_summary(db, "s1", id, "We agreed the numbers"));
    EXPECT_EQ(field(id, "summary"), "We agreed the numbers");
}

TEST_F(TopicsTest, TopicJsonHasEightSortedKeysAndLeavesOutUnreadableRows) {
    auto id = open_topic(db, "s1", "Budget", std::nullopt, 10.0, 1).value();
    ASSERT_TRUE(close_topic(db, id, 9, 30.5));
    ASSERT_TRUE(set_topic_summary(db, "s1", id, "Done"));
    auto open = open_topic(db, "s1", "Hiring", "hr", 31.0, 10).value();
    // Written by other means: a name that is not text.
    exec("INSERT INTO meeting_topics (id, session_id, topic_name, start_time) VALUES ('bad', 's1', X'00', 20.0)");

    // The row with the blob name is left out and the read still succeeds, so one bad row does not
    // hide the session's other topics.
    auto topics = get_topics(db, "s1");
    ASSERT_TRUE(topics) << topics.error().message();
    ASSERT_EQ(topics->size(), 2u);
    // The library's default object type keeps keys in alphabetical order, which makes the exact
    // text comparable. Absent values appear as null rather than dropping their key.
    EXPECT_EQ(nlohmann::json((*topics)[0]).dump(),
              R"({"domain_id":null,"end_segment_seq":9,"end_time":30.5,"id":")" + id +
                  R"(","start_segment_seq":1,"start_time":10.0,"summary":"Done","topic_name":"Budget"})");
    EXPECT_EQ(nlohmann::json((*topics)[1]).dump(),
              R"({"domain_id":"hr","end_segment_seq":null,"end_time":null,"id":")" + open +
                  R"(","start_segment_seq":10,"start_time":31.0,"summary":null,"topic_name":"Hiring"})");
}

TEST_F(TopicsTest, TelemetryLineOnCallsOneTwoThreeAndEveryFifth) {
    // The counters outlive a single test, so calls made by earlier tests would otherwise shift
    // which calls log.
    reset_telemetry_counters();
    test::LogCapture log(/*quiet=*/true);
    session("s1-long-session-id");
    ASSERT_TRUE(open_topic(db, "s1-long-session-id", "A", std::nullopt, 1.0, 1));
    std::vector<bool> logged;
    for (int call = 1; call <= 10; ++call) {
        // Drops the lines of earlier calls, so each entry in logged describes one call.
        log.clear();
        ASSERT_TRUE(get_topics(db, "s1-long-session-id"));
        auto lines = log.lines_starting("[db-telemetry]");
        logged.push_back(!lines.empty());
        if (call == 1) {
            ASSERT_EQ(lines.size(), 1u);
            // The session id is cut to its first eight characters, "s1-long-". The prefix stops
            // before the elapsed time, which varies from run to run; the next check covers just
            // its unit.
            EXPECT_TRUE(lines[0].starts_with(
                "[db-telemetry] caller=get_topics session=s1-long- window_req=full window_act=1 count=1 ~0KB "))
                << lines[0];
            EXPECT_TRUE(lines[0].ends_with("ms")) << lines[0];
        }
    }
    // True at calls 1, 2, 3, 5 and 10. Call 4 is past the opening three and not a multiple of
    // five, so it stays silent.
    EXPECT_EQ(logged, (std::vector<bool>{true, true, true, false, true, false, false, false, false, true}));
}

TEST_F(TopicsTest, SealingSparesActionItemsDecisionsAndOtherStatuses) {
    session("foreign", test::kOtherScope);
    auto topic = open_topic(db, "s1", "Budget", std::nullopt, 1.0, 1).value();
    struct Case {
        const char* id;
        const char* tags;
        const char* status;
        const char* topic;   // "T" for the sealed topic
        const char* after;
    };
    // The first case meets every condition for sealing, and each later one breaks a single
    // condition: an excluded tag, a status other than active, a different topic, or no topic at
    // all.
    const Case cases[] = {
        {"key-point", R"(["ai","key-point"])", "active", "T", "sealed"},
        {"action", R"(["ai","action-item"])", "active", "T", "active"},
        {"decision", R"(["ai","decision"])", "active", "T", "active"},
        {"dismissed", R"(["ai","key-point"])", "dismissed", "T", "dismissed"},
        {"other-topic", R"(["ai","key-point"])", "active", "other", "active"},
        {"no-topic", R"(["ai","key-point"])", "active", nullptr, "active"},
    };
    for (const auto& c : cases) {
        note(c.id, "s1", c.tags, c.status);
        // A case with a null topic skips the update and leaves the note unattached. "T" is swapped
        // for the generated id, which is not known when the table is written.
        if (c.topic) exec("UPDATE meeting_notes SET topic_id = ?1 WHERE id = ?2",
                          {std::string(c.topic) == "T" ? topic : std::string(c.topic), c.id});
    }
    note("null-status", "s1", R"(["ai"])");
    exec("UPDATE meeting_notes SET status = NULL, topic_id = ?1 WHERE id = 'null-status'", {topic});

    // The count covers notes actually changed, here just "key-point"; the note with a NULL status
    // does not count as active.
    EXPECT_EQ(seal_topic_notes(db, "s1", topic).value(), 1u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(text(std::string("SELECT status FROM meeting_notes WHERE id = '") + c.id + "'"), c.after);
    }
    EXPECT_EQ(text("SELECT COALESCE(status, 'NULL') FROM meeting_notes WHERE id = 'null-status'"), "NULL");
    // Sealing again finds nothing, because the sealed note is no longer active.
    EXPECT_EQ(seal_topic_notes(db, "s1", topic).value(), 0u);

    // A session of another scope keeps its notes.
    auto theirs = open_topic(db, "foreign", "Theirs", std::nullopt, 1.0, 1).value();
    note("foreign-note", "foreign", R"(["ai","key-point"])");
    exec("UPDATE meeting_notes SET topic_id = ?1 WHERE id = 'foreign-note'", {theirs});
    // The note is active, suitably tagged and attached to the right topic, so the session's scope
    // is the one thing that keeps the count at 0.
    EXPECT_EQ(seal_topic_notes(db, "foreign", theirs).value(), 0u);
}

TEST_F(TopicsTest, SessionsWithOpenTopicsListsEachSessionOfTheScopeOnce) {
    session("s2");
    session("s3");
    session("foreign", test::kOtherScope);
    // Three open topics in one session would list "s1" three times if the result were not reduced
    // to distinct sessions.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_topic(db, "s1", "A", std::nullopt, i, i));
    auto closed = open_topic(db, "s2", "B", std::nullopt, 1.0, 1).value();
    ASSERT_TRUE(close_topic(db, closed, 2, 2.0));
    ASSERT_TRUE(open_topic(db, "s3", "C", std::nullopt, 1.0, 1));
    ASSERT_TRUE(open_topic(db, "foreign", "D", std::nullopt, 1.0, 1));
    auto sessions = sessions_with_open_topics(db).value();
    // Sorted first so that the check does not depend on the order in which sessions are returned.
    // "s2" is absent because its one topic is closed, and "foreign" because of its scope.
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(sessions, (std::vector<std::string>{"s1", "s3"}));
}

}  // namespace
}  // namespace qv::db

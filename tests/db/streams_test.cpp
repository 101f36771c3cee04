#include "db/streams.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "db/database.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::db {
namespace streams_test {

constexpr std::string_view kOtherScope = "account:1111111111111111111111111111111111111111111111111111111111111111";

struct StreamsTest : ::testing::Test {
    test::TempDir dir{"db-streams"};
    Database db = test::open_db(dir.path());

    std::string stream(std::string_view name) { return create_stream(db, name, std::nullopt, std::nullopt).value(); }
    std::string other_scope_stream(std::string_view name) {
        std::string id = new_uuid_v4();
        EXPECT_TRUE(db.execute("INSERT INTO meeting_streams (id, name, local_scope) VALUES (?1, ?2, ?3)",
                               {id, name, kOtherScope}));
        return id;
    }
    void session(std::string_view id, int minutes_ago = 0) {
        ASSERT_TRUE(create_session(db, id, std::nullopt));
        ASSERT_TRUE(db.execute("UPDATE sessions SET started_at = datetime('now', ?1) WHERE id = ?2",
                               {fmt::format("-{} minutes", minutes_ago), id}));
    }
    std::string stream_of(std::string_view session) {
        return test::text_of(db, fmt::format("SELECT stream_id FROM sessions WHERE id = '{}'", session));
    }
    // session_count of every listed stream, by id.
    std::map<std::string, int> counts() {
        std::map<std::string, int> out;
        auto list = list_streams(db).value();
        for (const auto& s : list) out[s["id"].get<std::string>()] = s["session_count"].get<int>();
        return out;
    }
};

TEST_F(StreamsTest, CreateAndListWithAlphabeticalKeys) {
    auto id = create_stream(db, "Weekly sync", "Team check-in", "recurring").value();
    EXPECT_TRUE(is_uuid(id));
    auto list = list_streams(db).value();
    ASSERT_EQ(list.size(), 1u);
    auto created = list[0]["created_at"].get<std::string>();
    EXPECT_EQ(list[0].dump(), fmt::format(R"({{"created_at":"{}","description":"Team check-in","id":"{}",)"
                                          R"("name":"Weekly sync","session_count":0,"stream_type":"recurring",)"
                                          R"("tags":null}})",
                                          created, id));
    auto bare = stream("Bare");
    auto listed = list_streams(db).value();
    for (const auto& s : listed) {
        if (s["id"] != bare) continue;
        EXPECT_TRUE(s["description"].is_null());
        EXPECT_TRUE(s["stream_type"].is_null());
        EXPECT_TRUE(s["tags"].is_null());
    }
}

TEST_F(StreamsTest, NamesRepeatAndAreFoundIgnoringAsciiCase) {
    auto a = stream("Weekly Sync");
    auto b = stream("Weekly Sync");
    EXPECT_NE(a, b);
    EXPECT_EQ(list_streams(db).value().size(), 2u);
    other_scope_stream("Board meeting");

    struct Case {
        std::string name;
        bool found;
    };
    const Case cases[] = {
        {"Weekly Sync", true}, {"weekly sync", true}, {"WEEKLY SYNC", true},
        {" Weekly Sync", false}, {"Weekly Sync ", false}, {"Weekly", false}, {"Board meeting", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = find_stream_by_name(db, c.name);
        EXPECT_EQ(found.has_value(), c.found);
        if (found) {
            EXPECT_TRUE(*found == a || *found == b) << *found;
        }
    }
}

TEST_F(StreamsTest, SessionCountsFollowAttachMovesAndArchiving) {
    auto a = stream("A");
    auto b = stream("B");
    session("old", 30);
    session("mid", 20);
    session("archived", 10);
    session("new", 5);
    for (auto s : {"old", "mid", "archived", "new"}) ASSERT_TRUE(add_session_to_stream(db, s, a));
    ASSERT_TRUE(archive_session(db, "archived", "done"));
    EXPECT_EQ(counts(), (std::map<std::string, int>{{a, 3}, {b, 0}}));

    auto sessions = get_stream_sessions(db, a).value();
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"old", "mid", "new"}));   // oldest first, archived left out
    EXPECT_EQ(sessions[0].stream_id, a);

    ASSERT_TRUE(add_session_to_stream(db, "new", b));
    EXPECT_EQ(counts(), (std::map<std::string, int>{{a, 2}, {b, 1}}));

    // A stream of another scope, or no stream, or a session that is not there: nothing changes,
    // and the call says which of the two was missing instead of answering success.
    auto theirs = other_scope_stream("Theirs");
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, local_scope) VALUES ('their_session', ?1)", {kOtherScope}));
    const std::pair<std::pair<std::string, std::string>, std::string> refused[] = {
        {{"old", theirs}, "Stream not found: " + theirs},
        {{"old", "no-such-stream"}, "Stream not found: no-such-stream"},
        {{"no-such-session", b}, "Session not found: no-such-session"},
        {{"their_session", b}, "Session not found: their_session"},
    };
    for (const auto& [ids, error] : refused) {
        auto r = add_session_to_stream(db, ids.first, ids.second);
        ASSERT_FALSE(r) << ids.first;
        EXPECT_EQ(r.error().message(), error);
        EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    }
    EXPECT_EQ(stream_of("old"), a);
    EXPECT_TRUE(add_session_to_stream(db, "old", a)) << "already there is no failure";
}

TEST_F(StreamsTest, DeleteDetachesSessionsAndPreps) {
    auto a = stream("A");
    auto keep = stream("Keep");
    session("s1");
    session("s2");
    ASSERT_TRUE(add_session_to_stream(db, "s1", a));
    ASSERT_TRUE(add_session_to_stream(db, "s2", keep));
    ASSERT_TRUE(db.execute("INSERT INTO meeting_prep (id, title, stream_id) VALUES ('p1', 'Prep', ?1)", {a}));

    ASSERT_TRUE(delete_stream(db, a));
    EXPECT_EQ(stream_of("s1"), "NULL");
    EXPECT_EQ(stream_of("s2"), keep);
    EXPECT_EQ(test::text_of(db, "SELECT COALESCE(stream_id, 'NULL') FROM meeting_prep WHERE id = 'p1'"), "NULL");
    EXPECT_EQ(test::count_rows(db, "sessions"), 2);
    EXPECT_EQ(counts(), (std::map<std::string, int>{{keep, 1}}));
    EXPECT_TRUE(delete_stream(db, "no-such-stream"));

    auto theirs = other_scope_stream("Theirs");
    EXPECT_TRUE(delete_stream(db, theirs));
    EXPECT_EQ(test::count_rows(db, "meeting_streams", fmt::format("id = '{}'", theirs)), 1);
}

}  // namespace streams_test
}  // namespace qv::db

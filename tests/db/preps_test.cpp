/*
 * Covers meeting preps: creating them, updating one field by name, reading one by id or by
 * session, and listing them. A prep belongs to the scope active when it is created, and is visible
 * while that scope is active. The single-prep reads return an optional, so a missing, foreign or
 * unreadable prep comes back as nullopt, while the list and the writes can report an error. Lookup
 * by session follows continued_from backwards, so a prep linked to an earlier meeting is found
 * from its continuations.
 */
#include "db/preps.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "meeting_fixture.h"

namespace qv::db {
namespace {

struct PrepsTest : ::testing::Test, test::MeetingDb {
    void prep(std::string_view id, std::string_view title = "Weekly sync") {
        ASSERT_TRUE(create_meeting_prep(db, id, title, std::nullopt, std::nullopt, std::nullopt));
    }
    // Goes through the checked update, so the session must already exist in the active scope.
    void link(std::string_view prep_id, std::string_view session_id) {
        ASSERT_TRUE(update_meeting_prep_field(db, prep_id, "session_id", session_id));
    }
    // Sessions s0 (the newest) back to s<n>, each continuing the next older one.
    void chain(int n) {
        // Runs from the oldest session to the newest, so the one a row points to already exists.
        // s<n> gets no link and ends the chain; chain(10) makes eleven sessions, s0 to s10.
        for (int i = n; i >= 0; --i) {
            session(fmt::format("s{}", i));
            if (i < n)
                exec("UPDATE sessions SET continued_from = ?1 WHERE id = ?2",
                     {fmt::format("s{}", i + 1), fmt::format("s{}", i)});
        }
    }
    static std::vector<std::string> keys(const nlohmann::json& j) {
        std::vector<std::string> out;
        for (const auto& item : j.items()) out.push_back(item.key());
        return out;
    }
    static std::vector<std::string> ids(const std::vector<nlohmann::json>& rows) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r["id"].get<std::string>());
        return out;
    }
};

// The three reads return different sets of keys: 25 by id, 23 by session (without
// last_extraction_result and stream_id) and 10 in the list, which adds created_at. notes_hash is
// stored but is not among the keys read by id.
TEST_F(PrepsTest, ObjectsCarryTheirKeysAndValueRules) {
    session("s1");
    ASSERT_TRUE(create_meeting_prep(db, "p1", "Acme renewal", "Dana, Lee", std::nullopt, "Close it"));
    link("p1", "s1");
    // Written by SQL because the update function refuses 2 for is_likely_meeting and takes no
    // NULL. The reader must cope with both: NULL attendees become 0, and 2 becomes true.
    exec(
        "UPDATE meeting_prep SET attendee_count = NULL, is_likely_meeting = 2, context_cache = '{\"a\":1}', "
        "notes_hash = 'abc' WHERE id = 'p1'");

    auto prep = get_meeting_prep(db, "p1").value();
    EXPECT_EQ(keys(prep), (std::vector<std::string>{"attendee_count",
                                                    "calendar_name",
                                                    "context_cache",
                                                    "generated_notes",
                                                    "goal",
                                                    "id",
                                                    "is_likely_meeting",
                                                    "last_extraction_result",
                                                    "meeting_location",
                                                    "people",
                                                    "prep_chat",
                                                    "research_plan",
                                                    "scheduled_end_at",
                                                    "scheduled_start_at",
                                                    "session_id",
                                                    "source_external_id",
                                                    "source_id",
                                                    "status",
                                                    "stream_id",
                                                    "talking_points",
                                                    "title",
                                                    "tooltip_definitions",
                                                    "topics",
                                                    "uploaded_docs",
                                                    "video_url"}));
    EXPECT_EQ(prep["attendee_count"], 0);
    EXPECT_EQ(prep["is_likely_meeting"], true);
    EXPECT_EQ(prep["status"], "prep");
    EXPECT_EQ(prep["people"], "Dana, Lee");
    EXPECT_EQ(prep["topics"], nullptr);
    EXPECT_EQ(prep["context_cache"], "{\"a\":1}");  // stored text, not parsed

    auto by_session = get_meeting_prep_by_session(db, "s1").value();
    EXPECT_EQ(by_session.size(), 23u);
    EXPECT_FALSE(by_session.contains("last_extraction_result"));
    EXPECT_FALSE(by_session.contains("stream_id"));

    auto list = list_meeting_preps(db).value();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(keys(list[0]),
              (std::vector<std::string>{"attendee_count", "calendar_name", "created_at", "id", "meeting_location",
                                        "people", "scheduled_end_at", "scheduled_start_at", "status", "title"}));
    EXPECT_EQ(list[0]["attendee_count"], 0);

    for (auto [stored, want] : {std::pair{"0", false}, std::pair{"NULL", false}, std::pair{"1", true}}) {
        exec(fmt::format("UPDATE meeting_prep SET is_likely_meeting = {}", stored));
        EXPECT_EQ(get_meeting_prep(db, "p1").value()["is_likely_meeting"], want) << stored;
    }
    // A row without a status cannot be read and counts as missing.
    exec("UPDATE meeting_prep SET status = NULL");
    EXPECT_EQ(get_meeting_prep(db, "p1"), std::nullopt);
    EXPECT_TRUE(list_meeting_preps(db).value().empty());
}

// Names are matched whole and with case: "Title" fails, and so does a longer string that merely
// contains a valid name. The id and created_at columns exist but cannot be set this way.
TEST_F(PrepsTest, UpdateRefusesNamesOutsideTheAllowListWithoutRunningAStatement) {
    prep("p1");
    for (const char* field : {"Title", "id", "local_scope", "created_at", "title = 'x', status", ""}) {
        SCOPED_TRACE(field);
        db.inject_fault({});  // any statement would fail and consume it
        auto r = update_meeting_prep_field(db, "p1", field, "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("Invalid field: {}", field));
        // A fault still pending means no statement has consumed it, so the refusal came before the
        // database was touched.
        EXPECT_TRUE(db.fault_pending());
        // Left in place, the fault would hit the SELECT after the loop.
        db.clear_fault();
    }
    EXPECT_EQ(text("SELECT title FROM meeting_prep"), "Weekly sync");
}

// Text values are not trimmed: the blanks around the title are stored and read back.
TEST_F(PrepsTest, UpdateStoresTheValueAsGiven) {
    prep("p1");
    ASSERT_TRUE(update_meeting_prep_field(db, "p1", "title", "  Renewal  "));
    ASSERT_TRUE(update_meeting_prep_field(db, "p1", "notes_hash", "ff00"));
    ASSERT_TRUE(update_meeting_prep_field(db, "p1", "status", "live"));
    EXPECT_EQ(text("SELECT title || '|' || notes_hash || '|' || status FROM meeting_prep"), "  Renewal  |ff00|live");
    // An id of no prep changes nothing and succeeds.
    EXPECT_TRUE(update_meeting_prep_field(db, "nope", "title", "x"));
}

// Values arrive as text and must be plain digits, so a blank, a sign, a fraction and an empty
// string are refused. 99999999999999999999 has 20 digits and exceeds the 64-bit maximum of about
// 9.2e18.
TEST_F(PrepsTest, IntegerFieldsTakeOnlyWhatTheReadersCanRead) {
    prep("p1");
    struct Case {
        const char* field;
        const char* value;
        bool ok;
    };
    const Case cases[] = {
        {"attendee_count", "12", true},      {"attendee_count", "0", true},
        {"attendee_count", "007", true},     {"attendee_count", "-1", false},
        {"attendee_count", "1.5", false},    {"attendee_count", "", false},
        {"attendee_count", "twelve", false}, {"attendee_count", " 3", false},
        {"attendee_count", "+3", false},     {"attendee_count", "99999999999999999999", false},
        {"is_likely_meeting", "1", true},    {"is_likely_meeting", "0", true},
        {"is_likely_meeting", "2", false},   {"is_likely_meeting", "true", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}={}", c.field, c.value));
        auto r = update_meeting_prep_field(db, "p1", c.field, c.value);
        if (c.ok) {
            ASSERT_TRUE(r);
            // typeof shows that the digits were stored as an integer and not as the text passed
            // in.
            EXPECT_EQ(text(fmt::format("SELECT typeof({}) FROM meeting_prep", c.field)), "integer");
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), fmt::format("Invalid value for {}: {}", c.field, c.value));
        }
        // Checked after refusals too: an unreadable stored value would make the whole prep come
        // back as nullopt.
        ASSERT_TRUE(get_meeting_prep(db, "p1"));
    }
    // "007" was the last count accepted and reads back as 7; the refused values after it changed
    // nothing.
    EXPECT_EQ(get_meeting_prep(db, "p1").value()["attendee_count"], 7);
}

// A link made of blanks skips the session check and is stored unchanged. Other ids must name a
// session of the active scope; a foreign one is refused like a missing one, and the earlier value
// stays.
TEST_F(PrepsTest, SessionLinkIsCheckedUnlessBlank) {
    prep("p1");
    session("theirs", test::kOtherScope);
    ASSERT_TRUE(update_meeting_prep_field(db, "p1", "session_id", "   "));
    EXPECT_EQ(text("SELECT session_id FROM meeting_prep"), "   ");
    for (const char* missing : {"no-such-session", "theirs"}) {
        auto r = update_meeting_prep_field(db, "p1", "session_id", missing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), fmt::format("Session not found: {}", missing));
    }
    EXPECT_EQ(text("SELECT session_id FROM meeting_prep"), "   ");
}

// The starting session counts towards the ten. From s0 the walk covers s0 to s9, so a prep on s9
// is found and one on s10 is not; from s1 it covers s1 to s10 and finds it.
TEST_F(PrepsTest, SessionLookupFollowsContinuationsUpToTenSessions) {
    chain(10);
    prep("p9");
    prep("p10");
    link("p9", "s9");
    EXPECT_EQ(get_meeting_prep_by_session(db, "s0").value()["id"], "p9");  // nine steps back
    // Without this, p9 would be found on s9 and s10 would not matter.
    exec("UPDATE meeting_prep SET session_id = NULL WHERE id = 'p9'");
    link("p10", "s10");
    EXPECT_EQ(get_meeting_prep_by_session(db, "s0"), std::nullopt);  // ten steps back
    EXPECT_EQ(get_meeting_prep_by_session(db, "s1").value()["id"], "p10");
}

// a, b and c continue one another in a circle, so the walk has to end by itself when no prep turns
// up. Preps on the same session are ranked by creation time, then by insert order.
TEST_F(PrepsTest, SessionLookupEndsOnLoopsAndPrefersTheNewerPrep) {
    for (const char* s : {"a", "b", "c"}) session(s);
    exec("UPDATE sessions SET continued_from = CASE id WHEN 'a' THEN 'b' WHEN 'b' THEN 'c' ELSE 'a' END");
    EXPECT_EQ(get_meeting_prep_by_session(db, "a"), std::nullopt);

    prep("older");
    prep("newer");
    link("older", "c");
    link("newer", "c");
    exec("UPDATE meeting_prep SET created_at = '2026-01-01 09:00:00' WHERE id = 'older'");
    EXPECT_EQ(get_meeting_prep_by_session(db, "a").value()["id"], "newer");
    // Created within the same second: the later insert still wins.
    exec("UPDATE meeting_prep SET created_at = '2026-01-01 09:00:00'");
    EXPECT_EQ(get_meeting_prep_by_session(db, "a").value()["id"], "newer");
    // An empty link ends the chain.
    exec("UPDATE sessions SET continued_from = '' WHERE id = 'a'");
    // Both preps are still linked to c, but a no longer leads there.
    EXPECT_EQ(get_meeting_prep_by_session(db, "a"), std::nullopt);
}

// The sort key is the scheduled start, or the creation time if there is none. The even preps share
// one early creation time, so sorting by creation alone would push them to the end. Days 25 down
// to 6 make the 20 expected rows.
TEST_F(PrepsTest, ListHoldsTwentyLatestByStartOrCreation) {
    // Even preps are scheduled on day i, odd ones only created on day i: one key orders both.
    for (int i = 1; i <= 25; ++i) {
        std::string id = fmt::format("p{:02}", i);
        prep(id);
        std::string day = fmt::format("2026-03-{:02} 10:00:00", i);
        if (i % 2 == 0) {
            exec("UPDATE meeting_prep SET scheduled_start_at = ?1, created_at = '2026-01-01 00:00:00' WHERE id = ?2",
                 {day, id});
        } else {
            exec("UPDATE meeting_prep SET created_at = ?1 WHERE id = ?2", {day, id});
        }
    }
    std::vector<std::string> want;
    for (int i = 25; i >= 6; --i) want.push_back(fmt::format("p{:02}", i));
    EXPECT_EQ(ids(list_meeting_preps(db).value()), want);
}

// Once the account is cleared, the prep made under it can no longer be read, listed or changed.
// The update still reports success, so the unchanged title is confirmed by direct SQL.
TEST_F(PrepsTest, AnotherScopesPrepIsInvisible) {
    ASSERT_TRUE(db.set_active_local_account("ann@example.com"));
    prep("ann-prep", "Ann's");
    ASSERT_TRUE(db.clear_active_local_account());
    prep("legacy-prep", "Mine");

    EXPECT_EQ(get_meeting_prep(db, "ann-prep"), std::nullopt);
    EXPECT_EQ(ids(list_meeting_preps(db).value()), std::vector<std::string>{"legacy-prep"});
    EXPECT_TRUE(update_meeting_prep_field(db, "ann-prep", "title", "Changed"));
    EXPECT_EQ(text("SELECT title FROM meeting_prep WHERE id = 'ann-prep'"), "Ann's");

    ASSERT_TRUE(db.set_active_local_account("ann@example.com"));
    EXPECT_EQ(get_meeting_prep(db, "ann-prep").value()["title"], "Ann's");
    EXPECT_EQ(get_meeting_prep(db, "legacy-prep"), std::nullopt);
}

// A scope stored as a blob cannot be read. Create, list and update pass that failure on instead of
// falling back to another scope. The two single reads turn it into nullopt, which looks the same
// as a missing prep.
TEST_F(PrepsTest, AFailedScopeReadFailsWritesAndReadsAsNoPrep) {
    prep("p1");
    session("s1");
    link("p1", "s1");
    // Has to follow the set-up, because creating and linking a prep fail from here on.
    exec("INSERT INTO user_profile (key, value) VALUES ('qel.active_local_scope', x'01')");
    EXPECT_FALSE(
        create_meeting_prep(db, "p2", "Would land in the wrong scope", std::nullopt, std::nullopt, std::nullopt));
    EXPECT_FALSE(list_meeting_preps(db));
    EXPECT_FALSE(update_meeting_prep_field(db, "p1", "title", "x"));
    EXPECT_EQ(get_meeting_prep(db, "p1"), std::nullopt);
    EXPECT_EQ(get_meeting_prep_by_session(db, "s1"), std::nullopt);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_prep"), 1);
}

}  // namespace
}  // namespace qv::db

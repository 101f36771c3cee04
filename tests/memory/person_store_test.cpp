/*
 * Exercises three ways of writing a person to the people table and the ordered listing read from
 * it. One way is keyed by id; the other two find the person by name, either in a single call or by
 * storing the name and then linking a session. The parameterized suite drives all three through
 * one function signature and reads the row back with plain SQL, so the differences show up as
 * different expected strings. The keyed path keeps the name as given and counts every write, while
 * the name paths trim it, match it without regard to ASCII case and count only a new session. The
 * remaining tests cover refusals, failed reads and sort order, each on a fresh fixture.
 */
#include "memory/person_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/uuid.h"
#include "db/people.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::memory {
namespace person_store_test {

struct PeopleTest : ::testing::Test {
    // Declared first so that it is destroyed last: the store and the database opened inside this
    // directory are released before it.
    qv::test::TempDir dir{"memory-people"};
    std::shared_ptr<db::Database> db = std::make_shared<db::Database>(qv::test::open_db(dir.path()));
    PersonStore store{db};

    // name|role|first|last|count of one person, NULL shown as "NULL".
    std::string row(std::string_view id) {
        // Neither name nor meeting_count goes through COALESCE, so a NULL in either would turn the
        // whole concatenated string into NULL.
        auto rows = db->query(
            "SELECT name || '|' || COALESCE(role, 'NULL') || '|' || COALESCE(first_seen_session, 'NULL') || '|' || "
            "COALESCE(last_seen_session, 'NULL') || '|' || meeting_count FROM people WHERE id = ?1",
            {id}, [](const db::Statement& r) { return r.text(0); });
        // A failed query and an absent row both give "missing", so a test cannot tell the two
        // apart from this value.
        if (!rows || rows->size() != 1) return "missing";
        return rows->front();
    }
    std::int64_t people() { return qv::test::count_rows(*db, "people"); }
};

// One write of a person through one of the three paths; returns the person's id.
// `known_id` is the stored person's id for the path keyed by id.
using Write = std::function<std::string(PeopleTest&, const std::string& known_id, std::string_view name,
                                        std::optional<std::string_view> session)>;

struct WritePathCase {
    // Also serves as the test name suffix, so it must be unique within the suite and hold only
    // letters, digits and underscores.
    const char* name;
    Write write;
    // A new person " Dana Reyes " with session s1 / without a session:
    std::string new_with_session;
    std::string new_without_session;
    // The stored "Dana Reyes" (role CFO, count 1, seen s1) written as "dana reyes" without a
    // role, with s2 twice, then once without a session:
    std::string after_s2_twice;
    std::string after_no_session;
};

// GoogleTest finds this by argument-dependent lookup, which is why it sits in the same namespace
// as the type.
void PrintTo(const WritePathCase& c, std::ostream* os) { *os << c.name; }

class WritePaths : public PeopleTest, public ::testing::WithParamInterface<WritePathCase> {};

TEST_P(WritePaths, KeyNamingCountingAndSeenSessions) {
    const auto& c = GetParam();
    // The fresh uuid matters only to the path keyed by id; the name paths ignore it and return the
    // id they stored.
    std::string id = c.write(*this, new_uuid_v4(), " Dana Reyes ", "s1");
    EXPECT_EQ(row(id), c.new_with_session);
    std::string other = c.write(*this, new_uuid_v4(), "Lee Park", std::nullopt);
    EXPECT_EQ(row(other), c.new_without_session);

    // Brings the three paths to one starting row. The keyed path has stored the name with its
    // outer spaces, so without this reset the name paths and the keyed path would start from
    // different names. The count stays at 1.
    ASSERT_TRUE(db->execute("UPDATE people SET name = 'Dana Reyes', role = 'CFO' WHERE id = ?1", {id}));
    // The name paths ignore the id passed here, so getting the same id back proves that "dana
    // reyes" matched the stored "Dana Reyes".
    for (int i = 0; i < 2; ++i) EXPECT_EQ(c.write(*this, id, "dana reyes", "s2"), id);
    EXPECT_EQ(row(id), c.after_s2_twice);
    EXPECT_EQ(c.write(*this, id, "dana reyes", std::nullopt), id);
    EXPECT_EQ(row(id), c.after_no_session);
    // Dana and Lee only: none of the repeated writes added a row.
    EXPECT_EQ(people(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    People, WritePaths,
    ::testing::Values(
        WritePathCase{"upsert_person",
                      [](PeopleTest& t, const std::string& known_id, std::string_view name,
                         std::optional<std::string_view> session) {
                          // The absent role leaves CFO in place. The count goes 1 for the insert,
                          // 3 after two writes with s2, and 4 after the write without a session.
                          EXPECT_TRUE(db::upsert_person(*t.db, known_id, name, std::nullopt, std::nullopt, session));
                          return known_id;
                      },
                      " Dana Reyes |NULL|s1|s1|1", "Lee Park|NULL|NULL|NULL|1", "dana reyes|CFO|s1|s2|3",
                      "dana reyes|CFO|s1|s2|4"},
        WritePathCase{
            "upsert_person_by_name",
            [](PeopleTest& t, const std::string&, std::string_view name, std::optional<std::string_view> session) {
                // Without a session a new person starts at 0. Dana goes to 1 with s1 and to 2 with
                // the first s2; the second s2 and the write without a session leave 2.
                auto person = db::upsert_person_by_name(*t.db, name, session);
                EXPECT_TRUE(person) << person.error().message();
                return person ? (*person)["id"].get<std::string>() : std::string();
            },
            "Dana Reyes|NULL|s1|s1|1", "Lee Park|NULL|NULL|NULL|0", "Dana Reyes|CFO|s1|s2|2", "Dana Reyes|CFO|s1|s2|2"},
        WritePathCase{
            "person_store",
            [](PeopleTest& t, const std::string&, std::string_view name, std::optional<std::string_view> session) {
                // This path takes two steps: the name alone creates a row with count 0, and
                // link_session then fills the seen sessions and raises the count.
                auto id = t.store.upsert_by_name(name);
                EXPECT_TRUE(id) << id.error().message();
                // EXPECT_TRUE does not stop the function, so this return keeps a failed result
                // from being dereferenced below.
                if (!id) return std::string();
                if (session) {
                    EXPECT_TRUE(t.store.link_session(*id, *session));
                }
                return *id;
            },
            "Dana Reyes|NULL|s1|s1|1", "Lee Park|NULL|NULL|NULL|0", "Dana Reyes|CFO|s1|s2|2",
            "Dana Reyes|CFO|s1|s2|2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeopleTest, ByNameReturnsThePersonObjectAndCountsEachNewSession) {
    auto first = db::upsert_person_by_name(*db, "Dana", "s1").value();
    // Comparing the whole dump also catches an added or dropped key. The doubled braces are fmt
    // escapes for single ones.
    EXPECT_EQ(first.dump(), fmt::format(R"({{"id":"{}","meeting_count":1,"name":"Dana","notes":null,)"
                                        R"("organization":null,"role":null}})",
                                        first["id"].get<std::string>()));
    auto again = db::upsert_person_by_name(*db, "DANA", "s3").value();
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["meeting_count"], 2);
    // Without a session a known name comes back unchanged.
    EXPECT_EQ(db::upsert_person_by_name(*db, "dana", std::nullopt).value(), again);
}

TEST_F(PeopleTest, OnlyAsciiLettersFoldForTheNameMatch) {
    auto upper = store.upsert_by_name("\xC3\x89mile").value();  // "Émile"
    auto lower = store.upsert_by_name("\xC3\xA9mile").value();  // "émile"
    EXPECT_NE(upper, lower);
    // The two accented letters differ in their second byte, 0x89 against 0xA9. Only "mile" folds,
    // so each spelling finds its own row.
    EXPECT_NE(db::upsert_person_by_name(*db, "\xC3\xA9MILE", std::nullopt).value()["id"], upper);
    EXPECT_EQ(db::upsert_person_by_name(*db, "\xC3\x89MILE", std::nullopt).value()["id"], upper);
}

TEST_F(PeopleTest, BlankNamesAreRefusedBeforeAnyStatement) {
    for (const char* blank : {"", "   ", "\t\n"}) {
        SCOPED_TRACE(testing::PrintToString(blank));
        // Arms a fault without a filter. If it is still pending after both calls, neither of them
        // ran a statement that used it up.
        db->inject_fault({});
        auto by_name = db::upsert_person_by_name(*db, blank, "s1");
        ASSERT_FALSE(by_name);
        EXPECT_EQ(by_name.error().message(), "person name cannot be empty");
        auto stored = store.upsert_by_name(blank);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message(), "upsert_by_name: empty name");
        EXPECT_TRUE(db->fault_pending());
        // Disarmed before the next round and before the row count after the loop, which runs a
        // statement of its own.
        db->clear_fault();
    }
    EXPECT_EQ(people(), 0);
}

TEST_F(PeopleTest, LinkSessionCountsOnceAndIgnoresUnknownIds) {
    auto id = store.upsert_by_name("Dana").value();
    ASSERT_TRUE(store.link_session(id, "s1"));
    ASSERT_TRUE(store.link_session(id, "s1"));
    EXPECT_EQ(row(id), "Dana|NULL|s1|s1|1");
    ASSERT_TRUE(store.link_session(id, "s2"));
    EXPECT_EQ(row(id), "Dana|NULL|s1|s2|2");
    // An unknown id is a success that changes nothing, so callers cannot use the result to learn
    // whether the person exists.
    EXPECT_TRUE(store.link_session("no-such-person", "s1"));
    EXPECT_EQ(people(), 1);
    // A failed read of the last session counts anyway rather than never.
    db->inject_fault({.sql_contains = "SELECT last_seen_session"});
    ASSERT_TRUE(store.link_session(id, "s2"));
    EXPECT_EQ(row(id), "Dana|NULL|s1|s2|3");
}

TEST_F(PeopleTest, UpsertByIdKeepsAbsentFieldsAndReplacesGivenOnes) {
    ASSERT_TRUE(db::upsert_person(*db, "p1", "Dana", "CFO", "Acme", "s1"));
    // Name and organization are given and replace the old values; role and session are absent and
    // keep CFO and s1. The count still rises to 2.
    ASSERT_TRUE(db::upsert_person(*db, "p1", "Dana R.", std::nullopt, "Beta", std::nullopt));
    EXPECT_EQ(qv::test::text_of(*db,
                            "SELECT name || '|' || role || '|' || organization || '|' || last_seen_session || "
                            "'|' || meeting_count FROM people"),
              "Dana R.|CFO|Beta|s1|2");
}

TEST_F(PeopleTest, PeopleNeverSeenListLast) {
    ASSERT_TRUE(db::upsert_person(*db, "never", "Ann", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(db::upsert_person(*db, "old", "Bo", std::nullopt, std::nullopt, "2026-a"));
    ASSERT_TRUE(db::upsert_person(*db, "new", "Cy", std::nullopt, std::nullopt, "2026-b"));
    // Has the latest session, so it would head the list if its unreadable count did not drop it.
    ASSERT_TRUE(db::upsert_person(*db, "bad", "Di", std::nullopt, std::nullopt, "2026-c"));
    ASSERT_TRUE(db->execute("UPDATE people SET meeting_count = NULL WHERE id = 'bad'"));  // unreadable: skipped
    // This local hides the fixture's people() method for the rest of the test.
    auto people = db::get_people(*db).value();
    std::vector<std::string> ids;
    for (const auto& p : people) ids.push_back(p["id"].get<std::string>());
    EXPECT_EQ(ids, (std::vector<std::string>{"new", "old", "never"}));
}

}  // namespace person_store_test
}  // namespace qv::memory

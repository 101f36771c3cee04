/*
 * Exercises meeting notes: adding, listing, editing, tagging and deleting them, plus the telemetry
 * line a listing logs and the pinned or dismissed sections of a prep. The fixture holds two
 * sessions, s1 in the active scope and "foreign" in another. Adding a note to a session out of
 * scope is an error, while listing or changing notes out of scope succeeds without showing or
 * touching them. That is why several tests confirm the outcome by direct SQL, which sees both
 * scopes.
 */
#include "db/notes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <nlohmann/json.hpp>

#include "db/state.h"
#include "meeting_fixture.h"
#include "support/log_capture.h"

namespace qv::db {
namespace {

struct NotesTest : ::testing::Test, test::MeetingDb {
    void SetUp() override {
        session("s1");
        session("foreign", test::kOtherScope);
    }
    std::vector<std::string> ids(const std::vector<MeetingNote>& notes) {
        std::vector<std::string> out;
        for (const auto& n : notes) out.push_back(n.id);
        return out;
    }
    // Reads the table directly, so foreign and dismissed notes show up too, sorted by id and not
    // in list order.
    std::vector<std::string> note_ids() {
        return test::texts(db, "SELECT id FROM meeting_notes ORDER BY id");
    }
};

// n2 is stored second but listed first because it has no timestamp. Tags travel as the stored
// text, so the JSON holds a string with escaped quotes and not an array.
TEST_F(NotesTest, MeetingNoteJsonKeepsFieldOrderAndTagsAsText) {
    ASSERT_TRUE(add_note(db, "n1", "s1", "Ship on Friday", 93.5, 17, R"(["ai","decision"])"));
    ASSERT_TRUE(add_note(db, "n2", "s1", "Plain", std::nullopt, std::nullopt, "[]"));
    exec("UPDATE meeting_notes SET created_at = '2026-12-16 10:00:00'");
    auto notes = get_notes(db, "s1").value();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(nlohmann::ordered_json(notes).dump(),
              R"([{"id":"n2","session_id":"s1","text":"Plain","timestamp_seconds":null,"linked_segment_seq":null,)"
              R"("tags":"[]","created_at":"2026-12-16 10:00:00","status":"active","topic_id":null},)"
              R"({"id":"n1","session_id":"s1","text":"Ship on Friday","timestamp_seconds":93.5,)"
              R"("linked_segment_seq":17,"tags":"[\"ai\",\"decision\"]","created_at":"2026-12-16 10:00:00",)"
              R"("status":"active","topic_id":null}])");
}

// A foreign and a missing session give the same NotFound error, and neither leaves a row. A
// repeated note id fails on the constraint instead of replacing the note.
TEST_F(NotesTest, AddingNeedsASessionOfTheActiveScope) {
    for (const char* session_id : {"foreign", "missing"}) {
        SCOPED_TRACE(session_id);
        auto r = add_note(db, "n1", session_id, "text", std::nullopt, std::nullopt, "[]");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), std::string("Session not found: ") + session_id);
        EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    }
    EXPECT_TRUE(note_ids().empty());
    ASSERT_TRUE(add_note(db, "n1", "s1", "text", std::nullopt, std::nullopt, "[]"));
    auto again = add_note(db, "n1", "s1", "text", std::nullopt, std::nullopt, "[]");
    ASSERT_FALSE(again);
    EXPECT_EQ(primary_code(again.error()), kSqliteConstraint);
    // The same session becomes visible once its scope is active.
    exec("INSERT INTO user_profile (key, value) VALUES ('qel.active_local_scope', ?1)", {test::kOtherScope});
    // The active scope is looked up in user_profile when the call runs, so the session refused
    // above now accepts a note.
    EXPECT_TRUE(add_note(db, "n2", "foreign", "text", std::nullopt, std::nullopt, "[]"));
}

// No timestamp sorts first, the two notes at 20.0 follow by creation time (10:00:01 before
// 10:00:05), and 50.0 comes last. Sealed and NULL statuses are listed. The dismissed note is
// hidden, although its timestamp of 1.0 would place it second.
TEST_F(NotesTest, ListingOrdersByTimestampWithNoneFirstAndHidesDismissed) {
    struct Row {
        const char* id;
        std::optional<double> ts;
        const char* created;
        std::optional<std::string> status;
    };
    const Row rows[] = {
        {"late", 50.0, "2026-12-16 10:00:00", "active"},
        {"tie-second", 20.0, "2026-12-16 10:00:05", "sealed"},
        {"tie-first", 20.0, "2026-12-16 10:00:01", std::nullopt},
        {"no-time", std::nullopt, "2026-12-16 10:00:09", "active"},
        {"dismissed", 1.0, "2026-12-16 10:00:00", "dismissed"},
    };
    for (const auto& r : rows) {
        exec("INSERT INTO meeting_notes (id, session_id, text, timestamp_seconds, created_at, status) "
             "VALUES (?1, 's1', 'x', ?2, ?3, ?4)",
             {r.id, r.ts, r.created, r.status});
    }
    exec("INSERT INTO meeting_notes (id, session_id, text) VALUES ('theirs', 'foreign', 'x')");
    EXPECT_EQ(ids(get_notes(db, "s1").value()), (std::vector<std::string>{"no-time", "tie-first", "tie-second", "late"}));
    EXPECT_TRUE(get_notes(db, "foreign").value().empty());
}

// X'00' is a blob where the reader expects text. The call reports a type mismatch and returns no
// notes, not even the readable one.
TEST_F(NotesTest, AnUnreadableRowFailsTheList) {
    note("good", "s1");
    exec("INSERT INTO meeting_notes (id, session_id, text) VALUES ('bad', 's1', X'00')");
    auto notes = get_notes(db, "s1");
    ASSERT_FALSE(notes);
    EXPECT_EQ(primary_code(notes.error()), kSqliteMismatch);
}

// Every operation runs on a foreign note, an unknown id and a note in scope. The first two succeed
// without effect, so the status does not tell a caller whether a note was changed.
TEST_F(NotesTest, NoteOperationsTouchOnlyNotesOfTheActiveScope) {
    struct Op {
        const char* name;
        std::function<Status(std::string_view)> run;
        const char* column;
        const char* want;   // the column of the note in scope afterwards; nullptr: deleted
    };
    const Op ops[] = {
        {"update_note", [&](std::string_view id) { return update_note(db, id, "edited"); }, "text", "edited"},
        {"set_note_status", [&](std::string_view id) { return set_note_status(db, id, "dismissed"); }, "status",
         "dismissed"},
        {"tag_note_with_topic", [&](std::string_view id) { return tag_note_with_topic(db, id, "t-1"); }, "topic_id",
         "t-1"},
        {"delete_note", [&](std::string_view id) { return delete_note(db, id); }, "text", nullptr},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.name);
        exec("DELETE FROM meeting_notes");
        note("mine", "s1");
        note("theirs", "foreign");
        ASSERT_TRUE(op.run("theirs"));
        ASSERT_TRUE(op.run("no-such-note"));
        // Covers the columns the operations write in one string. COALESCE is needed because ||
        // with a NULL topic would turn the whole string into NULL.
        EXPECT_EQ(text("SELECT text || '/' || status || '/' || COALESCE(topic_id, '-') FROM meeting_notes "
                       "WHERE id = 'theirs'"),
                  "text/active/-");
        ASSERT_TRUE(op.run("mine"));
        if (op.want) {
            EXPECT_EQ(text(std::string("SELECT ") + op.column + " FROM meeting_notes WHERE id = 'mine'"), op.want);
        } else {
            EXPECT_EQ(note_ids(), (std::vector<std::string>{"theirs"}));
        }
    }
}

// A tag must equal a whole entry of the JSON array, with case counting and no wildcards.
// generated-2 has a space after its comma and the entries swapped, so the match cannot depend on
// one fixed spelling of the text. Tags that are NULL or not JSON match nothing and must not make
// the call fail.
TEST_F(NotesTest, DeletingByTagMatchesWholeTagsOnly) {
    struct Case {
        const char* tag;
        std::vector<std::string> deleted;
    };
    const Case cases[] = {
        {"meeting-notes", {"generated", "generated-2"}},
        {"key", {}},   // not "key-point"
        {"Meeting-Notes", {}},
        {"%", {}},
        {"meeting_notes", {}},   // "_" is no wildcard
        {"ai", {"generated", "generated-2", "key-point"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        exec("DELETE FROM meeting_notes");
        note("generated", "s1", R"(["ai","meeting-notes"])");
        note("generated-2", "s1", R"(["meeting-notes", "ai"])");
        note("key-point", "s1", R"(["ai","key-point"])");
        note("not-json", "s1", "meeting-notes, key");
        note("theirs", "foreign", R"(["ai","meeting-notes"])");
        exec("INSERT INTO meeting_notes (id, session_id, text, tags) VALUES ('null-tags', 's1', 'x', NULL)");
        auto n = delete_notes_by_tag(db, "s1", c.tag);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(*n, c.deleted.size());
        auto left = note_ids();
        for (const auto& gone : c.deleted) EXPECT_EQ(std::count(left.begin(), left.end(), gone), 0) << gone;
        // Six notes are stored per case, the foreign one included: "ai" removes three of s1 and
        // leaves 3.
        EXPECT_EQ(left.size(), 6 - c.deleted.size());
    }
    EXPECT_EQ(delete_notes_by_tag(db, "foreign", "meeting-notes").value(), 0u);

    // The note just written survives the clean-up of its predecessors.
    exec("DELETE FROM meeting_notes");
    note("generated", "s1", R"(["ai","meeting-notes"])");
    note("generated-2", "s1", R"(["ai","meeting-notes"])");
    // The last argument names a note to keep: both match the tag, generated is spared, and the
    // count is 1.
    EXPECT_EQ(delete_notes_by_tag(db, "s1", "meeting-notes", "generated").value(), 1u);
    auto left = note_ids();
    EXPECT_EQ(std::count(left.begin(), left.end(), "generated"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), "generated-2"), 0);
}

// Sizes are summed first and then cut to whole units of 1024. The first read sees 1000 characters
// and logs 0KB; the second sees 1000 + 1100 = 2100 and logs 2KB, where cutting per note would give
// 0 + 1 = 1.
TEST_F(NotesTest, TelemetryLineCountsNotesAndWholeKilobytesOfText) {
    session("a-session-with-a-long-id");
    reset_telemetry_counters();
    test::LogCapture log(/*quiet=*/true);
    ASSERT_TRUE(add_note(db, "n1", "a-session-with-a-long-id", std::string(1000, 'x'), 1.0, 1, "[]"));
    ASSERT_TRUE(get_notes(db, "a-session-with-a-long-id"));
    ASSERT_TRUE(add_note(db, "n2", "a-session-with-a-long-id", std::string(1100, 'y'), 2.0, 2, "[]"));
    ASSERT_TRUE(get_notes(db, "a-session-with-a-long-id"));
    auto lines = log.lines_starting("[db-telemetry]");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(
        "[db-telemetry] caller=get_notes session=a-sessio window_req=full window_act=1 count=1 ~0KB "))
        << lines[0];
    EXPECT_TRUE(lines[1].starts_with(
        "[db-telemetry] caller=get_notes session=a-sessio window_req=full window_act=2 count=2 ~2KB "))
        << lines[1];
}

// Setting a state adds a row without looking for an earlier one, so pinning h1 twice yields its
// preview twice. A pinned section whose preview is NULL is left out of the list.
TEST_F(NotesTest, PinnedAndDismissedSectionsOfAPrep) {
    ASSERT_TRUE(set_notes_state(db, "prep-1", "h1", "Budget is tight", "pinned"));
    ASSERT_TRUE(set_notes_state(db, "prep-1", "h1", "Budget is tight", "pinned"));
    ASSERT_TRUE(set_notes_state(db, "prep-1", "h2", "Old agenda", "dismissed"));
    ASSERT_TRUE(set_notes_state(db, "prep-2", "h3", "Other prep", "pinned"));
    exec("INSERT INTO notes_user_state (id, prep_id, section_hash, content_preview, state) "
         "VALUES ('no-preview', 'prep-1', 'h4', NULL, 'pinned')");
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes_user_state WHERE prep_id = 'prep-1' AND section_hash = 'h1'"), 2);
    EXPECT_EQ(get_pinned_notes(db, "prep-1").value(), (std::vector<std::string>{"Budget is tight", "Budget is tight"}));
    EXPECT_EQ(get_dismissed_notes(db, "prep-1").value(), (std::vector<std::string>{"Old agenda"}));
    EXPECT_TRUE(get_dismissed_notes(db, "prep-9").value().empty());
}

}  // namespace
}  // namespace qv::db

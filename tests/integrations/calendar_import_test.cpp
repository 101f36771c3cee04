// Calendar events into meeting preps on a real listener.db: what each stored-item state does, the
// run and source bookkeeping, the event key and metadata texts that earlier imports stored, the
// likely-meeting test, and two imports of one source at once.
#include "integrations/calendar_events.h"
#include "integrations/calendar_import.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/preps.h"
#include "store_fixture.h"

namespace qv::integrations {
namespace {

using test_support::IntegrationsStore;

// An event with every sign of a meeting: a location, three attendees and a work-like calendar, so
// the import makes a prep for it. Its uid is the one that item() looks up by default. Tests that
// need several events must change the uid, or the events would share one stored item.
CalendarEvent meeting(std::string title = "Standup") {
    return CalendarEvent{.uid = "evt-1",
                         .title = std::move(title),
                         .calendar = "Team",
                         .start_at = "2025-03-12T14:30:00Z",
                         .end_at = "2025-03-12T15:00:00Z",
                         .location = "Room 4",
                         .notes = "Agenda",
                         .attendee_count = 3,
                         .video_url = std::nullopt};
}

// The counterpart that gets no prep: a personal calendar, no location, no attendees and no link.
// It carries the same uid as meeting(), so either one meets the item stored under "evt-1". The end
// is left unset, which the calendar listing test relies on.
CalendarEvent errand() {
    return CalendarEvent{.uid = "evt-1", .title = "Dentist", .calendar = "Personal", .start_at = "2025-03-12T09:00:00Z"};
}

struct CalendarImport : IntegrationsStore {
    // A failed start is recorded as a non-fatal failure and yields an empty id, so the test
    // carries on and may report follow-up failures too.
    std::string run(std::string_view source = kIcsFiles) {
        auto id = start_run(db, source, "calendar_file");
        EXPECT_TRUE(id) << id.error().message();
        return id ? *id : "";
    }
    // Starts a fresh run on each call and finishes it with these events. A test that imports twice
    // therefore leaves two rows in local_import_runs, and queries on that table without a WHERE
    // suit tests that import once. On an error the caller gets a default result after the failure
    // is recorded.
    LocalImportResult import(const std::vector<CalendarEvent>& events, std::string_view source = kIcsFiles) {
        auto result = finish_calendar_import(db, run(source), source, events);
        EXPECT_TRUE(result) << result.error().message();
        return result ? *result : LocalImportResult{};
    }
    // The column name is pasted into the SQL, so an expression would work as well. COALESCE turns
    // NULL into the text "<null>", which lets a test tell an unset column from an empty one.
    std::string item(std::string_view column, std::string_view external_id = "evt-1") {
        return text(fmt::format("SELECT COALESCE({}, '<null>') FROM local_source_items WHERE external_id = '{}'",
                                column, external_id));
    }
    std::int64_t preps() { return number("SELECT COUNT(*) FROM meeting_prep"); }
    std::string prep(std::string_view column, std::string_view id) {
        return text(fmt::format("SELECT COALESCE({}, '<null>') FROM meeting_prep WHERE id = '{}'", column, id));
    }
};

// The stored item an event meets, and what the import must leave.
struct StoredCase {
    const char* name;
    bool item;            // an item exists under the event's key
    bool same_hash;       // ... with the hash the event has now
    bool with_prep;       // ... pointing at the prep "stored-prep"
    // Picks the event that is imported: meeting() when true, errand() when false.
    bool likely;
    // The counts this one import must report. An item that already existed gives 0 imported even
    // when it is updated, and the prep count can be 1 without a new prep, as in
    // prep_changed_likely.
    std::int64_t imported, prep;
    const char* kind;        // the item's mapped kind afterwards
    const char* mapped_id;   // "stored-prep", "<new>" or "<null>"
    const char* item_title;  // the item's title afterwards
    const char* prep_title;  // the stored prep's title afterwards (when there is one)
};

// Joins the database fixture to the parameter interface, so every row of the table runs against
// its own fixture object.
class StoredItem : public CalendarImport, public ::testing::WithParamInterface<StoredCase> {};

TEST_P(StoredItem, DecidesItemAndPrep) {
    const auto& c = GetParam();
    // The incoming titles differ from "Old title" on the item and "Stored" on the prep. Whichever
    // title is found afterwards shows which of the two rows the import rewrote.
    CalendarEvent event = c.likely ? meeting("Standup renamed") : errand();
    if (c.with_prep) {
        ASSERT_TRUE(db::create_meeting_prep(db, "stored-prep", "Stored", std::nullopt, std::nullopt, std::nullopt));
    }
    if (c.item) {
        // The hash covers the metadata text and the likely flag, but not the title. With same_hash
        // set, the item therefore counts as unchanged although its stored title differs from the
        // event's, which is why such rows can still end with "Old title".
        const std::string hash =
            c.same_hash ? stable_hash(calendar_event_metadata(event, c.likely)) : std::string("0000000000000000");
        // Stays empty without a prep, so the item is stored with no mapped id and reads back as
        // "<null>".
        std::optional<std::string_view> mapped;
        if (c.with_prep) mapped = "stored-prep";
        // Seeds the item as an earlier import could have left it. Its kind follows the stored prep
        // and not the incoming event, so a row can begin as "meeting_prep" and meet an event that
        // is no longer likely.
        ASSERT_TRUE(record_source_item(db,
                                       SourceItem{.source_id = kIcsFiles,
                                                  .external_id = "evt-1",
                                                  .source_type = "calendar",
                                                  .item_type = "calendar_event",
                                                  .title = "Old title",
                                                  .content_hash = hash,
                                                  .mapped_kind = c.with_prep ? "meeting_prep" : "calendar_event",
                                                  .mapped_id = mapped},
                                       nlohmann::json::object()));
    }

    auto result = import({event});
    EXPECT_EQ(result.imported_count, c.imported);
    EXPECT_EQ(result.prep_count, c.prep);
    EXPECT_EQ(result.failure_count, 0);
    EXPECT_EQ(item("mapped_kind"), c.kind);
    EXPECT_EQ(item("title"), c.item_title);
    const std::string mapped = item("mapped_id");
    // The id of a new prep can't be known beforehand, so the test follows the item's mapped id to
    // the prep row and checks that row's title and source key.
    if (std::string_view(c.mapped_id) == "<new>") {
        EXPECT_NE(mapped, "stored-prep");
        EXPECT_EQ(prep("title", mapped), "Standup renamed");
        EXPECT_EQ(prep("source_external_id", mapped), "evt-1");
    } else {
        EXPECT_EQ(mapped, c.mapped_id);
    }
    if (c.with_prep) {
        EXPECT_EQ(prep("title", "stored-prep"), c.prep_title);
    }
    // Guards against stray preps: the stored one plus a new one where expected. For
    // no_prep_id_likely that is 0 + 1, for prep_changed_likely 1 + 0, since the stored prep is
    // updated in place.
    EXPECT_EQ(preps(), (c.with_prep ? 1 : 0) + (std::string_view(c.mapped_id) == "<new>" ? 1 : 0));
}

// Two rows are easy to misread. In prep_same_hash_likely both counts are 0 and the item keeps "Old
// title", yet the prep is rewritten to "Standup renamed". In changed_not_likely_keeps_prep_id the
// item turns into a plain calendar event but still holds the prep's id, and the prep itself is
// untouched.
INSTANTIATE_TEST_SUITE_P(
    CalendarImport, StoredItem,
    ::testing::Values(
        StoredCase{"none_not_likely", false, false, false, false, 1, 0, "calendar_event", "<null>", "Dentist", ""},
        StoredCase{"none_likely", false, false, false, true, 1, 1, "meeting_prep", "<new>", "Standup renamed", ""},
        StoredCase{"same_hash_not_likely", true, true, false, false, 0, 0, "calendar_event", "<null>", "Old title", ""},
        StoredCase{"changed_not_likely_keeps_prep_id", true, false, true, false, 0, 0, "calendar_event",
                   "stored-prep", "Dentist", "Stored"},
        StoredCase{"no_prep_id_likely", true, true, false, true, 0, 1, "meeting_prep", "<new>", "Standup renamed", ""},
        StoredCase{"prep_same_hash_likely", true, true, true, true, 0, 0, "meeting_prep", "stored-prep", "Old title",
                   "Standup renamed"},
        StoredCase{"prep_changed_likely", true, false, true, true, 0, 1, "meeting_prep", "stored-prep",
                   "Standup renamed", "Standup renamed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pins the less obvious mappings: the calendar name becomes the topics and the notes become the
// goal. The people column stays null even with three attendees, because the event carries a number
// and no names.
TEST_F(CalendarImport, NewPrepCarriesTheEventsCalendarFields) {
    auto result = import({meeting()});
    ASSERT_EQ(result.prep_count, 1);
    const std::string id = item("mapped_id");
    EXPECT_EQ(prep("title", id), "Standup");
    EXPECT_EQ(prep("topics", id), "Team");
    EXPECT_EQ(prep("goal", id), "Agenda");
    EXPECT_EQ(prep("people", id), "<null>");
    EXPECT_EQ(prep("status", id), "prep");
    EXPECT_EQ(prep("scheduled_start_at", id), "2025-03-12T14:30:00Z");
    EXPECT_EQ(prep("scheduled_end_at", id), "2025-03-12T15:00:00Z");
    EXPECT_EQ(prep("calendar_name", id), "Team");
    EXPECT_EQ(prep("meeting_location", id), "Room 4");
    EXPECT_EQ(prep("attendee_count", id), "3");
    EXPECT_EQ(prep("source_id", id), "ics_files");
    EXPECT_EQ(prep("is_likely_meeting", id), "1");
    EXPECT_EQ(prep("local_scope", id), "local_legacy");
    EXPECT_EQ(item("source_type"), "calendar");
    EXPECT_EQ(item("item_type"), "calendar_event");
    // Recomputed with the likely flag set, because the flag is part of the hashed text. Hashing
    // with false would give another value, and the next import would take the event as changed.
    EXPECT_EQ(item("content_hash"), stable_hash(calendar_event_metadata(meeting(), true)));
}

// An empty list is a valid import and not a failure: the run still completes and the source is
// still marked ready.
TEST_F(CalendarImport, NoEventsCompletesARunOfZeros) {
    auto result = import({});
    EXPECT_EQ(result.message, "Imported 0 local calendar events.");
    EXPECT_EQ(result.source_id, "ics_files");
    // In SQL, joining with || gives NULL as soon as one operand is NULL. One comparison therefore
    // also proves that none of these columns was left unset.
    EXPECT_EQ(text("SELECT status || ' ' || source_item_count || ' ' || imported_count || ' ' || prep_count || ' ' || "
                   "failure_count || ' ' || error_json FROM local_import_runs"),
              "completed 0 0 0 0 []");
    EXPECT_EQ(text("SELECT status || ' ' || permission_status || ' ' || item_count FROM local_sources "
                   "WHERE id = 'ics_files'"),
              "ready file_selected 0");
}

// A title of only spaces and tabs drops the event without counting it as a failure. It still
// counts as seen: the run and the source record 2 items while 1 is imported.
TEST_F(CalendarImport, BlankTitleIsSkippedYetCounted) {
    CalendarEvent blank = meeting("  \t ");
    // A uid of its own keeps the skipped event apart from "evt-1", so the lookup below can show
    // that no item was stored for it.
    blank.uid = "blank";
    auto result = import({blank, meeting()});
    EXPECT_EQ(result.imported_count, 1);
    EXPECT_EQ(result.failure_count, 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_source_items WHERE external_id = 'blank'"), 0);
    EXPECT_EQ(number("SELECT source_item_count FROM local_import_runs"), 2);
    EXPECT_EQ(number("SELECT item_count FROM local_sources WHERE id = 'ics_files'"), 2);
}

TEST_F(CalendarImport, MissingTitleBecomesUntitledMeeting) {
    CalendarEvent untitled = meeting();
    // No title at all is treated differently from a blank one: the event is imported under a
    // substitute title instead of being skipped.
    untitled.title.reset();
    import({untitled});
    EXPECT_EQ(prep("title", item("mapped_id")), "Untitled meeting");
}

// Equal hashes mean nothing is counted as imported or updated, but the event's fields are written
// to the preps again. Edits made by hand to those fields are lost on the next import.
TEST_F(CalendarImport, SameEventsTwiceImportNothingButRewriteTheirPreps) {
    CalendarEvent other = meeting("Review");
    other.uid = "evt-2";
    import({meeting(), other});
    const std::string id = item("mapped_id");
    // Without a WHERE this changes both preps, so the checks below can't pass on values left over
    // from the first import.
    exec("UPDATE meeting_prep SET title = 'Edited by hand', meeting_location = 'Elsewhere'");

    auto again = import({meeting(), other});
    EXPECT_EQ(again.imported_count, 0);
    EXPECT_EQ(again.prep_count, 0);
    EXPECT_EQ(prep("title", id), "Standup");
    EXPECT_EQ(prep("meeting_location", id), "Room 4");
    EXPECT_EQ(preps(), 2);
    // The source still shows 2 after a run that imported 0, so this column is not the count of the
    // latest run.
    EXPECT_EQ(number("SELECT imported_count FROM local_sources WHERE id = 'ics_files'"), 2);
}

TEST_F(CalendarImport, WhiteSpaceNotesKeepTheStoredGoal) {
    import({meeting()});
    const std::string id = item("mapped_id");
    CalendarEvent blank_notes = meeting();
    // The notes are part of the metadata, so this event has a new hash and takes the path for
    // changed events. Notes of white space alone count as no notes there, and the stored goal
    // survives.
    blank_notes.notes = " \n ";
    import({blank_notes});
    EXPECT_EQ(prep("goal", id), "Agenda");
}

// The item outlives its prep and still holds the deleted id. That id keeps the import from making
// a new prep, so a prep the user removed doesn't come back when the event changes, and the missing
// row is no failure.
TEST_F(CalendarImport, DeletedPrepIsNotRecreated) {
    import({meeting()});
    exec("DELETE FROM meeting_prep");
    CalendarEvent moved = meeting();
    // Moving the start changes the hash. Without it the second import would only cover the
    // unchanged event.
    moved.start_at = "2025-03-13T14:30:00Z";
    auto again = import({moved});
    EXPECT_EQ(again.failure_count, 0);
    EXPECT_EQ(preps(), 0);
}

// Switching the active account changes the scope that the second import works in. The item still
// maps to the first scope's prep, which must keep its title and start, and the mismatch is not
// counted as a failure.
TEST_F(CalendarImport, AnotherScopesPrepIsLeftAlone) {
    import({meeting()});
    const std::string id = item("mapped_id");
    ASSERT_TRUE(db.set_active_local_account("dana@example.com"));
    CalendarEvent moved = meeting("Moved");
    // A new title alone would leave the hash as it was, since the metadata omits it; the new start
    // makes this a changed event.
    moved.start_at = "2025-03-13T14:30:00Z";
    auto again = import({moved});
    EXPECT_EQ(again.failure_count, 0);
    EXPECT_EQ(prep("title", id), "Standup");
    EXPECT_EQ(prep("scheduled_start_at", id), "2025-03-12T14:30:00Z");
}

// One event's error must not end the run. The fault hits the first matching insert, which belongs
// to "evt-1", and the second event then goes through, giving 1 failure, 1 imported and 1 prep.
TEST_F(CalendarImport, FailingPrepInsertCountsOneFailureAndGoesOn) {
    CalendarEvent second = meeting("Review");
    second.uid = "evt-2";
    db.inject_fault({.sql_contains = "INSERT INTO meeting_prep"});
    auto result = import({meeting(), second});
    EXPECT_EQ(result.failure_count, 1);
    EXPECT_EQ(result.imported_count, 1);
    EXPECT_EQ(result.prep_count, 1);
    // No item may remain for the failed event. A leftover would make the next import treat the
    // event as already known.
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_source_items WHERE external_id = 'evt-1'"), 0);
    EXPECT_EQ(item("title", "evt-2"), "Review");
    EXPECT_EQ(number("SELECT failure_count FROM local_import_runs"), 1);
    EXPECT_EQ(number("SELECT failure_count FROM local_sources WHERE id = 'ics_files'"), 1);
}

// The prep and its item are one write: an event whose item insert fails (as a kill between the
// two would) leaves no prep behind, and the next import makes exactly one.
TEST_F(CalendarImport, AnEventsPrepAndItemAreWrittenTogether) {
    // Hits the item's insert and not the prep's, so the prep's write has to be undone along with
    // it. The fault is spent after this import, which is why the second one succeeds.
    db.inject_fault({.sql_contains = "INSERT OR IGNORE INTO local_source_items"});
    auto failed = import({meeting()});
    EXPECT_EQ(failed.failure_count, 1);
    EXPECT_EQ(failed.prep_count, 0);
    EXPECT_EQ(preps(), 0);

    auto again = import({meeting()});
    EXPECT_EQ(again.failure_count, 0);
    EXPECT_EQ(again.prep_count, 1);
    EXPECT_EQ(preps(), 1);
    // The join counts preps that an item points at. Together with the plain count of 1 it shows
    // that the sole prep is the one the item maps to.
    EXPECT_EQ(number("SELECT COUNT(*) FROM meeting_prep p JOIN local_source_items i ON i.mapped_id = p.id"), 1);
}

// Names are kept once each, in byte order and untrimmed, and blank ones are left out. " Work"
// comes before "Home" because a space sorts below the letters.
TEST_F(CalendarImport, DesktopCalendarRecordsItsCalendarNames) {
    std::vector<CalendarEvent> events;
    for (const char* name : {"Home", " Work", "Home", "  "}) {
        CalendarEvent e = errand();
        // Both "Home" events get the same uid, so the input also holds a duplicate key.
        e.uid = std::string("evt-") + name;
        e.calendar = name;
        events.push_back(e);
    }
    import(events, kMacosCalendar);
    EXPECT_EQ(text("SELECT json_extract(metadata_json, '$.calendars') FROM local_sources WHERE id = 'macos_calendar'"),
              R"([" Work","Home"])");
    EXPECT_EQ(text("SELECT json_extract(metadata_json, '$.account_authority') FROM local_sources "
                   "WHERE id = 'macos_calendar'"),
              "macOS Internet Accounts");
    EXPECT_EQ(text("SELECT permission_status FROM local_sources WHERE id = 'macos_calendar'"), "granted");
}

TEST_F(CalendarImport, TwoImportsOfOneSourceAtOnceMakeOnePrepPerEvent) {
    std::vector<CalendarEvent> events;
    for (int i = 0; i < 100; ++i) {
        CalendarEvent e = meeting(fmt::format("Meeting {}", i));
        e.uid = fmt::format("evt-{}", i);
        events.push_back(e);
    }
    // Holds each thread until both have opened a handle and started a run, so that the two imports
    // overlap instead of running one after the other.
    std::latch both_ready(2);
    auto import_on_own_handle = [&] {
        // A handle per thread on the same directory makes the two imports meet in the database
        // itself, as two separate connections would.
        auto own = test::open_db(dir.path());
        auto run_id = start_run(own, kIcsFiles, "calendar_file");
        both_ready.arrive_and_wait();
        // Checked after the latch on purpose. A failed ASSERT returns from the lambda, and
        // returning before arriving at the latch would leave the other thread waiting forever.
        ASSERT_TRUE(run_id);
        auto result = finish_calendar_import(own, *run_id, kIcsFiles, events);
        ASSERT_TRUE(result) << result.error().message();
    };
    // The lambda and the events are shared by reference, so both threads must be joined before the
    // test's locals go away.
    std::thread a(import_on_own_handle), b(import_on_own_handle);
    a.join();
    b.join();
    // Both imports offer the same 100 events, so a race between looking up an item and inserting
    // it would show as more than 100 preps. The join below also finds a prep that no item points
    // at.
    EXPECT_EQ(preps(), 100);
    EXPECT_EQ(number("SELECT COUNT(*) FROM meeting_prep p JOIN local_source_items i ON i.mapped_id = p.id"), 100);
}

// Earlier imports stored these keys and hashes: they must come out byte for byte.
TEST(CalendarEventKey, ReproducesStoredKeys) {
    struct Case {
        const char* name;
        CalendarEvent event;
        std::string want;
    };
    // A uid is used as it stands, spaces included, and the title then plays no part. Without one
    // the key is 16 hex digits, even when title and start are both missing. A changed key would
    // miss the stored item, and the event would be imported again as new. In the last case the
    // literal is split after \x01 because the following "f" would otherwise be read as another hex
    // digit.
    const Case cases[] = {
        {"uid_verbatim", {.uid = " abc ", .title = "Standup"}, " abc "},
        {"title_and_start", {.title = " Standup ", .start_at = "2025-03-12T14:30:00Z"}, "3dab5d9ec52e675e"},
        {"no_start", {.title = "Standup"}, "6ad4c6c4e4834ffc"},
        {"no_title", {}, "b5c60d1591bb779f"},
        {"escaped_start", {.title = "Standup", .start_at = "a\"b\\c\td\ne\x01" "f'g"}, "9860f1af7479a638"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(calendar_event_key(c.event), c.want);
    }
}

TEST(CalendarEventMetadata, IsTheCompactSortedText) {
    // The title is set to show that it stays out of the text. The other values mix outer spaces, a
    // tab, a quote, a backslash, a control character and non-ASCII letters, whose exact spelling
    // decides the hash.
    const CalendarEvent event{.title = "ignored",
                              .calendar = "Équipe",
                              .start_at = "2025-03-12",
                              .location = " Room\t4 ",
                              .notes = "line\nquote\" back\\ bell\x07 \xE2\x82\xAC",
                              .attendee_count = 2};
    // Keys come in alphabetical order, absent values are written as null, spaces are kept and
    // UTF-8 is left unescaped. Since content hashes are taken from this text, a change in spacing
    // or escaping would make unchanged events look changed. The second argument lands in
    // likely_meeting, so a new verdict alone also changes the hash.
    EXPECT_EQ(calendar_event_metadata(event, true),
              "{\"attendee_count\":2,\"calendar\":\"Équipe\",\"end_at\":null,\"likely_meeting\":true,"
              "\"location\":\" Room\\t4 \",\"notes\":\"line\\nquote\\\" back\\\\ bell\\u0007 \xE2\x82\xAC\","
              "\"start_at\":\"2025-03-12\",\"video_url\":null}");
}

TEST(LikelyMeeting, FollowsPlaceAttendeesLinksAndCalendars) {
    // Hosts with nothing configured. An empty marker is found inside any text, so the test must
    // skip such markers or every event would look like a meeting.
    const VideoServiceHosts none{};
    struct Case {
        const char* name;
        CalendarEvent event;
        bool want;
        // Null means the configured hosts are used; a case sets it to judge the event against
        // other hosts.
        const VideoServiceHosts* hosts = nullptr;
    };
    // One sign is enough: an attendee, a work-like calendar name, or a video link in the notes or
    // the url field. Zero attendees and a location of spaces are no signs. The link in the notes
    // is matched regardless of letter case.
    const Case cases[] = {
        {"spaces_in_personal", {.calendar = "Personal", .location = "   ", .attendee_count = 0}, false},
        {"spaces_in_work_exchange", {.calendar = "Work Exchange", .location = "   "}, true},
        {"attendees_zero", {.calendar = "Personal", .attendee_count = 0}, false},
        {"attendees_one", {.calendar = "Personal", .attendee_count = 1}, true},
        {"link_only_in_notes", {.calendar = "Personal", .notes = "Join at https://ZOOM.us/j/123"}, true},
        {"teams_link", {.video_url = "https://teams.microsoft.com/l/meetup-join/1"}, true},
        {"company_calendar", {.calendar = "ACME Company"}, true},
        {"no_calendar_no_sign", {.notes = "bring snacks"}, false},
        {"empty_markers_never_match", {.notes = "https://zoom.us/j/1 webex.com"}, false, &none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_likely_meeting(c.event, c.hosts ? *c.hosts : VideoServiceHosts::configured()), c.want);
    }
}

// Links as invitations and their mail scanners write them: the first that joins a meeting is
// taken, a redirect's target when it is one, a room written without its scheme with "https://".
TEST(VideoServiceHosts, TheFirstMeetingLinkIsARoom) {
    struct Case {
        const char* name;
        const char* text;
        // No value means that the text holds no link that joins a meeting.
        std::optional<std::string> want;
    };
    // A known host is not enough: the path must name a room, so download, help and test pages are
    // passed over. A redirect's target ends at the next "&" and is percent-decoded once, so %253a
    // becomes %3a and not a colon. Links without a scheme lose the full stop that ends the
    // sentence. The look-alike cases need the real host to match: in the one with "@", the part
    // before it is user info and the host follows.
    const Case cases[] = {
        {"zoom_download_before_the_room",
         "Install Zoom first: https://zoom.us/download\nJoin: https://us02web.zoom.us/j/81234567890?pwd=Ab12",
         "https://us02web.zoom.us/j/81234567890?pwd=Ab12"},
        {"zoom_help_and_test_pages", "See https://support.zoom.us/hc/en-us and https://zoom.us/test", std::nullopt},
        {"zoom_personal_room", "https://acme.zoom.us/my/dana.reyes", "https://acme.zoom.us/my/dana.reyes"},
        {"google_redirect",
         "Join: https://www.google.com/url?q=https://meet.google.com/abc-defg-hij&sa=D&source=calendar&usg=AOvVaw1",
         "https://meet.google.com/abc-defg-hij"},
        {"google_redirect_encoded",
         "https://www.google.com/url?q=https%3A%2F%2Fmeet.google.com%2Fabc-defg-hij%3Fhs%3D122&sa=D",
         "https://meet.google.com/abc-defg-hij?hs=122"},
        {"redirect_to_a_page_is_passed_over",
         "Agenda https://www.google.com/url?q=https://example.com/agenda&sa=D then https://meet.google.com/xyz-abcd-efg",
         "https://meet.google.com/xyz-abcd-efg"},
        {"mail_scanner_redirect",
         "https://eur01.safelinks.example/?url=https%3A%2F%2Fteams.microsoft.com%2Fl%2Fmeetup-join%2F19%253ameeting_N%2F0"
         "&data=05",
         "https://teams.microsoft.com/l/meetup-join/19%3ameeting_N/0"},
        {"meet_home_and_help", "https://meet.google.com/ and https://meet.google.com/_meet/whoops", std::nullopt},
        {"teams_personal", "Join: https://teams.live.com/meet/9358412345678?p=AbCdEf", "https://teams.live.com/meet/9358412345678?p=AbCdEf"},
        {"teams_download_before_the_room",
         "https://teams.microsoft.com/downloads then <https://teams.microsoft.com/l/meetup-join/19%3ameeting_x/0>",
         "https://teams.microsoft.com/l/meetup-join/19%3ameeting_x/0"},
        {"webex_help_before_the_room", "https://help.webex.com/en-us/article/nrbgtbh https://acme.webex.com/meet/dana",
         "https://acme.webex.com/meet/dana"},
        {"webex_meeting_number", "https://acme.webex.com/acme/j.php?MTID=m2c4f0a", "https://acme.webex.com/acme/j.php?MTID=m2c4f0a"},
        {"zoom_without_scheme", "Zoom: zoom.us/j/5551234567 (passcode 1)", "https://zoom.us/j/5551234567"},
        {"meet_without_scheme_ends_a_sentence", "Call in at meet.google.com/abc-defg-hij.", "https://meet.google.com/abc-defg-hij"},
        {"scheme_less_after_a_page_with_scheme", "https://zoom.us/download or us02web.zoom.us/j/1",
         "https://us02web.zoom.us/j/1"},
        {"look_alike_hosts", "https://zoom.us.example/j/1 https://notzoom.us/j/2 https://zoom.us@example.com/j/3",
         std::nullopt},
        {"host_without_path", "see zoom.us for details", std::nullopt},
        {"mail_address_on_the_host", "write to dana@zoom.us/j", std::nullopt},
    };
    const auto& hosts = VideoServiceHosts::configured();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hosts.first_meeting_link(c.text), c.want);
    }
}

TEST(VideoServiceHosts, MarkersDropTheLastLabel) {
    // Text markers lose what follows the last dot, so a three-label host keeps two labels, and a
    // name without a dot stays whole. Link markers keep the full host and add a slash. The empty
    // entry yields no marker in either list.
    const VideoServiceHosts hosts{{"zoom.us", "", "teams.microsoft.com", "webex"}};
    EXPECT_EQ(hosts.text_markers(), (std::vector<std::string>{"zoom", "teams.microsoft", "webex"}));
    EXPECT_EQ(hosts.link_markers(), (std::vector<std::string>{"zoom.us/", "teams.microsoft.com/", "webex/"}));
    // A service with two hosts: each marks its text and its links, and each has the service's rooms.
    const VideoServiceHosts teams{{"", "", " teams.microsoft.com, teams.live.com ,", ""}};
    EXPECT_EQ(teams.text_markers(), (std::vector<std::string>{"teams.microsoft", "teams.live"}));
    EXPECT_EQ(teams.link_markers(), (std::vector<std::string>{"teams.microsoft.com/", "teams.live.com/"}));
    // The second host in the comma-separated entry gets the same room rules as the first.
    EXPECT_TRUE(teams.is_meeting_link("https://teams.live.com/meet/9358"));
    // That service's entry is blank here, so even a well-formed room link of it is refused.
    EXPECT_FALSE(teams.is_meeting_link("https://zoom.us/j/1"));
}

}  // namespace
}  // namespace qv::integrations

namespace qv::integrations {
namespace {

// Events that became no prep are listed for the calendar; those with a prep are the prep's.
TEST_F(CalendarImport, EventsWithoutAPrepAreListedForTheCalendar) {
    // Spans two whole days from midnight to midnight, so it must be listed as all-day. With no
    // location, attendees or link it becomes no prep.
    CalendarEvent offsite{.uid = "evt-off", .title = "Team offsite", .calendar = "Personal",
                          .start_at = "2025-03-14T00:00:00Z", .end_at = "2025-03-16T00:00:00Z"};
    // This local hides the meeting() helper for the rest of the test. It starts from errand(), and
    // the two attendees set below are what make it likely.
    CalendarEvent meeting = errand();
    meeting.uid = "evt-meet";
    meeting.title = "Design review";
    meeting.attendee_count = 2;
    import({errand(), offsite, meeting});
    auto events = list_calendar_events(db);
    ASSERT_TRUE(events) << events.error().message();
    // Three events went in; the one with a prep is held back, so that it doesn't show both as a
    // prep and as a calendar entry.
    ASSERT_EQ(events->size(), 2u);
    // The offsite on the 14th precedes the dentist on the 12th, although the dentist was imported
    // first.
    EXPECT_EQ((*events)[0].title, "Team offsite");
    EXPECT_TRUE((*events)[0].all_day);
    EXPECT_EQ((*events)[0].end_at, "2025-03-16T00:00:00Z");
    EXPECT_EQ((*events)[1].title, "Dentist");
    EXPECT_FALSE((*events)[1].all_day);
    EXPECT_EQ((*events)[1].calendar, "Personal");
    // An event without an end is still listed, and its end stays unset instead of being filled in.
    EXPECT_EQ((*events)[1].end_at, std::nullopt);
}

TEST(AllDaySpan, OnlyWholeDaysFromMidnightUtc) {
    struct Case {
        const char* start;
        std::optional<std::string> end;
        bool want;
    };
    // Both ends must be at midnight and the end must fall on a later day, so 14 to 17 March passes
    // as three days. Equal ends fail as an empty span, and 09:00 to 09:00 fails although it lasts
    // 24 hours. A missing end and plain dates without a time fail too.
    const Case cases[] = {
        {"2025-03-14T00:00:00Z", "2025-03-15T00:00:00Z", true},
        {"2025-03-14T00:00:00Z", "2025-03-17T00:00:00Z", true},
        {"2025-03-14T00:00:00Z", "2025-03-14T00:00:00Z", false},
        {"2025-03-14T00:00:00Z", "2025-03-14T12:00:00Z", false},
        {"2025-03-14T09:00:00Z", "2025-03-15T09:00:00Z", false},
        {"2025-03-14T00:00:00Z", std::nullopt, false},
        {"2025-03-14", "2025-03-15", false},
    };
    // The cases have no names, so the start and end are printed to identify a failing one, with
    // "-" for a missing end.
    for (const auto& c : cases) EXPECT_EQ(is_all_day_span(c.start, c.end), c.want) << c.start << " " << c.end.value_or("-");
}

}  // namespace
}  // namespace qv::integrations

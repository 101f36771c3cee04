// Calendar files: the line reader on small fixtures, the times it writes (TZ set by each test),
// and the import of a file into a real listener.db, through to the meeting alert it raises.
#include "integrations/ics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "db/state.h"
#include "integrations/ics_format.h"
#include "integrations/meeting_alerts.h"
#include "store_fixture.h"
#include "core/process.h"
#include "support/service_check.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/time_zone.h"

namespace qv::integrations {
namespace {

using test_support::IntegrationsStore;

// One calendar around the given event lines, with CR LF line ends.
std::string calendar(std::initializer_list<std::string_view> event_lines) {
    // Adds no UID of its own, so a case that leaves one out really tests an event without it. The
    // text ends with a line break, so two results can be put one after the other as one file, and
    // the first line can be cut off to place a time zone before the event.
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n";
    for (auto line : event_lines) text += std::string(line) + "\r\n";
    return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The count is checked without stopping the test, so an empty result returns a default event
// instead of reading the front of an empty vector. The comparisons that follow then fail as well,
// but the test does not crash.
CalendarEvent only_event(std::string_view text) {
    auto events = read_ics_events(text);
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? CalendarEvent{} : events.front();
}

// The events are compared whole and not only by title, so a stray CR left in any field would show.
// The unterminated variant drops only the last LF, which must not lose the closing line.
TEST(IcsLines, LineEndsGiveTheSameEvents) {
    const std::string crlf = calendar({"UID:1", "SUMMARY:Standup", "DTSTART:20250312T143000Z"});
    std::string lf = crlf;
    std::erase(lf, '\r');
    std::string unterminated = lf.substr(0, lf.size() - 1);
    std::string cr_only = crlf;
    // With CR alone the reader sees no line end, so the whole text is one line, no BEGIN:VEVENT
    // stands on its own, and the result is empty.
    std::erase(cr_only, '\n');

    const auto want = read_ics_events(crlf);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_EQ(want[0].title, "Standup");
    EXPECT_EQ(read_ics_events(lf), want);
    EXPECT_EQ(read_ics_events(unterminated), want);
    EXPECT_TRUE(read_ics_events(cr_only).empty());
}

// In the first text three folded lines join the description, each losing one blank: the tab before
// SUMMARY:A is the second blank of its line, so it stays, and the words after it are text and not
// a property. A form feed does not mark a continuation; it is trimmed off, and LOCATION starts a
// new line.
TEST(IcsLines, AContinuationLosesOnlyItsFirstBlank) {
    // One space or tab goes, the rest stays; a line is trimmed once it is whole.
    EXPECT_EQ(unfold_ics_lines("DESCRIPTION:Join\r\n   https://zoom.us/j/1 \r\n\tx\r\n \t SUMMARY:A  \r\n"
                               "\fLOCATION:B \r\n"),
              (std::vector<std::string>{"DESCRIPTION:Join  https://zoom.us/j/1 x\t SUMMARY:A", "LOCATION:B"}));
    // A continuation with no line before it has nothing to join and is dropped. An empty line
    // between two properties is kept as an empty entry.
    EXPECT_EQ(unfold_ics_lines(" orphan\nA\n\nB"), (std::vector<std::string>{"A", "", "B"}));
    // Folded before a blank, after it, or inside a word, as exporters fold at 75 bytes.
    for (const char* folded : {"DESCRIPTION:PhillyRising\r\n  to behind\r\n  the",
                               "DESCRIPTION:PhillyRising \r\n to behind \r\n the",
                               "DESCRIPTION:PhillyRis\r\n ing to behind t\r\n\the"}) {
        SCOPED_TRACE(folded);
        EXPECT_EQ(only_event(calendar({"UID:1", folded})).notes, "PhillyRising to behind the");
    }
    // The one blank is the mark of the fold and not part of the text, so a writer that wanted a
    // space has to write two. Here it wrote one, and the words run together.
    auto event = only_event(calendar({"UID:1", "DESCRIPTION:Join", " https://zoom.us/j/1"}));
    EXPECT_EQ(event.notes, "Joinhttps://zoom.us/j/1");
}

// When a property comes twice the later one wins, and names match in any case, so the lower-case
// summary replaces "Planning". A line without a colon is passed over without losing the event. A
// date without a time becomes midnight marked Z, with no zone applied.
TEST(IcsEvents, ReadsPropertiesAsWritten) {
    auto event = only_event(calendar({"UID:abc", "SUMMARY:Planning", "LOCATION:Room 4",
                                      "DESCRIPTION:first\\nsecond\\, kept", "summary:lower case is the same name",
                                      "DTSTART;VALUE=DATE:20250312", "DTEND;VALUE=DATE:20250313", "no colon here"}));
    EXPECT_EQ(event.uid, "ics:abc");
    EXPECT_EQ(event.title, "lower case is the same name");
    EXPECT_EQ(event.calendar, "ICS import");
    EXPECT_EQ(event.location, "Room 4");
    EXPECT_EQ(event.notes, "first\nsecond, kept");
    EXPECT_EQ(event.start_at, "2025-03-12T00:00:00Z");
    EXPECT_EQ(event.end_at, "2025-03-13T00:00:00Z");
    EXPECT_EQ(event.attendee_count, 0);
    EXPECT_FALSE(event.video_url);
}

// Escapes have to be undone in one pass from left to right. An escaped backslash followed by n
// must give a backslash and the letter n; replacing the line-break escape first would find one
// inside it and break the line. An escape that is not known, or a lone backslash at the end, stays
// as written.
TEST(IcsEvents, TextEscapesAreUndone) {
    struct Case {
        const char* name;
        const char* written;
        const char* want;
    };
    const Case cases[] = {
        {"comma", "Fathom Creative\\, Inc.", "Fathom Creative, Inc."},
        {"semicolon", "Room 4\\; East wing", "Room 4; East wing"},
        {"backslash", "C:\\\\Shares\\\\Plans", "C:\\Shares\\Plans"},
        {"line_breaks", "one\\ntwo\\Nthree", "one\ntwo\nthree"},
        {"escaped_backslash_then_n", "a\\\\nb", "a\\nb"},
        {"unknown_escape_kept", "50\\% off", "50\\% off"},
        {"trailing_backslash_kept", "end\\", "end\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same text goes through title, location and notes, so a property that skipped the
        // unescaping would fail on its own.
        auto event = only_event(calendar({"UID:1", fmt::format("SUMMARY:{}", c.written),
                                          fmt::format("LOCATION:{}", c.written), fmt::format("DESCRIPTION:{}", c.written)}));
        EXPECT_EQ(event.title, c.want);
        EXPECT_EQ(event.location, c.want);
        EXPECT_EQ(event.notes, c.want);
    }
}

TEST(IcsEvents, AQuotedParameterMayHoldColonsAndSemicolons) {
    // The split is at the first colon outside quotes, so the colon in "a:b;c" does not end the
    // parameters, and the value keeps all its later colons. Looking up "p" finds P and returns its
    // value without the quotes. In the last line the quote never closes, its only colon is
    // therefore inside it, and there is no property to return.
    const auto prop = split_ics_property(R"(X-A;P="a:b;c";Q=d:value:with:colons)");
    ASSERT_TRUE(prop);
    EXPECT_EQ(prop->name, "X-A");
    EXPECT_EQ(prop->params, R"(P="a:b;c";Q=d)");
    EXPECT_EQ(prop->value, "value:with:colons");
    EXPECT_EQ(ics_parameter(prop->params, "p"), "a:b;c");
    EXPECT_FALSE(split_ics_property(R"(X-A;P="a:b)"));

    // How Exchange and Outlook name their zones.
    const std::string text =
        "BEGIN:VCALENDAR\r\nBEGIN:VTIMEZONE\r\nTZID:(UTC-03:00) Bras\xC3\xADlia\r\nBEGIN:STANDARD\r\n"
        "DTSTART:16010101T000000\r\nTZOFFSETFROM:-0300\r\nTZOFFSETTO:-0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
        calendar({"UID:1", "SUMMARY;LANGUAGE=pt-BR:Reuni\xC3\xA3o",
                  "DTSTART;TZID=\"(UTC-03:00) Bras\xC3\xADlia\":20170511T133000",
                  "DTEND;TZID=\"(UTC-03:00) Bras\xC3\xADlia\":20170511T143000",
                  "ATTENDEE;CN=\"Doe, Jane; PM\";ROLE=REQ-PARTICIPANT:mailto:jane@example.com"})
            .substr(std::string_view("BEGIN:VCALENDAR\r\n").size());
    // The zone is defined in the file under a name with a colon and a letter outside ASCII, and
    // the event refers to it in quotes. At -03:00 the start at 13:30 is 16:30 UTC. The attendee's
    // name holds a comma and a semicolon within quotes and still counts as one attendee.
    auto event = only_event(text);
    EXPECT_EQ(event.title, "Reuni\xC3\xA3o");
    EXPECT_EQ(event.start_at, "2017-05-11T16:30:00Z");
    EXPECT_EQ(event.end_at, "2017-05-11T17:30:00Z");
    EXPECT_EQ(event.attendee_count, 1);
}

TEST(IcsEvents, EventBoundaries) {
    // A BEGIN inside an open event starts over; an event never closed is dropped; lines outside
    // events are ignored.
    const std::string text =
        "SUMMARY:outside\nBEGIN:VEVENT\nSUMMARY:lost\nBEGIN:VEVENT\nUID:kept\nEND:VEVENT\n"
        "BEGIN:VEVENT\nUID:unclosed\nSUMMARY:never closed\n";
    auto events = read_ics_events(text);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].uid, "ics:kept");
    // A title of "lost" here would mean that the second BEGIN:VEVENT kept properties of the first.
    // With nothing carried over the event has no summary and gets the default title.
    EXPECT_EQ(events[0].title, "Untitled meeting");
    EXPECT_TRUE(read_ics_events("BEGIN:VCALENDAR\nEND:VCALENDAR\n").empty());
}

// The event has neither a location nor a link, so its attendees are what makes it a likely meeting
// here. They are counted by line, whether or not a name is given.
TEST(IcsEvents, AttendeesAreCountedAndMakeAMeeting) {
    auto event = only_event(calendar({"UID:1", "SUMMARY:Sync", "ATTENDEE;CN=A:mailto:a@example.com",
                                      "ATTENDEE:mailto:b@example.com", "ATTENDEE:mailto:c@example.com"}));
    EXPECT_EQ(event.attendee_count, 3);
    EXPECT_TRUE(is_likely_meeting(event));
}

// Without a UID the id is a hash of the event's properties, so reading the same text twice gives
// the same id, while a new DTSTAMP gives another. The expected JSON has its keys sorted and holds
// only the number of attendees, not their addresses. Changing that form would give events already
// imported new ids.
TEST(IcsEvents, EventsWithoutUidAreKnownByTheirProperties) {
    const std::string a = calendar({"SUMMARY:Sync", "DTSTAMP:20250301T100000Z", "ATTENDEE:mailto:a@example.com"});
    const std::string fresh = calendar({"SUMMARY:Sync", "DTSTAMP:20250302T100000Z", "ATTENDEE:mailto:a@example.com"});
    const auto uid = only_event(a).uid.value_or("");
    // Four characters for "ics:" and sixteen hex digits. This check stops the test because substr
    // and the search below start at position 4.
    ASSERT_EQ(uid.size(), 4u + 16u);
    EXPECT_EQ(uid.substr(0, 4), "ics:");
    EXPECT_EQ(uid.find_first_not_of("0123456789abcdef", 4), std::string::npos);
    EXPECT_EQ(only_event(a).uid, uid);
    EXPECT_NE(only_event(fresh).uid, uid);
    // The map as compact JSON, the count a number: what earlier imports hashed.
    EXPECT_EQ(uid, "ics:" + stable_hash(R"({"ATTENDEE_COUNT":1,"DTSTAMP":"20250301T100000Z","SUMMARY":"Sync"})"));
}

// Google, Outlook and email reminders sit inside the event as alarms with a DESCRIPTION,
// SUMMARY or ATTENDEE of their own; the event keeps its own.
TEST(IcsEvents, AnAlarmLeavesTheEventItsOwnText) {
    struct Case {
        const char* name;
        std::vector<std::string_view> lines;
        std::string title;
        std::string notes;
        std::optional<std::string> video;
        std::int64_t attendees;
    };
    // In each case the alarm comes after the event's own lines, where a reader that let the later
    // property win would overwrite the notes with the reminder's text. The email alarm also has a
    // SUMMARY and an ATTENDEE, so the title must stay "Board call" and the count 0.
    const Case cases[] = {
        {"google",
         {"UID:g1@google.com", "SUMMARY:Weekly planning",
          "ATTENDEE;CN=dana@example.com;X-NUM-GUESTS=0:mailto:dana@example.com",
          "DESCRIPTION:Join with Google Meet: https://meet.google.com/abc-defg-hij\\nLearn more",
          "BEGIN:VALARM", "ACTION:DISPLAY", "DESCRIPTION:This is an event reminder", "TRIGGER:-P0DT0H10M0S",
          "END:VALARM"},
         "Weekly planning", "Join with Google Meet: https://meet.google.com/abc-defg-hij\nLearn more",
         "https://meet.google.com/abc-defg-hij", 1},
        {"outlook",
         {"UID:0400000082", "SUMMARY;LANGUAGE=en-us:Q3 review",
          "DESCRIPTION:Agenda:\\n1. Budget\\nJoin <https://teams.microsoft.com/l/meetup-join/19>\\n",
          "BEGIN:VALARM", "TRIGGER:-PT15M", "ACTION:DISPLAY", "DESCRIPTION:Reminder", "END:VALARM"},
         "Q3 review", "Agenda:\n1. Budget\nJoin <https://teams.microsoft.com/l/meetup-join/19>\n",
         "https://teams.microsoft.com/l/meetup-join/19", 0},
        {"email_alarm_after_the_event_lines",
         {"UID:e1", "SUMMARY:Board call", "DESCRIPTION:Numbers first", "BEGIN:VALARM", "ACTION:EMAIL",
          "SUMMARY:Alarm notification", "DESCRIPTION:This is an alarm", "ATTENDEE:mailto:me@example.com",
          "TRIGGER:-PT30M", "END:VALARM"},
         "Board call", "Numbers first", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n";
        for (auto line : c.lines) text += std::string(line) + "\r\n";
        auto event = only_event(text + "END:VEVENT\r\nEND:VCALENDAR\r\n");
        EXPECT_EQ(event.title, c.title);
        EXPECT_EQ(event.notes, c.notes);
        EXPECT_EQ(event.video_url, c.video);
        EXPECT_EQ(event.attendee_count, c.attendees);
    }
    // An event without UID keeps the key earlier imports gave it: the alarm's lines are hashed too.
    EXPECT_EQ(only_event(calendar({"SUMMARY:Sync", "BEGIN:VALARM", "DESCRIPTION:Reminder", "END:VALARM"})).uid,
              "ics:" + stable_hash(R"({"BEGIN":"VALARM","DESCRIPTION":"Reminder","END":"VALARM","SUMMARY":"Sync"})"));
}

TEST(IcsEvents, MeetingLinkComesFromTheDescription) {
    struct Case {
        const char* name;
        const char* description;
        std::optional<std::string> want;
    };
    // The link ends before the closing angle bracket, comma or full stop around it. The host is
    // recognised in any case, but the link is returned as it was written. A host name with no path
    // after it is only a mention and gives no link.
    const Case cases[] = {
        {"angle_brackets", "Join: <https://meet.google.com/abc-defg-hij>.", "https://meet.google.com/abc-defg-hij"},
        {"own_case", "Call HTTPS://Zoom.US/j/99, thanks", "HTTPS://Zoom.US/j/99"},
        {"first_of_two", "a https://webex.com/m/1 b https://zoom.us/j/2", "https://webex.com/m/1"},
        {"host_without_path", "see zoom.us for details", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(only_event(calendar({"UID:1", fmt::format("DESCRIPTION:{}", c.description)})).video_url, c.want);
    }
    // The location is searched too, so an event without a description can still have a link.
    EXPECT_EQ(only_event(calendar({"UID:1", "LOCATION:https://zoom.us/j/1"})).video_url, "https://zoom.us/j/1");
}

// Where the join link is looked for, in order: the property a calendar keeps it in, URL when it
// is a meeting (Apple keeps a Webex room there, or any page), the location, the description.
TEST(IcsEvents, TheJoinLinkIsTheKeptPropertyThenAMeetingUrl) {
    struct Case {
        const char* name;
        std::vector<std::string_view> lines;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"apple_webex_room_in_url", {"URL;VALUE=URI:https://acme.webex.com/meet/dana", "DESCRIPTION:Weekly 1:1"},
         "https://acme.webex.com/meet/dana"},
        {"url_of_a_page_gives_way_to_the_description",
         {"URL:https://example.com/events/42", "DESCRIPTION:Join https://zoom.us/j/42"}, "https://zoom.us/j/42"},
        {"kept_property_before_url",
         {"URL:https://acme.webex.com/meet/dana", "X-GOOGLE-CONFERENCE:https://meet.google.com/abc-defg-hij"},
         "https://meet.google.com/abc-defg-hij"},
        {"url_before_location", {"LOCATION:https://zoom.us/j/1", "URL:https://teams.live.com/meet/935"},
         "https://teams.live.com/meet/935"},
        {"google_redirect_in_the_description",
         {"DESCRIPTION:Join with Google Meet: https://www.google.com/url?q=https://meet.google.com/abc-defg-hij&sa"
          "=D&source=calendar&ust=1"},
         "https://meet.google.com/abc-defg-hij"},
        {"download_before_the_room",
         {"DESCRIPTION:New to Zoom? https://zoom.us/download\\nJoin https://zoom.us/j/81234567890"},
         "https://zoom.us/j/81234567890"},
        {"written_without_https", {"LOCATION:Room 4 / zoom.us/j/5551234567"}, "https://zoom.us/j/5551234567"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets the same UID, so its own lines hold nothing but what decides the link.
        std::vector<std::string_view> lines{"UID:1"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        std::string text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n";
        for (auto line : lines) text += std::string(line) + "\r\n";
        EXPECT_EQ(only_event(text + "END:VEVENT\r\nEND:VCALENDAR\r\n").video_url, c.want);
    }
}

// A summary that is present but empty is the writer's choice and is kept; only a missing one gets
// the default title.
TEST(IcsEvents, EmptySummaryStaysEmpty) {
    EXPECT_EQ(only_event(calendar({"UID:1", "SUMMARY:"})).title, "");
    EXPECT_EQ(only_event(calendar({"UID:1"})).title, "Untitled meeting");
}

TEST(IcsDateToIso, CutsByPosition) {
    // The function cuts at fixed places and does not parse. "2025-03-12T14:30:00Z" is taken as
    // 2025, "-0", "3-", then from position 9 "2T", "14" and ":3", which gives the odd result
    // expected here. Text that is too short, or has bytes outside ASCII, comes back unchanged. The
    // event reader gives the right time for the dashed form, as utc_extended in AreWrittenInUtc
    // shows.
    const std::pair<const char*, const char*> cases[] = {
        {"20250312T143000Z", "2025-03-12T14:30:00Z"},
        {"20250312T143000", "2025-03-12T14:30:00Z"},
        {"20250312", "2025-03-12T00:00:00Z"},
        {"2025-03-12T14:30:00Z", "2025--0-3-T2T:14::3Z"},
        {"ZZZ", "ZZZ"},
        {"2025031", "2025031"},
        {"202\xC3\xA9" "0312T143000", "202\xC3\xA9" "0312T143000"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(ics_date_to_iso(in), want);
    }
}

// One offset of +05:30 all year under a name the system does not know, so the result can come only
// from the file: 14:30 becomes 09:00 UTC.
constexpr std::string_view kFixedZone =
    "BEGIN:VTIMEZONE\r\nTZID:Custom Zone\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nTZNAME:X\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
// A file's own zone under a system name: it wins over the system's.
constexpr std::string_view kBerlinWithoutSummerTime =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nTZNAME:CET\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";

// A start in the zones a file defines, and the UTC time it must give.
struct ZonedCase {
    const char* name;
    std::string_view zones;
    const char* dtstart;
    const char* want;
};

TEST(IcsTimes, AreWrittenInUtc) {
    // The machine's zone is deliberately not UTC, so a floating time and a UTC time give different
    // results. New York is already on summer time on 12 March 2025, four hours behind, and 14:30
    // becomes 18:30; in January it is five hours behind, and the same time becomes 19:30.
    test::ScopedTimeZone zone("America/New_York");
    // file_zone_wins uses a July date because that is where the two definitions differ: the
    // system's Berlin is at +02:00 and would give 12:30, the file's stays at +01:00 and gives
    // 13:30. A date without a time ignores its TZID, since moving midnight by an offset could
    // change the day.
    const ZonedCase cases[] = {
        {"berlin_winter", "", "DTSTART;TZID=Europe/Berlin:20250312T143000", "2025-03-12T13:30:00Z"},
        {"berlin_summer", "", "DTSTART;TZID=Europe/Berlin:20250712T143000", "2025-07-12T12:30:00Z"},
        {"quoted_tzid", "", "DTSTART;TZID=\"Europe/Berlin\":20250712T143000", "2025-07-12T12:30:00Z"},
        {"floating_is_local", "", "DTSTART:20250312T143000", "2025-03-12T18:30:00Z"},
        {"floating_winter", "", "DTSTART:20250112T143000", "2025-01-12T19:30:00Z"},
        {"utc_basic", "", "DTSTART:20250312T143000Z", "2025-03-12T14:30:00Z"},
        {"utc_extended", "", "DTSTART:2025-03-12T14:30:00Z", "2025-03-12T14:30:00Z"},
        {"zoned_extended", "", "DTSTART;TZID=Europe/Berlin:2025-03-12T14:30:00", "2025-03-12T13:30:00Z"},
        {"file_zone", kFixedZone, "DTSTART;TZID=Custom Zone:20250312T143000", "2025-03-12T09:00:00Z"},
        {"file_zone_wins", kBerlinWithoutSummerTime, "DTSTART;TZID=Europe/Berlin:20250712T143000",
         "2025-07-12T13:30:00Z"},
        // Floating, as RFC 5545 reads a zone the file never defines: the machine's local time.
        {"unknown_zone_is_local", "", "DTSTART;TZID=Nowhere/Land:20250312T143000", "2025-03-12T18:30:00Z"},
        {"only_z", "", "DTSTART:ZZZ", "ZZZ"},
        {"date_with_zone", "", "DTSTART;VALUE=DATE;TZID=Europe/Berlin:20250312", "2025-03-12T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The zone has to stand inside the same calendar as the event, so the event's own
        // BEGIN:VCALENDAR is cut off and one is written in front of the zone.
        std::string text = "BEGIN:VCALENDAR\r\n" + std::string(c.zones) +
                           calendar({"UID:1", c.dtstart, "DTEND;TZID=Europe/Berlin:20250312T150000"})
                               .substr(std::string_view("BEGIN:VCALENDAR\r\n").size());
        auto event = only_event(text);
        EXPECT_EQ(event.start_at, c.want);
        // The end is the same in all cases: 15:00 in Berlin in March is 14:00 UTC by the system's
        // rules and by the file's fixed +01:00 alike. It shows that the start's zone does not leak
        // into the end.
        EXPECT_EQ(event.end_at, "2025-03-12T14:00:00Z");
    }
}

// Zones as exporters write them. Outlook starts every observance in 1601; tzurl-style zones
// change their rules with UNTIL; some list their onsets instead.
constexpr std::string_view kOutlookWestEurope =
    "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nBEGIN:STANDARD\r\nDTSTART:16010101T030000\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:16010101T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
// Two pairs of rules, one after the other: April and October up to 2006, March and November from
// 2007. UNTIL is in UTC while DTSTART is local, so 07:00Z is the change at 02:00 at five hours
// behind. Comparing the two without converting would misplace the last change of the old rules.
constexpr std::string_view kUsEasternWithRuleChange =
    "BEGIN:VTIMEZONE\r\nTZID:US Eastern\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19870405T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU;UNTIL=20060402T070000Z\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:19671029T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20061029T060000Z\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:20070311T020000\r\nTZOFFSETFROM:-0500\r\nTZOFFSETTO:-0400\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
    "BEGIN:STANDARD\r\nDTSTART:20071104T020000\r\nTZOFFSETFROM:-0400\r\nTZOFFSETTO:-0500\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
// No rule at all: DTSTART is the first onset and RDATE adds the one a year later. A reader that
// looked only at RRULE would miss the changes of 2025.
constexpr std::string_view kListedOnsets =
    "BEGIN:VTIMEZONE\r\nTZID:Listed\r\nBEGIN:DAYLIGHT\r\nDTSTART:20240331T020000\r\nRDATE:20250330T020000\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\nDTSTART:20241027T030000\r\n"
    "RDATE:20251026T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
// An onset every second since 1601: a reader that expands it from its start never finishes.
constexpr std::string_view kEverySecondSince1601 =
    "BEGIN:VTIMEZONE\r\nTZID:Tick\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\nTZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\nRRULE:FREQ=SECONDLY\r\nEND:STANDARD\r\nBEGIN:DAYLIGHT\r\nDTSTART:16010101T000001\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nRRULE:FREQ=SECONDLY;INTERVAL=2\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

// Puts the zone before the event in a single calendar, so the event can refer to it by TZID.
std::string zoned_calendar(std::string_view zone, std::string_view dtstart) {
    return "BEGIN:VCALENDAR\r\n" + std::string(zone) +
           calendar({"UID:1", dtstart}).substr(std::string_view("BEGIN:VCALENDAR\r\n").size());
}

TEST(IcsTimes, FileZonesAreWorkedOutForTheYearsAnEventNeeds) {
    // With the machine at UTC, a zone that was ignored would leave the time as written, which none
    // of the cases but the last one expects.
    test::ScopedTimeZone zone("UTC");
    // The change of rules shows in two dates: on 20 March 2006 winter time still holds, so 12:00
    // is 17:00 UTC, while on 20 March 2007 summer time has begun and it is 16:00. Before the first
    // listed onset the offset that onset changes from applies, here +01:00. The year 2999 has to
    // work without walking through every year since 1601.
    const ZonedCase cases[] = {
        {"outlook_summer", kOutlookWestEurope, "DTSTART;TZID=W. Europe Standard Time:20250712T143000",
         "2025-07-12T12:30:00Z"},
        {"outlook_winter", kOutlookWestEurope, "DTSTART;TZID=W. Europe Standard Time:20250112T143000",
         "2025-01-12T13:30:00Z"},
        {"outlook_day_after_change", kOutlookWestEurope, "DTSTART;TZID=W. Europe Standard Time:20250331T090000",
         "2025-03-31T07:00:00Z"},
        {"outlook_far_future", kOutlookWestEurope, "DTSTART;TZID=W. Europe Standard Time:29990712T143000",
         "2999-07-12T12:30:00Z"},
        {"old_rule_before_its_end", kUsEasternWithRuleChange, "DTSTART;TZID=US Eastern:20060320T120000",
         "2006-03-20T17:00:00Z"},
        {"new_rule_after_the_change", kUsEasternWithRuleChange, "DTSTART;TZID=US Eastern:20070320T120000",
         "2007-03-20T16:00:00Z"},
        {"new_rule_years_later", kUsEasternWithRuleChange, "DTSTART;TZID=US Eastern:20251101T120000",
         "2025-11-01T16:00:00Z"},
        {"new_rule_winter", kUsEasternWithRuleChange, "DTSTART;TZID=US Eastern:20251103T120000",
         "2025-11-03T17:00:00Z"},
        {"listed_summer", kListedOnsets, "DTSTART;TZID=Listed:20250601T120000", "2025-06-01T10:00:00Z"},
        {"listed_winter", kListedOnsets, "DTSTART;TZID=Listed:20251201T120000", "2025-12-01T11:00:00Z"},
        {"before_the_first_onset", kListedOnsets, "DTSTART;TZID=Listed:20230601T120000", "2023-06-01T11:00:00Z"},
        // Not a zone anyone writes: the time as written, at once.
        {"every_second_is_not_read", kEverySecondSince1601, "DTSTART;TZID=Tick:20250312T143000",
         "2025-03-12T14:30:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(only_event(zoned_calendar(c.zones, c.dtstart)).start_at, c.want);
    }
}

// When clocks go back an hour repeats: a meeting at 01:30 is the first of the two, in a file's
// own zone and in the system's alike. A time the clocks skip takes the offset before the change.
TEST(IcsTimes, ARepeatedHourIsItsFirstOccurrence) {
    test::ScopedTimeZone zone("UTC");
    // On 2 November 2025 New York reads 01:30 twice. The first is still at -04:00, so 05:30 UTC;
    // by 02:00 the offset is -05:00, which gives 07:00. On 9 March 02:30 does not exist and takes
    // -05:00, the offset before the change, so 07:30. Each of these is given for a file's zone and
    // for the system's, so the two ways of reading cannot drift apart.
    const ZonedCase cases[] = {
        {"file_repeated", kUsEasternWithRuleChange, "DTSTART;TZID=US Eastern:20251102T013000", "2025-11-02T05:30:00Z"},
        {"file_after_repeat", kUsEasternWithRuleChange, "DTSTART;TZID=US Eastern:20251102T020000",
         "2025-11-02T07:00:00Z"},
        {"file_skipped", kUsEasternWithRuleChange, "DTSTART;TZID=US Eastern:20250309T023000", "2025-03-09T07:30:00Z"},
        {"system_repeated", "", "DTSTART;TZID=America/New_York:20251102T013000", "2025-11-02T05:30:00Z"},
        {"system_after_repeat", "", "DTSTART;TZID=America/New_York:20251102T020000", "2025-11-02T07:00:00Z"},
        {"system_skipped", "", "DTSTART;TZID=America/New_York:20250309T023000", "2025-03-09T07:30:00Z"},
        {"system_repeated_berlin", "", "DTSTART;TZID=Europe/Berlin:20251026T023000", "2025-10-26T00:30:00Z"},
        {"system_plain_day", "", "DTSTART;TZID=America/New_York:20251103T013000", "2025-11-03T06:30:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(only_event(zoned_calendar(c.zones, c.dtstart)).start_at, c.want);
    }
}

// Every step of working a zone out counts against one budget; once spent, times stay as written
// rather than the work going on.
TEST(IcsFileZoneBudget, ASpentBudgetStopsTheWork) {
    // Kept in a variable because the views in the next line point into these strings; a temporary
    // would be gone before parse reads them.
    const std::vector<std::string> unfolded = unfold_ics_lines(kOutlookWestEurope);
    const std::vector<std::string_view> lines(unfolded.begin(), unfolded.end());
    IcsZoneBudget budget;
    auto zone = IcsFileZone::parse(lines, budget);
    ASSERT_TRUE(zone);
    // The local time counted in seconds as if it were UTC. Taking off the offset of two hours,
    // 7200 seconds, gives the real UTC time, and the call below also makes the zone remember the
    // year 2025.
    const std::int64_t summer = ics_seconds({.year = 2025, .month = 7, .day = 12, .hour = 14, .minute = 30});
    EXPECT_EQ(zone->to_utc(summer, budget), summer - 7200);
    // Ten steps are too few to work out 2030, a year not asked for before, so the result is empty.
    // The order of the calls matters: 2025 is answered with the spent budget only because the full
    // budget worked it out first.
    IcsZoneBudget spent{.steps_left = 10};
    EXPECT_FALSE(zone->to_utc(ics_seconds({.year = 2030, .month = 7, .day = 1}), spent));
    EXPECT_EQ(zone->to_utc(summer, spent), summer - 7200) << "a year worked out before stays known";
}

struct IcsImport : IntegrationsStore {
    // The stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before an import reads it. Binary mode keeps the bytes as given, including CR LF. A name
    // used twice replaces the earlier file.
    std::filesystem::path write(std::string_view name, std::string_view text) {
        auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Reads the first column of each row as text. A query that fails is recorded as a test failure
    // and gives an empty list, so the comparison after it still runs.
    std::vector<std::string> rows(std::string_view sql) {
        auto read = db.query(sql, {}, [](const db::Statement& row) { return row.text(0); });
        EXPECT_TRUE(read) << read.error().message();
        return read ? std::move(*read) : std::vector<std::string>{};
    }
    // Takes SQL and not only column names, so several columns can be joined into one text. In
    // SQLite joining with NULL gives NULL, so a column that may be empty has to be wrapped in
    // COALESCE, as the check for a cleared last_error does.
    std::string source(std::string_view columns) {
        return text(fmt::format("SELECT {} FROM local_sources WHERE id = 'ics_files'", columns));
    }
};

// The file holds two calendars one after the other, and both are read. Both events are imported,
// but only the one with a location becomes a prep; "Lunch" has no place, link or attendee. This is
// why the two counts differ.
TEST_F(IcsImport, ImportsAFileIntoPreps) {
    auto path = write("team.ics", calendar({"UID:1", "SUMMARY:Planning", "DTSTART:20250312T143000Z",
                                            "LOCATION:Room 4"}) +
                                      calendar({"UID:2", "SUMMARY:Lunch", "DTSTART:20250312T120000Z"}));
    auto result = import_ics_path_data(db, path);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->imported_count, 2);
    EXPECT_EQ(result->prep_count, 1);
    EXPECT_EQ(result->message, "Imported 2 local calendar events.");
    EXPECT_EQ(source("display_name || ' ' || source_type || ' ' || status || ' ' || permission_status"),
              "ICS files calendar_file ready file_selected");
    EXPECT_EQ(text("SELECT source_type || ' ' || status FROM local_import_runs"), "calendar_file completed");
    EXPECT_EQ(text("SELECT title || ' ' || scheduled_start_at || ' ' || calendar_name FROM meeting_prep"),
              "Planning 2025-03-12T14:30:00Z ICS import");
    EXPECT_EQ(text("SELECT group_concat(external_id, ',') FROM (SELECT external_id FROM local_source_items "
                   "ORDER BY external_id)"),
              "ics:1,ics:2");
}

TEST_F(IcsImport, UnreadableFileFailsItsRunAndSource) {
    const auto fifo = dir.path() / "no-writer.ics";
    // Opening a FIFO to read waits until some process opens it for writing, and none does here.
    // The import can pass only if it learns what the path is without waiting on it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto zero_link = dir.path() / "zero.ics";
    // A link with an ordinary .ics name to a device that never ends: the check has to look at what
    // the link leads to, not at the link.
    std::filesystem::create_symlink("/dev/zero", zero_link);
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* want;
    };
    // The missing file and the folder carry the system's own error text. The renamed text has a
    // complete event but no BEGIN:VCALENDAR line, which is what the reader goes by; the file's
    // extension does not count.
    const Case cases[] = {
        {"missing", dir.path() / "missing.ics", "Failed to read .ics: No such file or directory"},
        {"folder", dir.path(), "Failed to read .ics: Is a directory"},
        // None of these may hold the import: no writer ever comes, or the bytes never end.
        {"fifo_without_writer", fifo, "Failed to read .ics: not a regular file"},
        {"device", "/dev/zero", "Failed to read .ics: not a regular file"},
        {"link_to_a_device", zero_link, "Failed to read .ics: not a regular file"},
        {"empty", write("empty.ics", ""), "Failed to read .ics: not a calendar file (no BEGIN:VCALENDAR line)"},
        {"pdf_renamed", write("doc.ics", "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n\xE2\xE3\xCF\xD3\n"),
         "Failed to read .ics: not a calendar file (no BEGIN:VCALENDAR line)"},
        {"text_renamed", write("notes.ics", "SUMMARY:looks like one\nBEGIN:VEVENT\nEND:VEVENT\n"),
         "Failed to read .ics: not a calendar file (no BEGIN:VCALENDAR line)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves only this case's run in the table, so the queries below, which have no WHERE,
        // read the right one.
        exec("DELETE FROM local_import_runs");
        auto result = import_ics_path_data(db, c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.want);
        // A file that could not be read is one failure with no items scanned. The same message has
        // to reach the caller, the run's error_json and the source's last_error.
        EXPECT_EQ(text("SELECT status || ' ' || failure_count || ' ' || source_item_count FROM local_import_runs"),
                  "failed 1 0");
        EXPECT_EQ(nlohmann::json::parse(text("SELECT error_json FROM local_import_runs")),
                  nlohmann::json::array({c.want}));
        EXPECT_EQ(source("status || ' ' || last_error"), std::string("error ") + c.want);
    }
    // After all the failures one good import has to bring the source back to ready and clear its
    // last error, or the page would go on showing the old one.
    auto path = write("ok.ics", calendar({"UID:1", "SUMMARY:Planning"}));
    ASSERT_TRUE(import_ics_path_data(db, path));
    EXPECT_EQ(source("status || ' ' || COALESCE(last_error, '<none>')"), "ready <none>");
}

TEST_F(IcsImport, ACalendarWithoutEventsImportsNothing) {
    // The file starts with a UTF-8 byte order mark, which must not hide the BEGIN:VCALENDAR line.
    // The literal is split after it because the B of BEGIN is a hex digit and would be read as
    // part of the escape. A calendar with no events is a completed run, unlike an empty file.
    auto result = import_ics_path_data(db, write("empty-calendar.ics", "\xEF\xBB\xBF" "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n"));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->message, "Imported 0 local calendar events.");
    EXPECT_EQ(text("SELECT status FROM local_import_runs"), "completed");
}

TEST_F(IcsImport, TheSizeLimitIsASetting) {
    // The description alone is 1100 * 1024 = 1,126,400 bytes, over 1 MB whether that means
    // 1,000,000 or 1,048,576 bytes, and far below the default.
    std::string big = calendar({"UID:1", "SUMMARY:Planning", "DESCRIPTION:" + std::string(1100 * 1024, 'x')});
    auto path = write("big.ics", big);
    ASSERT_TRUE(import_ics_path_data(db, path)) << "under the 20 MB default";
    // Set between two imports of the same file, so the limit has to be read anew for each import.
    ASSERT_TRUE(db::set_setting(db, kCalendarFileMaxMbSetting, "1"));
    auto refused = import_ics_path_data(db, path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Failed to read .ics: larger than the 1 MB limit for calendar files");
    // Both runs can start within the same second, so rowid decides which is the later one.
    EXPECT_EQ(text("SELECT status FROM local_import_runs ORDER BY started_at DESC, rowid DESC LIMIT 1"), "failed");
}

// The text a browser read from its file input imports as the file would, under the same checks.
TEST_F(IcsImport, AFilesTextFromThePageImportsLikeTheFile) {
    auto result = import_ics_text_data(db, calendar({"UID:1", "SUMMARY:Planning", "DTSTART:20250312T143000Z",
                                                     "LOCATION:Room 4"}));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->message, "Imported 1 local calendar events.");
    EXPECT_EQ(text("SELECT title FROM meeting_prep"), "Planning");
    ASSERT_TRUE(db::set_setting(db, kCalendarFileMaxMbSetting, "1"));
    // The text has no path, yet its messages are the same as for a file. The size is checked here
    // too, since this text never passes through the reading of a file.
    const std::pair<std::string, const char*> refused[] = {
        {calendar({"UID:2", "DESCRIPTION:" + std::string(1100 * 1024, 'x')}),
         "Failed to read .ics: larger than the 1 MB limit for calendar files"},
        {"SUMMARY:looks like one\n", "Failed to read .ics: not a calendar file (no BEGIN:VCALENDAR line)"},
    };
    for (const auto& [text_in, want] : refused) {
        SCOPED_TRACE(want);
        auto r = import_ics_text_data(db, text_in);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), want);
        // A refused text also marks the source as failed, just as a file that cannot be read does.
        EXPECT_EQ(source("status"), "error");
    }
}

TEST_F(IcsImport, ARepeatingZoneFinishesWithTheTimeAsLocal) {
    // In a POSIX zone the sign is reversed: <+03>-3 is three hours ahead of UTC. The file's own
    // zone is not one that can be read, so 09:00 counts as local time and becomes 06:00 UTC. Under
    // a machine zone of UTC this would look the same as a time left as written.
    test::ScopedTimeZone zone("<+03>-3");
    auto result = import_ics_path_data(
        db, write("tick.ics", zoned_calendar(kEverySecondSince1601, "DTSTART;TZID=Tick:20250312T143000") +
                                   calendar({"UID:2", "SUMMARY:Review", "LOCATION:Room 4",
                                             "DTSTART;TZID=Tick:20250313T090000"})));
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->imported_count, 2);
    // The query can do without a WHERE because the first event has no title, place or attendee and
    // becomes no prep. Both events were imported all the same.
    EXPECT_EQ(text("SELECT scheduled_start_at FROM meeting_prep"), "2025-03-13T06:00:00Z");
}

// Files python3-icalendar writes (tests/integrations/make_ics_fixtures.py): a zone whose TZID has
// its commas escaped, a series with one occurrence moved by an override of the same UID, events
// that give DURATION instead of DTEND, and a zone the file never defines.
TEST_F(IcsImport, CalendarsAsPythonIcalendarWritesThem) {
    QV_NEEDS_SERVICE(test::python_module_missing("icalendar", "python3-icalendar"));
    test::ScopedTimeZone zone("America/New_York");
    const auto fixtures = dir.path() / "fixtures";
    // The fixtures are made anew on each run by the Python script, so they are what the library
    // really writes and not a copy kept by hand.
    auto made = run_process({.argv = {"/usr/bin/python3",
                                      (test::source_dir() / "tests/integrations/make_ics_fixtures.py").string(),
                                      fixtures.string()}});
    // If the process could not be started there is no output to show, so the message falls back to
    // the error of the call itself.
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error().message());

    // Both files go into one database and are checked together below. The moved occurrence has the
    // series' UID, so it is filed with "#" and its RECURRENCE-ID after it; without that, series
    // and override would claim the same item.
    for (const char* file : {"escaped-zone.ics", "override.ics"}) {
        auto result = import_ics_path_data(db, fixtures / file);
        ASSERT_TRUE(result) << file << ": " << result.error().message();
    }
    // Amsterdam is an hour ahead of UTC in January and two in July; the review's zone is the
    // machine's own, five hours behind.
    EXPECT_EQ(rows("SELECT p.title || ' | ' || p.scheduled_start_at || ' | ' || COALESCE(p.scheduled_end_at, '-') || "
                   "' | ' || i.external_id FROM meeting_prep p JOIN local_source_items i ON i.mapped_id = p.id "
                   "ORDER BY p.scheduled_start_at"),
              (std::vector<std::string>{
                  "Stand-up | 2026-01-12T08:00:00Z | 2026-01-12T08:15:00Z | ics:standup@example.com",
                  "Winter planning | 2026-01-14T08:00:00Z | 2026-01-14T08:30:00Z | ics:winter@example.com",
                  "Stand-up (moved) | 2026-01-14T09:30:00Z | 2026-01-14T09:45:00Z | "
                  "ics:standup@example.com#20260114T090000",
                  "Review | 2026-01-20T19:00:00Z | 2026-01-20T20:00:00Z | ics:review@example.com",
                  "Summer planning | 2026-07-14T07:00:00Z | 2026-07-14T07:30:00Z | ics:summer@example.com",
              }));
}

// Folds as writers make them: at 75 bytes, inside a character (RFC 5545 has readers join the
// octets first), and with blank lines between the pieces (line ends doubled on the way).
TEST_F(IcsImport, FoldsAreJoinedBeforeTheTextIsRead) {
    test::ScopedTimeZone zone("UTC");
    struct Case {
        const char* name;
        std::string text;
    };
    // In the first case the two bytes of a letter stand on different lines. Neither half is valid
    // UTF-8 alone, so the lines have to be joined as bytes before the text is checked. In the
    // second, the UID and the start time are folded with empty lines between, so a blank line must
    // not end a property. The literal is split before the final e because that is a hex digit.
    const Case cases[] = {
        {"inside_a_character",
         calendar({"UID:standup-2026@example.com", "SUMMARY:Caf\xC3\r\n \xA9 stand-up", "DTSTART:20260112T090000Z",
                   "DESCRIPTION:Cr\xC3\xA8me br\xC3\r\n \xBBl\xC3\r\n\t\xA9" "e"})},
        {"blank_lines_between_the_pieces",
         calendar({"UID:standup-20\r\n\r\n 26@example.com", "SUMMARY:Caf\xC3\xA9 st\r\n\r\n\r\n and-up",
                   "DTSTART:20260112\r\n\r\n T090000Z", "DESCRIPTION:Cr\xC3\xA8me br\xC3\xBB\r\n \r\n l\xC3\xA9" "e"})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one UID. Without the clearing, the second would only meet the first
        // one's item and could pass without being read correctly.
        exec("DELETE FROM local_source_items; DELETE FROM meeting_prep");
        auto result = import_ics_path_data(db, write("folded.ics", c.text));
        ASSERT_TRUE(result) << result.error().message();
        // The start and notes are read from the stored metadata, because these events have no
        // location, link or attendee that would make them a prep.
        EXPECT_EQ(text("SELECT external_id || ' | ' || title || ' | ' || json_extract(metadata_json, '$.start_at') || "
                       "' | ' || json_extract(metadata_json, '$.notes') FROM local_source_items"),
                  "ics:standup-2026@example.com | Caf\xC3\xA9 stand-up | 2026-01-12T09:00:00Z | "
                  "Cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e");
    }
}

// ---- calendars as people export them, beside python3-icalendar ----

// Outlook, Google and Apple shapes of the cases that went wrong: each file's events as we read
// them beside what python3-icalendar reads (tests/integrations/ics_peer.py): the same events,
// the same UIDs, the same starts (its first occurrence for a series), where it reads them.
struct PeerEvent {
    std::string uid;                        // ours, "ics:" and the peer's UID
    std::string title;
    std::optional<std::string> start;       // ours; the peer's start (or first occurrence) when it reads one
    // Compared in every case, so nullopt here means that no link may be found.
    std::optional<std::string> video;
    // Unlike the link and the start, nullopt here means the notes are not compared. It does not
    // say that the event has none.
    std::optional<std::string> notes;
    // Nullopt when the file gives no SEQUENCE. That is different from SEQUENCE:0, which has to be
    // read as 0, and the peer must report null for it.
    std::optional<std::int64_t> sequence = std::nullopt;   // ours and the peer's
    bool cancelled = false;
};
// One file and the events expected from it, in file order, since ours and the peer's are compared
// by position.
struct PeerCalendar {
    const char* name;
    std::string file;
    std::vector<PeerEvent> want;
    // Where the peer reads otherwise: its notes of the second event, or no start at all.
    std::optional<std::string> peer_notes;
    // Set when the date is impossible: the peer then reports an error for the start, while we keep
    // the event without one.
    bool peer_cannot_read_start = false;
};

// Adds nothing but line ends, so a case shows its whole file. The views may point at strings made
// by fmt::format in the call, because those live until the call has returned its copy.
std::string ics_lines(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) text += std::string(line) + "\r\n";
    return text;
}

// Holds percent escapes and a query, and has to come out byte for byte, both from the property
// that keeps it and from the description.
const std::string kTeamsUrl = "https://teams.microsoft.com/l/meetup-join/19%3ameeting_NjQ5%40thread.v2/0?context=%7b%7d";

// WhatWasMendedIsNamedInTheMessage picks entries 5, 6 and 7 of this list by position, so new files
// belong at the end. In the weekly series the first date, 5 January, is excluded and the expected
// start is therefore 12 January. The pasted run is mended only in its own event; the properly
// encoded title before it must stay as it is.
std::vector<PeerCalendar> peer_calendars() {
    return {
        {"apple_alarm_with_its_own_uid",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Apple Inc.//macOS 14.4//EN", "BEGIN:VEVENT",
                    "UID:6C1D7A1E-lunch@icloud.com", "DTSTAMP:20260301T080000Z", "DTSTART:20260310T120000Z",
                    "DTEND:20260310T130000Z", "SUMMARY:Lunch with Lee", "LOCATION:Cafe Rosa", "BEGIN:VALARM",
                    "UID:8F2B-ALARM-1", "X-WR-ALARMUID:8F2B-ALARM-1", "ACTION:DISPLAY", "DESCRIPTION:Reminder",
                    "TRIGGER:-PT15M", "END:VALARM", "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:6C1D7A1E-lunch@icloud.com", "Lunch with Lee", "2026-03-10T12:00:00Z", std::nullopt, std::nullopt}}},
        {"apple_series_and_override_with_alarms",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:standup@icloud.com",
                    "DTSTART:20260112T090000Z", "DTEND:20260112T091500Z", "RRULE:FREQ=DAILY;COUNT=5",
                    "SUMMARY:Stand-up", "LOCATION:Room 2", "BEGIN:VALARM", "UID:ALARM-A", "ACTION:DISPLAY",
                    "TRIGGER:-PT5M", "END:VALARM", "END:VEVENT", "BEGIN:VEVENT", "UID:standup@icloud.com",
                    "RECURRENCE-ID:20260114T090000Z", "DTSTART:20260114T093000Z", "DTEND:20260114T094500Z",
                    "SUMMARY:Stand-up (moved)", "LOCATION:Room 2", "BEGIN:VALARM", "UID:ALARM-B", "ACTION:DISPLAY",
                    "TRIGGER:-PT5M", "END:VALARM", "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:standup@icloud.com", "Stand-up", "2026-01-12T09:00:00Z", std::nullopt, std::nullopt},
          {"ics:standup@icloud.com#20260114T090000Z", "Stand-up (moved)", "2026-01-14T09:30:00Z", std::nullopt,
           std::nullopt}}},
        {"outlook_teams_link_property",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "METHOD:PUBLISH", "BEGIN:VEVENT", "UID:040000008200E00074C5",
                    "SUMMARY;LANGUAGE=en-US:Q3 review", "DTSTART:20260311T150000Z", "DTEND:20260311T160000Z",
                    "DESCRIPTION;LANGUAGE=en-US:Microsoft Teams meeting\\nJoin on your computer: join the meeting<" +
                        kTeamsUrl + ">\\n",
                    "X-MICROSOFT-SKYPETEAMSMEETINGURL:" + kTeamsUrl, "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:040000008200E00074C5", "Q3 review", "2026-03-11T15:00:00Z", kTeamsUrl,
           "Microsoft Teams meeting\nJoin on your computer: join the meeting<" + kTeamsUrl + ">\n"}}},
        {"google_html_description",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Google Inc//Google Calendar 70.9054//EN",
                    "BEGIN:VEVENT", "UID:2fj3k@google.com", "DTSTART:20260312T100000Z", "DTEND:20260312T103000Z",
                    "SUMMARY:Design sync",
                    "DESCRIPTION:<p>Join with Google Meet: <a href=\"https://meet.google.com/xyz-abcd-efg\">Google "
                    "Meet</a></p>",
                    "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:2fj3k@google.com", "Design sync", "2026-03-12T10:00:00Z", "https://meet.google.com/xyz-abcd-efg",
           "<p>Join with Google Meet: <a href=\"https://meet.google.com/xyz-abcd-efg\">Google Meet</a></p>"}}},
        {"zoom_link_in_the_location",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:zoom-1", "DTSTART:20260313T170000Z",
                    "SUMMARY:Vendor call", "LOCATION:https://us02web.zoom.us/j/81234567890?pwd=Ab12Cd",
                    "DESCRIPTION:Agenda in the doc.", "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:zoom-1", "Vendor call", "2026-03-13T17:00:00Z", "https://us02web.zoom.us/j/81234567890?pwd=Ab12Cd",
           "Agenda in the doc."}}},
        {"utf8_but_one_pasted_windows_1252_run",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:b1", "DTSTART:20260316T090000Z",
                    "SUMMARY:Caf\xC3\xA9 planning", "END:VEVENT", "BEGIN:VEVENT", "UID:b2",
                    "DTSTART:20260317T090000Z", "SUMMARY:Budget review",
                    "DESCRIPTION:Tom\x92s budget \x96 \x80 2.5m", "END:VEVENT", "BEGIN:VEVENT", "UID:b3",
                    "DTSTART:20260318T090000Z", "SUMMARY:Wrap-up", "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:b1", "Caf\u00e9 planning", "2026-03-16T09:00:00Z", std::nullopt, std::nullopt},
          {"ics:b2", "Budget review", "2026-03-17T09:00:00Z", std::nullopt,
           "Tom\u2019s budget \u2013 \u20ac 2.5m"},
          {"ics:b3", "Wrap-up", "2026-03-18T09:00:00Z", std::nullopt, std::nullopt}},
         "Tom\uFFFDs budget \uFFFD \uFFFD 2.5m"},
        {"names_in_lower_and_mixed_case",
         ics_lines({"begin:vcalendar", "version:2.0", "BEGIN:VEvent", "uid:lc-1", "summary:Design review",
                    "dtstart:20260319T150000Z", "Location:Room 5", "end:vevent", "end:vcalendar"}),
         {{"ics:lc-1", "Design review", "2026-03-19T15:00:00Z", std::nullopt, std::nullopt}}},
        {"a_day_february_does_not_have",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:feb-30", "SUMMARY:Board call",
                    "DTSTART:20250230T100000Z", "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:feb-30", "Board call", std::nullopt, std::nullopt, std::nullopt}},
         std::nullopt, true},
        {"series_whose_first_start_is_excluded",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:weekly-1", "SUMMARY:Weekly sync",
                    "DTSTART:20260105T090000Z", "DTEND:20260105T093000Z", "RRULE:FREQ=WEEKLY;COUNT=4",
                    "EXDATE:20260105T090000Z", "LOCATION:Room 1", "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:weekly-1", "Weekly sync", "2026-01-12T09:00:00Z", std::nullopt, std::nullopt}}},
        {"apple_webex_room_in_its_url",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Apple Inc.//macOS 14.4//EN", "BEGIN:VEVENT",
                    "UID:9A41-webex@icloud.com", "DTSTART:20260320T140000Z", "DTEND:20260320T143000Z",
                    "SUMMARY:Supplier check-in", "SEQUENCE:0", "URL;VALUE=URI:https://acme.webex.com/meet/dana.reyes",
                    "DESCRIPTION:Numbers for Q2.", "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:9A41-webex@icloud.com", "Supplier check-in", "2026-03-20T14:00:00Z",
           "https://acme.webex.com/meet/dana.reyes", "Numbers for Q2.", 0}}},
        {"google_redirect_after_a_download_link",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Google Inc//Google Calendar 70.9054//EN",
                    "BEGIN:VEVENT", "UID:7hq2@google.com", "DTSTART:20260321T100000Z", "SEQUENCE:1",
                    "SUMMARY:Roadmap", "DESCRIPTION:<a href=\"https://zoom.us/download\">Get the app</a> or join: <a "
                    "href=\"https://www.google.com/url?q=https://meet.google.com/qrs-tuvw-xyz&amp;sa=D&amp;source=calendar"
                    "\">meet.google.com/qrs-tuvw-xyz</a>",
                    "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:7hq2@google.com", "Roadmap", "2026-03-21T10:00:00Z", "https://meet.google.com/qrs-tuvw-xyz",
           std::nullopt, 1}}},
        {"outlook_cancelled_occurrence",
         ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "METHOD:CANCEL", "BEGIN:VEVENT", "UID:040000008200E00074C5-standup",
                    "RECURRENCE-ID:20260114T090000Z", "SEQUENCE:2", "STATUS:CANCELLED",
                    "SUMMARY;LANGUAGE=en-US:Canceled: Stand-up", "DTSTART:20260114T090000Z", "DTEND:20260114T091500Z",
                    "END:VEVENT", "END:VCALENDAR"}),
         {{"ics:040000008200E00074C5-standup#20260114T090000Z", "Canceled: Stand-up", "2026-01-14T09:00:00Z",
           std::nullopt, std::nullopt, 2, true}}},
    };
}

TEST(IcsPeers, FilesAsCalendarsWriteThemBesidePythonIcalendar) {
    QV_NEEDS_SERVICE(test::python_module_missing("icalendar", "python3-icalendar"));
    test::ScopedTimeZone zone("UTC");
    test::TempDir dir("ics-peers");
    for (const auto& c : peer_calendars()) {
        SCOPED_TRACE(c.name);
        const auto path = dir.path() / (std::string(c.name) + ".ics");
        std::ofstream(path, std::ios::binary) << c.file;
        // We read the text in memory, and the peer reads the same bytes from the file in a process
        // of its own.
        const auto ours = read_ics_events(c.file);
        auto run = run_process({.argv = {"/usr/bin/python3",
                                         (test::source_dir() / "tests/integrations/ics_peer.py").string(),
                                         path.string()}});
        ASSERT_TRUE(run && run->status.success()) << (run ? run->err : run.error().message());
        const auto peer = nlohmann::json::parse(run->out);
        // These checks stop the test because both lists are indexed below; an event too many or
        // too few would also shift every later comparison.
        ASSERT_EQ(ours.size(), c.want.size());
        ASSERT_EQ(peer.size(), c.want.size()) << peer.dump();
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            const auto& want = c.want[i];
            // Our id for an occurrence ends in "#" and its RECURRENCE-ID, which the peer does not
            // add. The comparison with the peer further down therefore cuts the expected id at the
            // "#"; an id without one is compared whole.
            EXPECT_EQ(ours[i].uid, want.uid);
            EXPECT_EQ(ours[i].title, want.title);
            EXPECT_EQ(ours[i].start_at, want.start);
            EXPECT_EQ(ours[i].video_url, want.video);
            if (want.notes) {
                EXPECT_EQ(ours[i].notes, want.notes);
            }
            EXPECT_EQ(ours[i].sequence, want.sequence);
            EXPECT_EQ(ours[i].cancelled, want.cancelled);
            // A default json is null, which is what the peer has to report for an event without a
            // SEQUENCE.
            EXPECT_EQ(peer[i]["sequence"], want.sequence ? nlohmann::json(*want.sequence) : nlohmann::json()) << peer[i].dump();
            if (want.cancelled) {
                EXPECT_EQ(peer[i]["status"], "CANCELLED");
            }
            // The peer: same event, same UID and title; the start it reads, or its error.
            EXPECT_EQ("ics:" + peer[i]["uid"].get<std::string>(), want.uid.substr(0, want.uid.find('#')));
            EXPECT_EQ(peer[i]["summary"], want.title);
            if (c.peer_cannot_read_start) {
                // The peer script gives the error as text in place of the start, so only its
                // beginning is checked and not the library's wording.
                EXPECT_TRUE(peer[i]["start"].get<std::string>().starts_with("error")) << peer[i].dump();
            } else {
                // Compared with the first occurrence and not with DTSTART, because for a series
                // with its first date excluded the two differ.
                EXPECT_EQ(peer[i]["first"], want.start.value_or("")) << peer[i].dump();
            }
        }
        if (c.peer_notes) {
            EXPECT_EQ(peer[1]["description"], *c.peer_notes) << "icalendar's reading of the pasted run";
        }
        // Only this file has the property and only the Webex one has the URL, so these checks go
        // by name. They show that the link we return is one the file really holds.
        if (std::string_view(c.name) == "outlook_teams_link_property") {
            EXPECT_EQ(peer[0]["teams_url"], kTeamsUrl);
        }
        if (std::string_view(c.name) == "apple_webex_room_in_its_url") {
            EXPECT_EQ(peer[0]["url"], c.want[0].video);
        }
    }
}

// What the reader had to mend is said in the import's message, naming the event: text that was
// not UTF-8 (kept, read as Windows-1252), a start on a day the calendar does not have (the event
// kept without it), a series whose exclusions leave nothing (left out). Names in any case read
// as written in upper case.
TEST_F(IcsImport, WhatWasMendedIsNamedInTheMessage) {
    test::ScopedTimeZone zone("UTC");
    struct Case {
        const char* name;
        std::string file;
        std::string message;
    };
    // The first, second and last files are taken from peer_calendars by position. In the series,
    // COUNT=2 gives 5 and 6 January and both are excluded, so nothing is left to import and the
    // count is 0. The last case has nothing to mend, and its message must end after the count.
    const Case cases[] = {
        {"pasted_run", peer_calendars()[5].file,
         "Imported 3 local calendar events. \"Budget review\" held text that is not UTF-8; it was read as "
         "Windows-1252."},
        {"impossible_day", peer_calendars()[7].file,
         "Imported 1 local calendar events. \"Board call\" starts on a date no calendar has (20250230T100000Z); it "
         "was imported without it."},
        {"nothing_left_of_a_series",
         calendar({"UID:gone-1", "SUMMARY:Old sync", "DTSTART:20260105T090000Z", "RRULE:FREQ=DAILY;COUNT=2",
                   "EXDATE:20260105T090000Z,20260106T090000Z"}),
         "Imported 0 local calendar events. Left out \"Old sync\": its exclusions leave no occurrence."},
        {"lower_case_names", peer_calendars()[6].file, "Imported 1 local calendar events."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, events left by one case could change the number of imported events in the
        // next one's message.
        exec("DELETE FROM local_source_items; DELETE FROM meeting_prep");
        auto result = import_ics_path_data(db, write("mended.ics", c.file));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->message, c.message);
    }
    // Only the last case's rows are left at this point. Title and place both came from properties
    // written in lower or mixed case.
    EXPECT_EQ(text("SELECT title || ' ' || meeting_location FROM meeting_prep"), "Design review Room 5");
}

// Apple writes a UID inside every alarm. The event's id is the VEVENT's own, so an export made
// after the reminder changed is the same event: one item, one prep. An item an earlier import
// filed under the alarm's UID is found again and filed under the event's.
TEST_F(IcsImport, TwoExportsOfOneAppleEventAreOnePrep) {
    test::ScopedTimeZone zone("UTC");
    // The event is the same in every export; only the alarm's UID and trigger change.
    auto exported = [](std::string_view alarm_uid, std::string_view trigger) {
        return ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Apple Inc.//macOS 14.4//EN", "BEGIN:VEVENT",
                          "UID:6C1D7A1E-lunch@icloud.com", "DTSTART:20260310T120000Z", "DTEND:20260310T130000Z",
                          "SUMMARY:Lunch with Lee", "LOCATION:Cafe Rosa", "BEGIN:VALARM",
                          fmt::format("UID:{}", alarm_uid), "ACTION:DISPLAY", fmt::format("TRIGGER:{}", trigger),
                          "END:VALARM", "END:VEVENT", "END:VCALENDAR"});
    };
    ASSERT_TRUE(import_ics_path_data(db, write("first.ics", exported("ALARM-1", "-PT15M"))));
    auto second = import_ics_path_data(db, write("second.ics", exported("ALARM-2", "-PT30M")));
    ASSERT_TRUE(second) << second.error().message();
    // The event is known and nothing of its own has changed, so it counts neither as imported nor
    // as updated. A new reminder is not a change to the event.
    EXPECT_EQ(second->message, "Imported 0 local calendar events.");
    EXPECT_EQ(number("SELECT COUNT(*) FROM meeting_prep WHERE title = 'Lunch with Lee'"), 1);
    EXPECT_EQ(text("SELECT group_concat(external_id) FROM local_source_items"), "ics:6C1D7A1E-lunch@icloud.com");

    // As an earlier import of the same export left it: the item under the alarm's UID.
    exec("UPDATE local_source_items SET external_id = 'ics:ALARM-3'");
    // The file holds an alarm with the id the item was stored under, and that is how the item is
    // recognised. If it were not, the event would come in as new and make a second prep.
    auto again = import_ics_path_data(db, write("third.ics", exported("ALARM-3", "-PT10M")));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(number("SELECT COUNT(*) FROM meeting_prep"), 1);
    // In SQLite a comparison gives 1 when it holds, so the 1 at the end shows that the renamed
    // item still points to the one prep.
    EXPECT_EQ(text("SELECT external_id || ' ' || (mapped_id = (SELECT id FROM meeting_prep)) FROM local_source_items"),
              "ics:6C1D7A1E-lunch@icloud.com 1");
    EXPECT_EQ(text("SELECT source_external_id FROM meeting_prep"), "ics:6C1D7A1E-lunch@icloud.com");
}

// An export in which the series moved says so ("Imported 0" alone hid it), and a cancellation
// (Outlook's METHOD:CANCEL, same UID, higher SEQUENCE, "Canceled: " before the title) marks the
// prep cancelled under its own title, so no alert comes for it, instead of renaming it; the
// event listed again later makes it a plan again.
TEST_F(IcsImport, AMovedSeriesIsUpdatedAndACancellationCancelsItsPrep) {
    test::ScopedTimeZone zone("UTC");
    // The same series each time, with only the method, status, sequence, title and start open to
    // change.
    auto outlook = [](std::string_view method, std::string_view status, int sequence, std::string_view summary,
                      std::string_view start) {
        return ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", fmt::format("METHOD:{}", method), "BEGIN:VEVENT",
                          "UID:040000008200E00074C5-lunch", fmt::format("SEQUENCE:{}", sequence),
                          fmt::format("STATUS:{}", status), fmt::format("SUMMARY:{}", summary),
                          fmt::format("DTSTART:{}", start), "RRULE:FREQ=WEEKLY;COUNT=10", "LOCATION:Cafe Rosa",
                          "END:VEVENT", "END:VCALENDAR"});
    };
    ASSERT_TRUE(import_ics_path_data(db, write("a.ics", outlook("PUBLISH", "CONFIRMED", 0, "Lunch with Lee", "20260310T120000Z"))));
    auto moved = import_ics_path_data(db, write("b.ics", outlook("PUBLISH", "CONFIRMED", 1, "Lunch with Lee", "20260311T120000Z")));
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->message, "Imported 0 local calendar events. Updated 1 imported before.");
    // The prep follows the new start, 11 March instead of the 10th, and stays a plan.
    EXPECT_EQ(text("SELECT scheduled_start_at || ' ' || status FROM meeting_prep"), "2026-03-11T12:00:00Z prep");

    auto cancelled = import_ics_path_data(
        db, write("c.ics", outlook("CANCEL", "CANCELLED", 2, "Canceled: Lunch with Lee", "20260311T120000Z")));
    ASSERT_TRUE(cancelled) << cancelled.error().message();
    EXPECT_EQ(cancelled->message, "Imported 0 local calendar events. Cancelled 1: \"Lunch with Lee\".");
    // The title is still the one stored before: the "Canceled: " prefix in the file is not taken
    // over.
    EXPECT_EQ(text("SELECT title || ' | ' || status FROM meeting_prep"), "Lunch with Lee | cancelled");
    EXPECT_EQ(import_ics_path_data(db, write("c.ics", outlook("CANCEL", "CANCELLED", 2, "Canceled: Lunch with Lee",
                                                              "20260311T120000Z")))
                  ->message,
              "Imported 0 local calendar events.")
        << "a cancellation read again is no news";

    // A cancellation of an event never imported leaves nothing behind, not even on the calendar,
    // but the message says what it left out.
    auto unknown = import_ics_path_data(db, write("d.ics", calendar({"UID:never-seen", "SUMMARY:Offsite",
                                                                     "STATUS:CANCELLED", "DTSTART:20260320T090000Z"})));
    // It has nothing stored to cancel, so it is named in the message with its title and start, and
    // the check below finds no item for it.
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->message, "Imported 0 local calendar events. Left out \"Offsite\" on 2026-03-20T09:00:00Z: it is "
                                "cancelled and was never imported.");
    EXPECT_EQ(number("SELECT COUNT(*) FROM local_source_items WHERE external_id = 'ics:never-seen'"), 0);

    // Sequence 3 is higher than the cancellation's 2, so the event is accepted again. The existing
    // prep changes back to prep, and no second one is made.
    auto back = import_ics_path_data(db, write("e.ics", outlook("PUBLISH", "CONFIRMED", 3, "Lunch with Lee", "20260311T120000Z")));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->message, "Imported 0 local calendar events. Updated 1 imported before.");
    EXPECT_EQ(text("SELECT status FROM meeting_prep"), "prep");
    EXPECT_EQ(number("SELECT COUNT(*) FROM meeting_prep"), 1);
}

// Files read out of order: an older copy (a lower SEQUENCE) read after a newer one changes
// nothing, an update or a cancellation of it or of its stored version, and says so; a
// cancellation of one occurrence that was never imported on its own is named, and its series
// stays.
TEST_F(IcsImport, AnOlderSequenceReadAfterANewerOneChangesNothing) {
    test::ScopedTimeZone zone("UTC");
    // The extra lines go in before the event is closed, which is how a case adds STATUS:CANCELLED.
    auto outlook = [](std::string_view method, int sequence, std::string_view start,
                      std::initializer_list<std::string_view> more = {}) {
        std::string text = ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", fmt::format("METHOD:{}", method), "BEGIN:VEVENT",
                                      "UID:040000008200E00074C5-review", fmt::format("SEQUENCE:{}", sequence),
                                      "SUMMARY:Design review", fmt::format("DTSTART:{}", start), "LOCATION:Room 5"});
        for (auto line : more) text += std::string(line) + "\r\n";
        return text + "END:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    struct Step {
        const char* name;
        std::string file;
        std::string message;
        std::string prep;   // start and status of the one prep after the step
    };
    // The steps share one database and build on each other, so their order cannot be changed. The
    // stored sequence goes from 2 to 3 and then 4, and a lower one is refused whether it updates
    // or cancels. An equal one with the same content changes nothing and is not reported. A
    // refused copy is named with its own start and not the stored one: the message says 10 March
    // while the prep stays on the 12th.
    const Step steps[] = {
        {"the_newer_copy_first", outlook("REQUEST", 2, "20260312T150000Z"), "Imported 1 local calendar events.",
         "2026-03-12T15:00:00Z prep"},
        {"an_older_copy_after_it", outlook("REQUEST", 1, "20260310T150000Z"),
         "Imported 0 local calendar events. Left out an older version of \"Design review\" on 2026-03-10T15:00:00Z "
         "(sequence 1; 2 is imported).",
         "2026-03-12T15:00:00Z prep"},
        {"an_older_cancellation", outlook("CANCEL", 1, "20260310T150000Z", {"STATUS:CANCELLED"}),
         "Imported 0 local calendar events. Left out an older version of \"Design review\" on 2026-03-10T15:00:00Z "
         "(sequence 1; 2 is imported).",
         "2026-03-12T15:00:00Z prep"},
        {"the_same_copy_again", outlook("REQUEST", 2, "20260312T150000Z"), "Imported 0 local calendar events.",
         "2026-03-12T15:00:00Z prep"},
        {"a_newer_cancellation", outlook("CANCEL", 3, "20260312T150000Z", {"STATUS:CANCELLED"}),
         "Imported 0 local calendar events. Cancelled 1: \"Design review\".", "2026-03-12T15:00:00Z cancelled"},
        {"the_update_it_overtook", outlook("REQUEST", 2, "20260312T150000Z"),
         "Imported 0 local calendar events. Left out an older version of \"Design review\" on 2026-03-12T15:00:00Z "
         "(sequence 2; 3 is imported).",
         "2026-03-12T15:00:00Z cancelled"},
        {"a_newer_update_brings_it_back", outlook("REQUEST", 4, "20260313T150000Z"),
         "Imported 0 local calendar events. Updated 1 imported before.", "2026-03-13T15:00:00Z prep"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        auto done = import_ics_path_data(db, write("review.ics", step.file));
        ASSERT_TRUE(done) << done.error().message();
        EXPECT_EQ(done->message, step.message);
        // There is no WHERE because one prep must serve all the steps. Start and status are read
        // together, so a refused copy that changed only one of them would show.
        EXPECT_EQ(text("SELECT scheduled_start_at || ' ' || status FROM meeting_prep"), step.prep);
    }
    // A cancellation and an update both raise the stored sequence, and the refused copies in
    // between must not have lowered it.
    EXPECT_EQ(number("SELECT event_sequence FROM local_source_items"), 4);
    // The last step was an ordinary update, so its run has nothing to report.
    EXPECT_EQ(text("SELECT error_json FROM local_import_runs ORDER BY rowid DESC LIMIT 1"), "[]");

    // One occurrence of a series cancelled, never imported on its own: named, the series kept.
    exec("DELETE FROM local_source_items; DELETE FROM meeting_prep");
    // Starts over with a series that is stored under its plain UID. The cancellation below has the
    // same UID with a RECURRENCE-ID, so it is looked up under another id and finds nothing.
    const std::string series = ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "BEGIN:VEVENT", "UID:standup-7",
                                          "SEQUENCE:0", "SUMMARY:Stand-up", "DTSTART:20260112T090000Z",
                                          "RRULE:FREQ=DAILY;COUNT=5", "LOCATION:Room 2", "END:VEVENT", "END:VCALENDAR"});
    ASSERT_TRUE(import_ics_path_data(db, write("series.ics", series)));
    auto one = import_ics_path_data(
        db, write("cancel.ics", ics_lines({"BEGIN:VCALENDAR", "VERSION:2.0", "METHOD:CANCEL", "BEGIN:VEVENT",
                                           "UID:standup-7", "RECURRENCE-ID:20260114T090000Z", "SEQUENCE:1",
                                           "STATUS:CANCELLED", "SUMMARY:Canceled: Stand-up", "DTSTART:20260114T090000Z",
                                           "END:VEVENT", "END:VCALENDAR"})));
    ASSERT_TRUE(one) << one.error().message();
    EXPECT_EQ(one->message, "Imported 0 local calendar events. Left out \"Canceled: Stand-up\" on 2026-01-14T09:00:00Z: "
                            "it is cancelled and was never imported.");
    // What was left out is also kept in the run's error_json, in the same words as the message, so
    // it can still be read after the import is over.
    EXPECT_EQ(text("SELECT error_json FROM local_import_runs ORDER BY rowid DESC LIMIT 1"),
              R"(["Left out \"Canceled: Stand-up\" on 2026-01-14T09:00:00Z: it is cancelled and was never imported."])");
    // Still on its first date and still a plan: cancelling one occurrence must not reach the
    // series through the UID they share.
    EXPECT_EQ(text("SELECT scheduled_start_at || ' ' || status FROM meeting_prep"), "2026-01-12T09:00:00Z prep");
}

TEST_F(IcsImport, ZonedMeetingAlertsAtTheRightMinute) {
    test::ScopedTimeZone zone("UTC");
    auto path = write("berlin.ics", calendar({"UID:berlin", "SUMMARY:Berlin sync", "LOCATION:Office",
                                              "DTSTART;TZID=Europe/Berlin:20250312T143000"}));
    ASSERT_TRUE(import_ics_path_data(db, path));

    ManualClock clock;
    // Moves the clock by the difference between the wanted time and its own, so the times below
    // can be given outright and do not depend on where a ManualClock starts.
    auto at = [&](std::string_view utc) { clock.advance(*parse_sqlite_utc(utc) - clock.system_now()); };
    // The notification does nothing; the test goes by the number of alerts returned and by the
    // stored state.
    const alerts::AlertApp app{.notify = [](std::string_view, std::string_view) {}, .clock = &clock};
    // 13:30 UTC is the start; "soon" opens 120 s before it. Read as UTC it would be 14:30.
    at("2025-03-12 13:27:30");
    // At 13:27:30 the start is 150 seconds away, outside the 120, so nothing is due yet. A minute
    // later it is 90 seconds away and one alert comes. Without the first check an alert that came
    // too early would pass unnoticed.
    auto early = alerts::run_due_alerts_for_app(app, dir.path());
    ASSERT_TRUE(early) << early.error().message();
    EXPECT_EQ(*early, 0u);
    at("2025-03-12 13:28:30");
    auto due = alerts::run_due_alerts_for_app(app, dir.path());
    ASSERT_TRUE(due) << due.error().message();
    EXPECT_EQ(*due, 1u);
    // The alert is stored with its kind, which shows that it came from the window before the
    // start.
    EXPECT_EQ(text("SELECT alert_kind FROM meeting_alert_state"), "soon");
}

}  // namespace
}  // namespace qv::integrations

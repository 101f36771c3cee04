// Calendar events into meeting preps: every calendar source (calendar files, the desktop
// calendar, the providers) reads its events into CalendarEvent records, opens an import run and
// hands them to finish_calendar_import, which decides which look like meetings, makes or updates
// their preps and records each event as a source item, so the next read recognises it.
//
// Per event, by what the store already holds under the event's key (its source item):
//
//   stored item                likely meeting   done                                  imported  prep
//   none                       no               item "calendar_event"                 +1 new    0
//   none                       yes              new prep, item "meeting_prep"         +1 new    +1
//   same hash                  no               nothing                               0         0
//   changed hash               no               item rewritten, "calendar_event"      0         0
//   no prep id                 yes              new prep, item rewritten              0         +1
//   prep id, same hash         yes              prep rewritten                        0         0
//   prep id, changed hash      yes              prep and item rewritten               0         +1
//   (cancelled event)          -                its prep "cancelled", item rewritten  0         0
//   none, cancelled            -                nothing; the message names it         0         0
//   a higher sequence          -                nothing; the message names it         0         0
//
// The hash covers the event's metadata, not its title or uid, so a renamed event rewrites its
// prep (while a likely meeting) but not its item. A prep is never recreated once its item holds
// its id: a prep the user deleted stays deleted. Each event is one transaction: a failing step
// makes the event one failure with nothing of it written, and the next event follows.
//
// Thread rule: runs on the caller's Database. Imports of one source id are serialised
// process-wide, so two at once never both make a prep for one new event.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.h"
#include "integrations/store.h"

namespace qv::db {
class Database;
}

namespace qv::integrations {

// The normalised event of every calendar source. Times are text as the source gives them: an
// ISO 8601 date-time (with an offset or "Z") or a bare date.
struct CalendarEvent {
    std::optional<std::string> uid;
    std::optional<std::string> title;
    std::optional<std::string> calendar;
    std::optional<std::string> start_at;
    std::optional<std::string> end_at;
    std::optional<std::string> location;
    std::optional<std::string> notes;
    std::optional<std::int64_t> attendee_count;
    std::optional<std::string> video_url;
    // The key an earlier import filed the event under when its source built its uid another way
    // (a calendar file's alarm UID): an item found there is filed under the new key.
    std::optional<std::string> former_uid;
    // The revision the source gives the event (a calendar file's SEQUENCE): a read of a lower
    // one than the store holds is an older copy, and is left out.
    std::optional<std::int64_t> sequence;
    // The source says the meeting will not take place.
    bool cancelled = false;
    bool operator==(const CalendarEvent&) const = default;
};

// The meeting hosts of the four video services (lower case): Zoom, Google Meet, Microsoft Teams
// and Webex, each one host or several separated by commas (Teams' work and personal hosts).
// Settings of the build (QV_*_MEETING_HOST); an empty host never matches.
struct VideoServiceHosts {
    std::array<std::string, 4> hosts;
    // The build's hosts.
    static const VideoServiceHosts& configured();
    // What marks a text as mentioning the service: the host without its last label
    // ("zoom.us" gives "zoom", "meet.google.com" gives "meet.google"); empty hosts left out.
    std::vector<std::string> text_markers() const;
    // What marks a word as the service's meeting link: the host and "/".
    std::vector<std::string> link_markers() const;
    // Whether `url` (with its scheme) joins a meeting: the host of a service, or a name under
    // it ("us02web.zoom.us"), and the path of one of its rooms ("/j/<id>", a Meet code,
    // "/l/meetup-join/...", "/meet/<name>"), never its download, help or home page.
    bool is_meeting_link(std::string_view url) const;
    // The first meeting link `text` holds: an address that is one, the target of a redirect
    // whose "q" or "url" parameter is one, or a room written without "https://" (given with it).
    std::optional<std::string> first_meeting_link(std::string_view text) const;
};

// The web addresses (http and https) a text holds, in order, without what stands around them:
// markup ("<a href=\"...\">", "<https://...>"), quotes, brackets and the punctuation that ends a
// sentence; "&amp;" in them read as "&".
std::vector<std::string> web_addresses(std::string_view text);

inline constexpr std::string_view kUntitledMeeting = "Untitled meeting";
// The mapped kind of a cancelled event's item that had no prep: the calendar view leaves it out.
inline constexpr std::string_view kCancelledEventKind = "cancelled_event";

// The external id of the event's source item: the uid as it stands, else the stable_hash of the
// trimmed title followed by the start in its quoted form (Some("...") or None).
std::string calendar_event_key(const CalendarEvent& event);

// A place, attendees, a video service named in place, notes or link, or a work calendar.
bool is_likely_meeting(const CalendarEvent& event, const VideoServiceHosts& hosts = VideoServiceHosts::configured());

// The item's metadata as stored and hashed: eight keys, sorted, compact.
std::string calendar_event_metadata(const CalendarEvent& event, bool likely_meeting);

// What a source could not read, one sentence each ("Calendar \"Team\" did not answer within 10
// s."): calendars that failed, occurrences left out over a limit, and what the read had to mend
// in an event (text that was not UTF-8, a date no calendar has).
struct CalendarReadGaps {
    std::vector<std::string> failed;
    std::vector<std::string> left_out;
    std::vector<std::string> mended;
};

// Completes the run the caller opened with start_run: every event handled as the table above,
// then the run "completed" with its counts, the source "ready" (permission "granted" for
// macos_calendar, which also records its calendar names, else "file_selected") and the result
// "Imported {} local calendar events.", followed by how many events imported before changed
// ("Updated 2 imported before.") and which were cancelled. A cancelled event makes no prep; its
// prep, while still a plan ("prep"), becomes "cancelled", and comes back should a later read
// list the event again. A cancellation of an event never imported, and an event whose sequence
// is lower than the one stored (an older file read after a newer one), change nothing and are
// named among what was left out; the item keeps the sequence of the version it holds. What the read could not give (`gaps`) goes into the run's errors and
// the result's message; each failed calendar counts one failure and their sentences are the
// source's last error. Only a failure to finish the run or update the source is an error; what
// was written before it stays.
Result<LocalImportResult> finish_calendar_import(db::Database& db, std::string_view run_id,
                                                 std::string_view source_id,
                                                 const std::vector<CalendarEvent>& events,
                                                 const CalendarReadGaps& gaps = {},
                                                 const VideoServiceHosts& hosts = VideoServiceHosts::configured());

// Writes the event's calendar fields into the prep `prep_id` of the active scope and marks it a
// likely meeting (a prep that was "cancelled" is a plan again); the stored goal stays when `goal`
// is none. A prep that is gone, or of another scope, is left alone without an error.
Status upsert_calendar_prep(db::Database& db, std::string_view prep_id, std::string_view source_id,
                            std::string_view external_id, std::string_view title, const CalendarEvent& event,
                            std::optional<std::string_view> goal);

}  // namespace qv::integrations

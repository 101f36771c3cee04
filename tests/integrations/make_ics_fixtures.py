"""Calendar files as python3-icalendar writes them, for the calendar-file tests.

Usage: make_ics_fixtures.py <out folder>

escaped-zone.ics  an Exchange-style zone whose TZID holds commas, which icalendar escapes in the
                  zone's TZID ("Amsterdam\\, Berlin") and quotes in the events' TZID parameters;
                  one meeting in winter, one in summer.
override.ics      a daily stand-up of ten days with DURATION instead of DTEND, one occurrence
                  moved by an override (RECURRENCE-ID, same UID), and a meeting in a zone the
                  file never defines.
"""
import datetime
import sys
from pathlib import Path

import icalendar

ZONE = "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna"


def calendar():
    cal = icalendar.Calendar()
    cal.add("prodid", "-//Quorvane tests//Calendar fixtures//EN")
    cal.add("version", "2.0")
    return cal


def add_zone(cal):
    zone = icalendar.Timezone()
    zone.add("tzid", ZONE)
    for kind, month, before, after, hour in ((icalendar.TimezoneStandard, 10, 2, 1, 3),
                                             (icalendar.TimezoneDaylight, 3, 1, 2, 2)):
        part = kind()
        part.add("dtstart", datetime.datetime(1601, 1, 1, hour, 0, 0))
        part.add("rrule", {"freq": "yearly", "bymonth": month, "byday": "-1su"})
        part.add("tzoffsetfrom", datetime.timedelta(hours=before))
        part.add("tzoffsetto", datetime.timedelta(hours=after))
        zone.add_component(part)
    cal.add_component(zone)


def event(uid, summary, start, tzid, location="Room 3"):
    ev = icalendar.Event()
    ev.add("uid", uid)
    ev.add("dtstamp", datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc))
    ev.add("summary", summary)
    ev.add("location", location)
    ev.add("dtstart", start, parameters={"tzid": tzid})
    return ev


def escaped_zone(out):
    cal = calendar()
    add_zone(cal)
    for uid, summary, start in (("winter@example.com", "Winter planning", datetime.datetime(2026, 1, 14, 9, 0)),
                                ("summer@example.com", "Summer planning", datetime.datetime(2026, 7, 14, 9, 0))):
        ev = event(uid, summary, start, ZONE)
        ev.add("dtend", start + datetime.timedelta(minutes=30), parameters={"tzid": ZONE})
        cal.add_component(ev)
    (out / "escaped-zone.ics").write_bytes(cal.to_ical())


def override(out):
    cal = calendar()
    add_zone(cal)
    series = event("standup@example.com", "Stand-up", datetime.datetime(2026, 1, 12, 9, 0), ZONE)
    series.add("duration", datetime.timedelta(minutes=15))
    series.add("rrule", {"freq": "daily", "count": 10})
    cal.add_component(series)
    moved = event("standup@example.com", "Stand-up (moved)", datetime.datetime(2026, 1, 14, 10, 30), ZONE)
    moved.add("recurrence-id", datetime.datetime(2026, 1, 14, 9, 0), parameters={"tzid": ZONE})
    moved.add("duration", datetime.timedelta(minutes=15))
    cal.add_component(moved)
    elsewhere = event("review@example.com", "Review", datetime.datetime(2026, 1, 20, 14, 0),
                      "W. Europe Standard Time")
    elsewhere.add("dtend", datetime.datetime(2026, 1, 20, 15, 0), parameters={"tzid": "W. Europe Standard Time"})
    cal.add_component(elsewhere)
    (out / "override.ics").write_bytes(cal.to_ical())


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    escaped_zone(out)
    override(out)


if __name__ == "__main__":
    main()

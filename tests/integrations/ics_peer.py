"""What python3-icalendar reads of a calendar file, as one JSON list on standard output, for the
calendar tests to set beside our own reading.

Usage: ics_peer.py <file.ics>

Each event: uid, summary, description, location and url as texts (null when absent), status,
sequence (a number, null when absent), the Teams link property, start (UTC, "YYYY-MM-DDTHH:MM:SSZ", or "error: ..." when icalendar cannot
read it) and first, the first occurrence that the series' EXDATEs leave (python3-dateutil).
"""
import datetime
import json
import sys

import icalendar
from dateutil import rrule

UTC = datetime.timezone.utc


def text(component, name):
    value = component.get(name)
    return None if value is None else str(value)


def utc(value):
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=UTC)
        return value.astimezone(UTC)
    return datetime.datetime(value.year, value.month, value.day, tzinfo=UTC)


def iso(value):
    return value.strftime("%Y-%m-%dT%H:%M:%SZ")


def excluded(event):
    found = set()
    exdates = event.get("exdate")
    for group in exdates if isinstance(exdates, list) else ([exdates] if exdates else []):
        for item in group.dts:
            found.add(utc(item.dt))
    return found


def first_occurrence(event, start):
    rule = event.get("rrule")
    if rule is None:
        return iso(start)
    skip = excluded(event)
    for occurrence in rrule.rrulestr(rule.to_ical().decode(), dtstart=start):
        if occurrence not in skip:
            return iso(occurrence)
    return None


def main(path):
    calendar = icalendar.Calendar.from_ical(open(path, "rb").read())
    events = []
    for event in calendar.walk("VEVENT"):
        entry = {name: text(event, name) for name in ("uid", "summary", "description", "location", "url", "status")}
        entry["sequence"] = event.decoded("sequence") if "sequence" in event else None
        entry["teams_url"] = text(event, "x-microsoft-skypeteamsmeetingurl")
        try:
            start = utc(event.decoded("dtstart"))
            entry["start"] = iso(start)
            entry["first"] = first_occurrence(event, start)
        except Exception as error:  # icalendar's own reading of a value it cannot take
            entry["start"] = entry["first"] = "error: " + type(error).__name__
        events.append(entry)
    json.dump(events, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])

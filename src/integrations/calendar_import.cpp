#include "integrations/calendar_import.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/log_failure.h"
#include "core/percent.h"
#include "core/quoted_text.h"
#include "core/text.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "db/database.h"
#include "db/preps.h"

#ifndef QV_ZOOM_MEETING_HOST
#define QV_ZOOM_MEETING_HOST ""
#endif
#ifndef QV_GOOGLE_MEET_MEETING_HOST
#define QV_GOOGLE_MEET_MEETING_HOST ""
#endif
#ifndef QV_TEAMS_MEETING_HOST
#define QV_TEAMS_MEETING_HOST ""
#endif
#ifndef QV_WEBEX_MEETING_HOST
#define QV_WEBEX_MEETING_HOST ""
#endif

namespace qv::integrations {
namespace {

constexpr std::string_view kCalendarEventKind = "calendar_event";
constexpr std::string_view kMeetingPrepKind = "meeting_prep";

// One lock per source id for the life of the process: a handful of ids, never removed.
std::mutex& calendar_source_lock(std::string_view source_id) {
    static std::mutex guard;
    static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
    std::lock_guard hold(guard);
    auto it = locks.find(source_id);
    if (it == locks.end()) it = locks.emplace(std::string(source_id), std::make_unique<std::mutex>()).first;
    return *it->second;
}

bool calendar_has_visible(const std::optional<std::string>& text) {
    return text && !trim_unicode(*text).empty();
}

// What one event did to the counters.
struct CalendarEventOutcome {
    bool imported = false;
    bool prep = false;
    bool updated = false;                    // an event imported before changed
    std::optional<std::string> cancelled;    // the title of an event the store now holds cancelled
    std::optional<std::string> left_out;     // why the event changed nothing, when the user should hear
};

// A cancelled event: its prep, while still a plan, is marked so (the alerts and the tray pass
// it over) and its item takes the cancellation's hash and metadata but keeps its title, which
// the message names (a cancellation's own is often "Canceled: ..."). One never imported is not
// recorded: nothing of it is shown.
Result<std::optional<std::string>> calendar_cancel_event(db::Database& db, std::string_view source_id,
                                                         std::string_view key, const std::optional<ItemMapping>& stored,
                                                         const nlohmann::json& metadata, std::string_view hash) {
    if (!stored || (stored->content_hash && *stored->content_hash == hash)) return std::optional<std::string>();
    const std::string mapped_id = stored->mapped_id.value_or("");
    if (!mapped_id.empty()) {
        auto scope = db.current_local_scope();
        if (!scope) return std::unexpected(scope.error());
        if (auto done = db.execute("UPDATE meeting_prep SET status = 'cancelled' WHERE id = ?1 AND local_scope = ?2 AND "
                                   "status = 'prep'",
                                   {mapped_id, *scope});
            !done)
            return std::unexpected(done.error());
    }
    if (auto done = db.execute("UPDATE local_source_items SET content_hash = ?3, mapped_kind = ?4, metadata_json = ?5, "
                               "imported_at = datetime('now') WHERE source_id = ?1 AND external_id = ?2",
                               {source_id, key, hash, mapped_id.empty() ? kCancelledEventKind : kMeetingPrepKind,
                                dump_json(metadata)});
        !done)
        return std::unexpected(done.error());
    auto title = db.query_one("SELECT COALESCE(title, '') FROM local_source_items WHERE source_id = ?1 AND external_id = ?2",
                              {source_id, key}, [](const db::Statement& row) { return row.text(0); });
    if (!title) return std::unexpected(title.error());
    return std::optional<std::string>(title->value_or(""));
}

Result<std::string> calendar_new_prep(db::Database& db, std::string_view source_id, std::string_view key,
                                      std::string_view title, const CalendarEvent& event,
                                      std::optional<std::string_view> goal) {
    std::string id = new_uuid_v4();
    std::optional<std::string_view> topics;
    if (event.calendar) topics = *event.calendar;
    if (auto made = db::create_meeting_prep(db, id, title, std::nullopt, topics, goal); !made)
        return std::unexpected(made.error());
    if (auto written = upsert_calendar_prep(db, id, source_id, key, title, event, goal); !written)
        return std::unexpected(written.error());
    return id;
}

// An event as a sentence names it: its title, and its start when it has one (an occurrence of
// a series shares the series' title).
std::string calendar_event_named(std::string_view title, const CalendarEvent& event) {
    if (!event.start_at) return fmt::format("\"{}\"", title);
    return fmt::format("\"{}\" on {}", title, *event.start_at);
}

Result<CalendarEventOutcome> calendar_import_event(db::Database& db, std::string_view source_id, std::string_view key,
                                           std::string_view title, const CalendarEvent& event, bool likely,
                                           const nlohmann::json& metadata, std::string_view hash) {
    std::optional<std::string_view> goal;
    if (calendar_has_visible(event.notes)) goal = *event.notes;

    auto stored = source_item_mapping(db, source_id, key);
    if (!stored) return std::unexpected(stored.error());
    // Filed by an earlier import under the key its source built then: filed anew under this one.
    if (!*stored && event.former_uid && *event.former_uid != key) {
        auto former = source_item_mapping(db, source_id, *event.former_uid);
        if (!former) return std::unexpected(former.error());
        if (*former) {
            auto moved = rekey_source_item(db, source_id, *event.former_uid, key);
            if (!moved) return std::unexpected(moved.error());
            if (*moved) stored = std::move(former);
        }
    }
    const std::string named = calendar_event_named(title, event);
    // An older copy (a file exported before the one read last): the newer version stays.
    if (*stored && (*stored)->sequence && event.sequence && *event.sequence < *(*stored)->sequence) {
        if ((*stored)->content_hash && *(*stored)->content_hash == hash) return CalendarEventOutcome{};
        return CalendarEventOutcome{.left_out = fmt::format("Left out an older version of {} (sequence {}; {} is imported).",
                                                            named, *event.sequence, *(*stored)->sequence)};
    }
    auto keep_sequence = [&]() -> Status {
        if (!event.sequence && !(*stored && (*stored)->sequence)) return {};
        return set_source_item_sequence(db, source_id, key, event.sequence);
    };
    if (event.cancelled) {
        if (!*stored)
            return CalendarEventOutcome{.left_out = fmt::format("Left out {}: it is cancelled and was never imported.", named)};
        auto cancelled = calendar_cancel_event(db, source_id, key, *stored, metadata, hash);
        if (!cancelled) return std::unexpected(cancelled.error());
        if (auto kept = keep_sequence(); !kept) return std::unexpected(kept.error());
        return CalendarEventOutcome{.cancelled = std::move(*cancelled)};
    }

    auto record = [&](std::string_view kind, std::optional<std::string_view> prep_id) -> Result<bool> {
        auto inserted = record_source_item(db,
                                  SourceItem{.source_id = source_id,
                                             .external_id = key,
                                             .source_type = "calendar",
                                             .item_type = kCalendarEventKind,
                                             .title = title,
                                             .source_path = std::nullopt,
                                             .content_hash = hash,
                                             .mapped_kind = kind,
                                             .mapped_id = prep_id},
                                  metadata);
        if (!inserted || !*inserted || !event.sequence) return inserted;
        if (auto kept = set_source_item_sequence(db, source_id, key, event.sequence); !kept)
            return std::unexpected(kept.error());
        return true;
    };
    auto rewrite = [&](std::string_view kind, std::optional<std::string_view> prep_id) -> Status {
        if (auto done = update_source_item(db, source_id, key, title, hash, kind, prep_id, metadata); !done) return done;
        return keep_sequence();
    };

    CalendarEventOutcome outcome;
    if (!*stored) {
        if (!likely) {
            auto inserted = record(kCalendarEventKind, std::nullopt);
            if (!inserted) return std::unexpected(inserted.error());
            outcome.imported = *inserted;
            return outcome;
        }
        auto prep_id = calendar_new_prep(db, source_id, key, title, event, goal);
        if (!prep_id) return std::unexpected(prep_id.error());
        auto inserted = record(kMeetingPrepKind, *prep_id);
        if (!inserted) return std::unexpected(inserted.error());
        outcome.imported = *inserted;
        outcome.prep = true;
        return outcome;
    }

    const std::string mapped_id = (*stored)->mapped_id.value_or("");
    const bool unchanged = (*stored)->content_hash && *(*stored)->content_hash == hash;
    outcome.updated = !unchanged;
    if (!likely) {
        if (unchanged) return outcome;
        std::optional<std::string_view> keep;
        if (!mapped_id.empty()) keep = mapped_id;
        if (auto done = rewrite(kCalendarEventKind, keep); !done) return std::unexpected(done.error());
        return outcome;
    }
    if (mapped_id.empty()) {
        auto prep_id = calendar_new_prep(db, source_id, key, title, event, goal);
        if (!prep_id) return std::unexpected(prep_id.error());
        if (auto done = rewrite(kMeetingPrepKind, *prep_id); !done) return std::unexpected(done.error());
        outcome.prep = true;
        return outcome;
    }
    if (auto done = upsert_calendar_prep(db, mapped_id, source_id, key, title, event, goal); !done)
        return std::unexpected(done.error());
    if (unchanged) return outcome;
    if (auto done = rewrite(kMeetingPrepKind, mapped_id); !done) return std::unexpected(done.error());
    outcome.prep = true;
    return outcome;
}

// Calendar names that show something, in byte order without repeats.
std::vector<std::string> calendar_names(const std::vector<CalendarEvent>& events) {
    std::vector<std::string> names;
    for (const auto& event : events)
        if (calendar_has_visible(event.calendar)) names.push_back(*event.calendar);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// "Imported {} local calendar events.", what changed of what was imported before, the
// cancellations by title and, when the read could not give everything, what it left out or
// mended: the first three sentences or titles of each kind, then how many more there are.
std::string calendar_import_message(std::int64_t imported, std::int64_t updated,
                                    const std::vector<std::string>& cancelled, const CalendarReadGaps& gaps) {
    // The message is one line of the settings panel: more sentences bury the count, and the run's
    // errors keep them all.
    constexpr std::size_t kShown = 3;
    std::string message = fmt::format("Imported {} local calendar events.", imported);
    if (updated > 0) message += fmt::format(" Updated {} imported before.", updated);
    if (!cancelled.empty()) {
        std::vector<std::string> titles;
        for (std::size_t i = 0; i < cancelled.size() && i < kShown; ++i) titles.push_back(fmt::format("\"{}\"", cancelled[i]));
        message += fmt::format(" Cancelled {}: {}{}.", cancelled.size(), join(titles, ", "),
                               cancelled.size() > kShown ? fmt::format(" and {} more", cancelled.size() - kShown) : "");
    }
    for (const auto* list : {&gaps.failed, &gaps.left_out, &gaps.mended}) {
        for (std::size_t i = 0; i < list->size() && i < kShown; ++i) message += " " + (*list)[i];
        if (list->size() > kShown) message += fmt::format(" The run lists {} more.", list->size() - kShown);
    }
    return message;
}

}  // namespace

const VideoServiceHosts& VideoServiceHosts::configured() {
    static const VideoServiceHosts hosts{{QV_ZOOM_MEETING_HOST, QV_GOOGLE_MEET_MEETING_HOST, QV_TEAMS_MEETING_HOST,
                                          QV_WEBEX_MEETING_HOST}};
    return hosts;
}

namespace {

// The services in the order of VideoServiceHosts::hosts.
enum class VideoService { Zoom, Meet, Teams, Webex };

// The hosts of one service's setting.
std::vector<std::string> service_hosts(std::string_view setting) {
    std::vector<std::string> out;
    for (auto host : split(setting, ','))
        if (auto kept = trim(host); !kept.empty()) out.push_back(to_lower_ascii(kept));
    return out;
}

// An address cut into what the room rules read: the host in lower case, the path's segments in
// lower case, and the query as written.
struct LinkParts {
    std::string host;
    std::vector<std::string> path;
    std::string_view query;
};

std::optional<LinkParts> link_parts(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    const std::string scheme_name = to_lower_ascii(url.substr(0, scheme));
    if (scheme_name != "https" && scheme_name != "http") return std::nullopt;
    std::string_view rest = url.substr(scheme + 3);
    if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    rest.remove_prefix(authority.size());
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (const auto colon = authority.find(':'); colon != std::string_view::npos) authority = authority.substr(0, colon);
    while (!authority.empty() && authority.back() == '.') authority.remove_suffix(1);
    LinkParts parts{.host = to_lower_ascii(authority), .path = {}, .query = {}};
    const auto question = rest.find('?');
    if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
    for (auto segment : split(rest.substr(0, question), '/'))
        if (!segment.empty()) parts.path.push_back(to_lower_ascii(segment));
    return parts;
}

bool link_on_host(std::string_view host, std::string_view service_host) {
    return host == service_host ||
           (host.size() > service_host.size() && host.ends_with(service_host) &&
            host[host.size() - service_host.size() - 1] == '.');
}

// A Meet room's code: three letters, four, three ("abc-defg-hij").
bool meet_code(std::string_view segment) {
    if (segment.size() != 12 || segment[3] != '-' || segment[8] != '-') return false;
    for (std::size_t i = 0; i < segment.size(); ++i)
        if (i != 3 && i != 8 && !(segment[i] >= 'a' && segment[i] <= 'z')) return false;
    return true;
}

// The rooms of each service, by the shapes of their join links.
bool room_path(VideoService service, const std::vector<std::string>& path) {
    auto first_is = [&](std::initializer_list<std::string_view> names) {
        return !path.empty() && std::find(names.begin(), names.end(), path[0]) != names.end();
    };
    switch (service) {
        case VideoService::Zoom:   // /j/<id>, /s/<id>, /w/<id> (a webinar), /my/<name>, /wc/join/<id>
            return path.size() >= 2 && first_is({"j", "s", "w", "my", "wc"});
        case VideoService::Meet:   // /<code>, /lookup/<name>
            return (!path.empty() && meet_code(path[0])) || (path.size() >= 2 && first_is({"lookup"}));
        case VideoService::Teams:  // /l/meetup-join/..., /l/meeting/..., /meet/<id> (work and personal)
            return (path.size() >= 3 && first_is({"l"}) && (path[1] == "meetup-join" || path[1] == "meeting")) ||
                   (path.size() >= 2 && first_is({"meet"}));
        case VideoService::Webex:  // /meet/<name>, /join/<name>, /<site>/j.php?MTID=..., /wbxmjs/joinservice/...
            for (std::size_t i = 0; i < path.size(); ++i) {
                const std::string& segment = path[i];
                if (segment == "j.php" || segment == "m.php" || segment == "joinservice") return true;
                if ((segment == "meet" || segment == "join" || segment == "m") && i + 1 < path.size()) return true;
            }
            return false;
    }
    return false;
}

// The web addresses of a text with the place each starts at.
std::vector<std::pair<std::size_t, std::string>> web_addresses_at(std::string_view text) {
    std::vector<std::pair<std::size_t, std::string>> found;
    const std::string lower = to_lower_ascii(text);
    auto edge = [](char c) { return std::string_view(".,;:!?)]}'\"").find(c) != std::string_view::npos; };
    for (std::size_t at = 0; at < lower.size();) {
        const std::size_t http = lower.find("http", at);
        if (http == std::string::npos) break;
        std::size_t scheme_end = http + 4;
        if (lower.compare(scheme_end, 1, "s") == 0) ++scheme_end;
        if (lower.compare(scheme_end, 3, "://") != 0) {
            at = http + 4;
            continue;
        }
        std::size_t end = scheme_end + 3;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) &&
               std::string_view("<>\"'`|\\^{}").find(text[end]) == std::string_view::npos)
            ++end;
        std::string_view url = text.substr(http, end - http);
        while (url.size() > scheme_end + 3 - http && edge(url.back())) url.remove_suffix(1);
        // An address out of HTML text keeps its escaped ampersands.
        if (url.size() > scheme_end + 3 - http) found.emplace_back(http, replace_all(url, "&amp;", "&"));
        at = end;
    }
    return found;
}

// The address `text` starts with, if any.
std::optional<std::string> leading_web_address(std::string_view text) {
    auto found = web_addresses_at(text);
    if (found.empty() || found.front().first != 0) return std::nullopt;
    return std::move(found.front().second);
}

// Candidates for a meeting link in order of place: every web address, and every room written
// without its scheme ("zoom.us/j/1", "meet.google.com/abc-defg-hij"), given "https://". Each
// word is looked at once, so a text of any length costs time in proportion to it.
std::vector<std::string> link_candidates(std::string_view text, const std::vector<std::string>& markers) {
    auto found = web_addresses_at(text);
    const std::string lower = to_lower_ascii(text);
    auto stop = [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || std::string_view("<>\"'`|\\^{}").find(c) != std::string_view::npos;
    };
    auto host_char = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; };
    for (std::size_t at = 0; at < lower.size();) {
        while (at < lower.size() && stop(lower[at])) ++at;
        std::size_t end = at;
        while (end < lower.size() && !stop(lower[end])) ++end;
        const std::string_view word = std::string_view(lower).substr(at, end - at);
        // The first host of a service in the word that stands by itself: not the tail of an
        // address with its scheme (found above), of a path or of a mail address.
        std::optional<std::size_t> first;
        for (const auto& marker : markers) {
            for (auto hit = word.find(marker); hit != std::string_view::npos && (!first || hit < *first);
                 hit = word.find(marker, hit + 1)) {
                std::size_t start = hit;
                while (start > 0 && host_char(word[start - 1])) --start;
                if (start > 0 && std::string_view("/:@").find(word[start - 1]) != std::string_view::npos) continue;
                if (!first || start < *first) first = start;
                break;
            }
        }
        if (first)
            if (auto url = leading_web_address("https://" + std::string(text.substr(at + *first, end - at - *first))))
                found.emplace_back(at + *first, std::move(*url));
        at = end;
    }
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> out;
    for (auto& [place, url] : found) out.push_back(std::move(url));
    return out;
}

// The address itself when it joins a meeting, else the target of a redirect (Google's
// "/url?q=", a mail scanner's "?url=") that does, looked through twice at most.
std::optional<std::string> meeting_link_through(const VideoServiceHosts& hosts, std::string_view url, int depth) {
    if (hosts.is_meeting_link(url)) return std::string(url);
    if (depth >= 2) return std::nullopt;
    auto parts = link_parts(url);
    if (!parts) return std::nullopt;
    for (auto pair : split(parts->query, '&')) {
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string name = to_lower_ascii(pair.substr(0, equals));
        if (name != "q" && name != "url") continue;
        auto target = percent_decoded(pair.substr(equals + 1));
        if (!target) continue;
        if (auto inner = leading_web_address(*target))
            if (auto link = meeting_link_through(hosts, *inner, depth + 1)) return link;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> VideoServiceHosts::text_markers() const {
    std::vector<std::string> markers;
    for (const auto& setting : hosts)
        for (const auto& host : service_hosts(setting)) {
            const auto dot = host.rfind('.');
            markers.push_back(dot == std::string::npos || dot == 0 ? host : host.substr(0, dot));
        }
    return markers;
}

std::vector<std::string> VideoServiceHosts::link_markers() const {
    std::vector<std::string> markers;
    for (const auto& setting : hosts)
        for (const auto& host : service_hosts(setting)) markers.push_back(host + "/");
    return markers;
}

bool VideoServiceHosts::is_meeting_link(std::string_view url) const {
    auto parts = link_parts(url);
    if (!parts || parts->host.empty()) return false;
    for (std::size_t i = 0; i < hosts.size(); ++i)
        for (const auto& host : service_hosts(hosts[i]))
            if (link_on_host(parts->host, host)) return room_path(static_cast<VideoService>(i), parts->path);
    return false;
}

std::optional<std::string> VideoServiceHosts::first_meeting_link(std::string_view text) const {
    for (const auto& url : link_candidates(text, link_markers()))
        if (auto link = meeting_link_through(*this, url, 0)) return link;
    return std::nullopt;
}

std::vector<std::string> web_addresses(std::string_view text) {
    std::vector<std::string> out;
    for (auto& [place, url] : web_addresses_at(text)) out.push_back(std::move(url));
    return out;
}

std::string calendar_event_key(const CalendarEvent& event) {
    if (event.uid) return *event.uid;
    const std::string title(trim_unicode(event.title.value_or(std::string(kUntitledMeeting))));
    const std::string start = event.start_at ? fmt::format("Some({})", quoted_text(*event.start_at)) : "None";
    return stable_hash(title + start);
}

bool is_likely_meeting(const CalendarEvent& event, const VideoServiceHosts& hosts) {
    const std::string_view location = event.location ? trim_unicode(*event.location) : std::string_view();
    if (!location.empty()) return true;
    if (event.attendee_count && *event.attendee_count >= 1) return true;
    const std::string haystack =
        to_lower_full(fmt::format("{}\n{}\n{}", location, event.notes.value_or(""), event.video_url.value_or("")));
    for (const auto& marker : hosts.text_markers())
        if (haystack.find(marker) != std::string::npos) return true;
    if (!event.calendar) return false;
    const std::string calendar = to_lower_full(*event.calendar);
    for (std::string_view word : {"work", "exchange", "company"})
        if (calendar.find(word) != std::string::npos) return true;
    return false;
}

namespace {

nlohmann::json calendar_metadata_value(const CalendarEvent& event, bool likely_meeting) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::json(*text) : nlohmann::json();
    };
    nlohmann::json metadata = nlohmann::json::object();
    metadata["attendee_count"] = event.attendee_count ? nlohmann::json(*event.attendee_count) : nlohmann::json();
    metadata["calendar"] = text_or_null(event.calendar);
    metadata["end_at"] = text_or_null(event.end_at);
    metadata["likely_meeting"] = likely_meeting;
    metadata["location"] = text_or_null(event.location);
    metadata["notes"] = text_or_null(event.notes);
    metadata["start_at"] = text_or_null(event.start_at);
    metadata["video_url"] = text_or_null(event.video_url);
    return metadata;
}

}  // namespace

std::string calendar_event_metadata(const CalendarEvent& event, bool likely_meeting) {
    return dump_json(calendar_metadata_value(event, likely_meeting));
}

Result<LocalImportResult> finish_calendar_import(db::Database& db, std::string_view run_id,
                                                 std::string_view source_id,
                                                 const std::vector<CalendarEvent>& events,
                                                 const CalendarReadGaps& gaps, const VideoServiceHosts& hosts) {
    // Without it two imports of one source could both find no item for a new event and both
    // make a prep for it.
    std::lock_guard serial(calendar_source_lock(source_id));

    std::int64_t imported = 0, preps = 0, failures = 0, updated = 0;
    std::vector<std::string> cancelled;
    // What the read left out, then what the events left out.
    CalendarReadGaps said = gaps;
    for (const auto& event : events) {
        const std::string title(trim_unicode(event.title.value_or(std::string(kUntitledMeeting))));
        if (title.empty()) continue;
        const std::string key = calendar_event_key(event);
        const bool likely = is_likely_meeting(event, hosts);
        const nlohmann::json metadata = calendar_metadata_value(event, likely);
        // A cancellation often carries the very metadata of the event it cancels.
        const std::string hash = stable_hash(dump_json(metadata) + (event.cancelled ? "\ncancelled" : ""));
        // The event's prep and its item go in together: a failing step, or a kill, leaves neither,
        // so the next import neither finds a prep without its item nor makes that prep again.
        auto outcome = db.transaction(
            [&] { return calendar_import_event(db, source_id, key, title, event, likely, metadata, hash); },
            db::TxMode::Immediate);
        if (!outcome) {
            ++failures;
            continue;
        }
        imported += outcome->imported ? 1 : 0;
        preps += outcome->prep ? 1 : 0;
        updated += outcome->updated ? 1 : 0;
        if (outcome->cancelled) cancelled.push_back(*outcome->cancelled);
        if (outcome->left_out) said.left_out.push_back(std::move(*outcome->left_out));
    }

    const auto given = static_cast<std::int64_t>(events.size());
    failures += static_cast<std::int64_t>(gaps.failed.size());
    nlohmann::json errors = nlohmann::json::array();
    for (const auto* list : {&said.failed, &said.left_out, &said.mended})
        for (const auto& sentence : *list) errors.push_back(sentence);
    if (auto done = finish_run(db, run_id, "completed",
                               RunCounts{.source_item_count = given,
                                         .imported_count = imported,
                                         .proposal_count = 0,
                                         .prep_count = preps,
                                         .failure_count = failures},
                               errors);
        !done)
        return std::unexpected(done.error());

    const bool desktop_calendar = source_id == kMacosCalendar;
    if (desktop_calendar) {
        nlohmann::json patch = {{"account_authority", "macOS Internet Accounts"},
                                {"calendars", calendar_names(events)}};
        // The list only informs the page; the import stands without it.
        log_if_failed(merge_source_metadata(db, source_id, patch), "[integrations] Recording the calendar names");
    }
    // A calendar that could not be read shows on the page by its name until a read gets it.
    const std::string failed = join(gaps.failed, " ");
    std::optional<std::string_view> last_error;
    if (!failed.empty()) last_error = failed;
    if (auto done = update_source_stats(db, source_id,
                                        SourceStats{.permission_status = desktop_calendar ? "granted" : "file_selected",
                                                    .status = "ready",
                                                    .item_count = given,
                                                    .imported_count = imported,
                                                    .proposal_count = 0,
                                                    .prep_count = preps,
                                                    .failure_count = failures,
                                                    .last_error = last_error});
        !done)
        return std::unexpected(done.error());

    return LocalImportResult{.run_id = std::string(run_id),
                             .source_id = std::string(source_id),
                             .imported_count = imported,
                             .proposal_count = 0,
                             .prep_count = preps,
                             .failure_count = failures,
                             .message = calendar_import_message(imported, updated, cancelled, said)};
}

Status upsert_calendar_prep(db::Database& db, std::string_view prep_id, std::string_view source_id,
                            std::string_view external_id, std::string_view title, const CalendarEvent& event,
                            std::optional<std::string_view> goal) {
    auto scope = db.current_local_scope();
    if (!scope) return std::unexpected(scope.error());
    auto changed = db.execute(
        "UPDATE meeting_prep SET title = ?3, goal = COALESCE(?4, goal), scheduled_start_at = ?5, "
        "scheduled_end_at = ?6, calendar_name = ?7, meeting_location = ?8, video_url = ?9, attendee_count = ?10, "
        "source_id = ?11, source_external_id = ?12, is_likely_meeting = 1, "
        "status = CASE status WHEN 'cancelled' THEN 'prep' ELSE status END WHERE id = ?1 AND local_scope = ?2",
        {prep_id, *scope, title, goal, event.start_at, event.end_at, event.calendar, event.location, event.video_url,
         event.attendee_count.value_or(0), source_id, external_id});
    if (!changed) return std::unexpected(changed.error());
    return {};
}

}  // namespace qv::integrations

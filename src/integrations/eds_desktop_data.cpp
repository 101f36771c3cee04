#include "integrations/desktop_data.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include <libebook/libebook.h>
#include <libecal/libecal.h>

#include "core/log.h"
#include "core/text.h"
#include "core/unicode.h"
#include "integrations/calendar_zones.h"
#include "integrations/ics.h"
#include "integrations/ics_format.h"
#include "integrations/recurrence.h"
#include "integrations/time_text.h"

namespace qv::integrations {
namespace {

// The registry's bus name for the client API of EDS 3.x; the calendar and address-book factories
// come with it.
constexpr const char* kEdsRegistryName = "org.gnome.evolution.dataserver.Sources5";
// The probe asks the bus itself, which answers at once; a bus that does not is a bus without EDS.
constexpr int kEdsProbeTimeoutMs = 5000;
// Rule steps one repeating event, and one whole read, may spend: an event repeating every
// second for ever is counted this far past what is kept, and no further.
constexpr std::int64_t kEdsEventSteps = 200'000;
// Ten runaway events' worth: a calendar of ordinary repeating events is read whole, and a few
// pathological ones cannot hold the read for long.
constexpr std::int64_t kEdsReadSteps = 2'000'000;

struct EdsUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct EdsErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct EdsFree {
    void operator()(gpointer p) const { g_free(p); }
};
template <class T>
using EdsRef = std::unique_ptr<T, EdsUnref>;
using EdsError = std::unique_ptr<GError, EdsErrorFree>;
using EdsText = std::unique_ptr<gchar, EdsFree>;

std::string eds_message(const EdsError& error) { return error ? error->message : "unknown failure"; }

// EDS objects signal into the main context that is the thread's default when they are made.
// A context of the read's own keeps those signals off the program's main loop; what is still
// queued when the read ends is run before the context goes.
class EdsReadContext {
public:
    EdsReadContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~EdsReadContext() {
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    EdsReadContext(const EdsReadContext&) = delete;
    EdsReadContext& operator=(const EdsReadContext&) = delete;

private:
    GMainContext* context_;
};

// ---- stopping and time limits ---------------------------------------------------------------

// The reads in flight, which stop_desktop_reads() cancels.
struct EdsStops {
    std::mutex m;
    std::set<GCancellable*> live;
    bool stopped = false;
};
EdsStops& eds_stops() {
    static EdsStops stops;
    return stops;
}
bool eds_stopped() {
    std::lock_guard hold(eds_stops().m);
    return eds_stops().stopped;
}

std::unexpected<Error> eds_quitting() {
    return fail("The desktop's calendars and address books were not read: the program is quitting",
                ErrorKind::Cancelled);
}

// One step of a read (the registry, one calendar, one address book): every EDS call of it takes
// this cancellable, which a thread of its own cancels when `limit` has passed, and
// stop_desktop_reads() at once. A cancelled call returns at once, whatever the factory is doing.
class EdsWatch {
public:
    explicit EdsWatch(std::chrono::seconds limit) : cancellable_(g_cancellable_new()) {
        {
            std::lock_guard hold(eds_stops().m);
            eds_stops().live.insert(cancellable_);
            if (eds_stops().stopped) g_cancellable_cancel(cancellable_);
        }
        timer_ = std::jthread([this, deadline = std::chrono::steady_clock::now() + limit](std::stop_token st) {
            std::unique_lock lock(m_);
            if (cv_.wait_until(lock, st, deadline, [] { return false; }) || st.stop_requested()) return;
            timed_out_ = true;
            g_cancellable_cancel(cancellable_);
        });
    }
    ~EdsWatch() {
        timer_.request_stop();
        timer_.join();
        {
            std::lock_guard hold(eds_stops().m);
            eds_stops().live.erase(cancellable_);
        }
        g_object_unref(cancellable_);
    }
    EdsWatch(const EdsWatch&) = delete;
    EdsWatch& operator=(const EdsWatch&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool cancelled() const { return g_cancellable_is_cancelled(cancellable_); }
    bool timed_out() const { return timed_out_; }

private:
    GCancellable* cancellable_;
    std::atomic<bool> timed_out_{false};
    std::mutex m_;
    std::condition_variable_any cv_;
    std::jthread timer_;
};

// ---- the bus and the registry ---------------------------------------------------------------

std::unexpected<Error> eds_not_running(std::string_view why = {}) {
    if (why.empty()) return fail(std::string(kEdsNotRunning), ErrorKind::Unavailable);
    return fail(fmt::format("{}: {}", kEdsNotRunning, why), ErrorKind::Unavailable);
}

// A question to the bus itself; null when it did not answer.
GVariant* eds_bus_call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type,
                       GCancellable* cancellable) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                       kEdsProbeTimeoutMs, cancellable, nullptr);
}

bool eds_registry_owned(GDBusConnection* bus, GCancellable* cancellable) {
    GVariant* reply = eds_bus_call(bus, "NameHasOwner", g_variant_new("(s)", kEdsRegistryName), "(b)", cancellable);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool eds_registry_activatable(GDBusConnection* bus, GCancellable* cancellable) {
    GVariant* reply = eds_bus_call(bus, "ListActivatableNames", nullptr, "(as)", cancellable);
    if (!reply) return false;
    bool listed = false;
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    const gchar* name = nullptr;
    while (!listed && g_variant_iter_next(names, "&s", &name)) listed = g_strcmp0(name, kEdsRegistryName) == 0;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    return listed;
}

// Whether the session bus has EDS or can start it. A connection of its own, closed again: the
// answer follows the bus of this moment, and a bus without EDS starts nothing.
Status eds_probe(GCancellable* cancellable) {
    GError* raw = nullptr;
    EdsText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancellable, &raw));
    EdsError error(raw);
    raw = nullptr;
    EdsRef<GDBusConnection> bus;
    if (address) {
        bus.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable, &raw));
        error.reset(raw);
    }
    if (eds_stopped()) return eds_quitting();
    if (!bus) {
        log("[integrations] No session bus for Evolution Data Server: {}", eds_message(error));
        return eds_not_running("there is no session bus");
    }
    const bool there = eds_registry_owned(bus.get(), cancellable) || eds_registry_activatable(bus.get(), cancellable);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (eds_stopped()) return eds_quitting();
    if (!there) return eds_not_running();
    return {};
}

struct EdsRegistry {
    EdsRef<ESourceRegistry> registry;
    std::vector<EdsRef<ESource>> sources;   // enabled, by display name then uid
};

// The registry and its enabled sources of one kind. EDS uses the process's session bus
// connection; losing that bus must fail a read, not end the program (GLib's default).
Result<EdsRegistry> eds_sources(const char* extension, std::chrono::seconds limit) {
    EdsWatch watch(limit);
    if (auto up = eds_probe(watch.cancellable()); !up) return std::unexpected(up.error());
    GError* raw = nullptr;
    EdsRef<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, watch.cancellable(), &raw));
    EdsError error(raw);
    if (eds_stopped()) return eds_quitting();
    if (!session) return eds_not_running(eds_message(error));
    g_dbus_connection_set_exit_on_close(session.get(), FALSE);

    raw = nullptr;
    EdsRegistry out;
    out.registry.reset(e_source_registry_new_sync(watch.cancellable(), &raw));
    error.reset(raw);
    if (eds_stopped()) return eds_quitting();
    if (!out.registry) {
        if (watch.timed_out())
            return fail(fmt::format("Evolution Data Server did not answer within {} s", limit.count()), ErrorKind::Timeout);
        return failf("Evolution Data Server did not answer: {}", eds_message(error));
    }
    GList* listed = e_source_registry_list_enabled(out.registry.get(), extension);
    for (GList* it = listed; it != nullptr; it = it->next) out.sources.emplace_back(static_cast<ESource*>(it->data));
    g_list_free(listed);
    auto order = [](const EdsRef<ESource>& s) {
        return std::tuple(std::string_view(e_source_get_display_name(s.get()) ? e_source_get_display_name(s.get()) : ""),
                          std::string_view(e_source_get_uid(s.get())));
    };
    std::sort(out.sources.begin(), out.sources.end(),
              [&](const auto& a, const auto& b) { return order(a) < order(b); });
    return out;
}

std::string eds_name(ESource* source) {
    const gchar* name = e_source_get_display_name(source);
    return name ? name : e_source_get_uid(source);
}

// The sources of one read that could not be read: logged with their uid, named in the read's
// list, and the read's error when none could be read.
struct EdsFailures {
    const char* what;   // "Calendar", "Address book"
    std::size_t opened = 0;
    std::vector<std::string> named;
    void failed(ESource* source, const EdsWatch& watch, std::chrono::seconds limit, const EdsError& error) {
        if (watch.timed_out()) {
            log("[integrations] {} {} did not answer within {} s", what, e_source_get_uid(source), limit.count());
            named.push_back(fmt::format("{} \"{}\" did not answer within {} s.", what, eds_name(source), limit.count()));
            return;
        }
        log("[integrations] {} {} could not be read: {}", what, e_source_get_uid(source), eds_message(error));
        named.push_back(fmt::format("{} \"{}\" could not be read: {}.", what, eds_name(source), eds_message(error)));
    }
    Status outcome(const char* plural) const {
        if (opened == 0 && !named.empty())
            return failf("Could not read the {} of Evolution Data Server: {}", plural, named.front());
        return {};
    }
};

// ---- calendars ------------------------------------------------------------------------------

std::optional<std::string> eds_text(const gchar* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

// One time value of a component: its wall-clock fields, whether it is a date, its zone, and the
// value as written.
struct EdsTime {
    IcsDateTime wall;
    bool date = false;
    std::optional<std::string> tzid;
    std::string written;
};

std::optional<EdsTime> eds_time(std::string_view value, std::string_view params) {
    EdsTime t;
    t.written = std::string(value);
    const auto type = ics_parameter(params, "VALUE");
    if (auto d = (type && iequals_ascii(*type, "DATE")) || value.size() == 8 ? parse_ics_date(value) : std::nullopt) {
        t.wall = *d;
        t.date = true;
        return t;
    }
    auto dt = parse_ics_date_time(value);
    if (!dt) return std::nullopt;
    t.wall = *dt;
    if (!dt->utc) t.tzid = ics_parameter(params, "TZID");
    return t;
}

// The times of an event as its own lines give them (not an alarm's inside it).
struct EdsTimes {
    std::optional<EdsTime> start, end, recurrence_id;
    std::optional<std::int64_t> duration_s;
    std::vector<std::string> rules;
    std::vector<EdsTime> extra, excluded;   // RDATE, EXDATE
};

EdsTimes eds_times(ICalComponent* event) {
    EdsTimes times;
    EdsText text(i_cal_component_as_ical_string(event));
    if (!text) return times;
    int depth = 0;
    for (const auto& line : unfold_ics_lines(text.get())) {
        auto prop = split_ics_property(line);
        if (!prop) continue;
        if (iequals_ascii(prop->name, "BEGIN")) ++depth;
        if (iequals_ascii(prop->name, "END")) --depth;
        if (depth != 1) continue;
        const auto name = prop->name;
        if (iequals_ascii(name, "DTSTART")) times.start = eds_time(prop->value, prop->params);
        else if (iequals_ascii(name, "DTEND")) times.end = eds_time(prop->value, prop->params);
        else if (iequals_ascii(name, "RECURRENCE-ID")) times.recurrence_id = eds_time(prop->value, prop->params);
        else if (iequals_ascii(name, "DURATION")) times.duration_s = parse_ics_duration(prop->value);
        else if (iequals_ascii(name, "RRULE")) times.rules.emplace_back(prop->value);
        else if (iequals_ascii(name, "RDATE") || iequals_ascii(name, "EXDATE")) {
            auto& list = iequals_ascii(name, "RDATE") ? times.extra : times.excluded;
            for (auto piece : split(prop->value, ','))
                // A period counts from its start.
                if (auto t = eds_time(trim(piece.substr(0, piece.find('/'))), prop->params)) list.push_back(*t);
        }
    }
    return times;
}

// The event's meeting link: its URL, else the conference link Google and Microsoft calendars
// keep in a property of their own.
std::optional<std::string> eds_video_url(ICalComponent* event) {
    if (EdsRef<ICalProperty> url(i_cal_component_get_first_property(event, I_CAL_URL_PROPERTY)); url) {
        if (auto text = eds_text(i_cal_property_get_url(url.get())); text && !text->empty()) return text;
    }
    for (EdsRef<ICalProperty> p(i_cal_component_get_first_property(event, I_CAL_X_PROPERTY)); p;
         p.reset(i_cal_component_get_next_property(event, I_CAL_X_PROPERTY))) {
        const gchar* name = i_cal_property_get_x_name(p.get());
        if (g_ascii_strcasecmp(name ? name : "", "X-GOOGLE-CONFERENCE") != 0 &&
            g_ascii_strcasecmp(name ? name : "", "X-MICROSOFT-SKYPETEAMSMEETINGURL") != 0)
            continue;
        if (auto text = eds_text(i_cal_property_get_x(p.get())); text && !text->empty()) return text;
    }
    return std::nullopt;
}

// A weather calendar's days are forecasts that name a place, which would read as meetings.
bool eds_weather(ESource* source) {
    auto* backend = E_SOURCE_BACKEND(e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR));
    return g_strcmp0(e_source_backend_get_backend_name(backend), "weather") == 0;
}

std::string eds_basic(const IcsDateTime& t, bool date, bool utc) {
    if (date) return fmt::format("{:04}{:02}{:02}", t.year, t.month, t.day);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}{}", t.year, t.month, t.day, t.hour, t.minute, t.second,
                       utc ? "Z" : "");
}

// What one read keeps: the earliest `max_occurrences` occurrences of all its calendars, in a
// heap ordered by start, so a read of any size holds no more than that.
class EdsKept {
public:
    explicit EdsKept(std::size_t most) : most_(most) {}

    void add(CalendarEvent event, std::int64_t start) {
        Entry entry{start, next_++, std::move(event)};
        if (heap_.size() >= most_) {
            ++over_;
            // The heap's front is its latest: a later one than that is what is left out.
            if (most_ == 0 || earlier(heap_.front(), entry)) return;
            std::pop_heap(heap_.begin(), heap_.end(), earlier);
            heap_.back() = std::move(entry);
            std::push_heap(heap_.begin(), heap_.end(), earlier);
            return;
        }
        heap_.push_back(std::move(entry));
        std::push_heap(heap_.begin(), heap_.end(), earlier);
    }
    std::size_t over() const { return over_; }
    // In start order; equal starts in the order they were read.
    std::vector<CalendarEvent> take() {
        std::sort_heap(heap_.begin(), heap_.end(), earlier);
        std::vector<CalendarEvent> out;
        out.reserve(heap_.size());
        for (auto& entry : heap_) out.push_back(std::move(entry.event));
        heap_.clear();
        return out;
    }

private:
    struct Entry {
        std::int64_t start;
        std::uint64_t order;
        CalendarEvent event;
    };
    static bool earlier(const Entry& a, const Entry& b) {
        return std::tie(a.start, a.order) < std::tie(b.start, b.order);
    }

    std::size_t most_;
    std::uint64_t next_ = 0;
    std::size_t over_ = 0;
    std::vector<Entry> heap_;
};

// One calendar's events into the read's keep: each occurrence that overlaps [from, to) becomes
// an event of its own, keyed by its UID and, for an occurrence of a repeating event or a moved
// one, "#" and the occurrence's start as EDS writes a RECURRENCE-ID.
class EdsCalendarEvents {
public:
    EdsCalendarEvents(ECalClient* client, std::string calendar, const EdsWatch& watch, std::int64_t from,
                      std::int64_t to, const CalendarReadLimits& limits, RecurrenceSteps& read_steps, EdsKept& kept,
                      std::vector<std::string>& left_out)
        : client_(client), calendar_(std::move(calendar)), watch_(watch), from_(from), to_(to), limits_(limits),
          read_steps_(read_steps), kept_(kept), left_out_(left_out) {}

    void read(GSList* components) {
        // Moved occurrences first: the repeating event leaves out the ones they replace.
        for (GSList* it = components; it != nullptr; it = it->next) {
            auto* event = static_cast<ICalComponent*>(it->data);
            const EdsTimes times = eds_times(event);
            const gchar* uid = i_cal_component_get_uid(event);
            if (times.recurrence_id && uid) moved_[uid].insert(utc_of(*times.recurrence_id));
        }
        for (GSList* it = components; it != nullptr && !watch_.cancelled(); it = it->next)
            event(static_cast<ICalComponent*>(it->data));
    }

private:
    // The calendar's zone of that TZID, asked for once; a zone this reader does not work out
    // (or none) leaves the system's zone of that name, else the time floating.
    void ask_zone(const std::optional<std::string>& tzid) {
        if (!tzid || !asked_.insert(*tzid).second) return;
        ICalTimezone* zone = nullptr;   // the client's own
        GError* raw = nullptr;
        if (!e_cal_client_get_timezone_sync(client_, tzid->c_str(), &zone, watch_.cancellable(), &raw) || !zone) {
            g_clear_error(&raw);
            return;
        }
        EdsRef<ICalComponent> block(i_cal_timezone_get_component(zone));
        if (!block) return;
        EdsText text(i_cal_component_as_ical_string(block.get()));
        if (!text) return;
        const std::vector<std::string> lines = unfold_ics_lines(text.get());
        zones_.add(std::vector<std::string_view>(lines.begin(), lines.end()));
    }
    std::int64_t utc_of(const EdsTime& t) {
        if (t.date) return local_wall_to_utc(t.wall);
        ask_zone(t.tzid);
        return zones_.to_utc(t.wall, t.tzid);
    }
    // An all-day span ends at the local midnight `days` after the day it starts.
    static std::int64_t local_midnight_after(const IcsDateTime& day, std::int64_t days) {
        IcsDateTime end = ics_civil(ics_seconds({.year = day.year, .month = day.month, .day = day.day}) + days * 86400);
        end.utc = false;
        return local_wall_to_utc(end);
    }

    void event(ICalComponent* event) {
        const EdsTimes times = eds_times(event);
        if (!times.start) return;
        const EdsTime& start = *times.start;
        const std::int64_t start_utc = utc_of(start);
        // How each occurrence ends: DTEND's distance from DTSTART (whole days for a date),
        // DURATION, or a day for a date and nothing for a time.
        std::int64_t length = 0, days = 1;
        if (times.end) {
            if (start.date) days = (ics_seconds(times.end->wall) - ics_seconds(start.wall)) / 86400;
            else length = utc_of(*times.end) - start_utc;
        } else if (times.duration_s) {
            if (start.date) days = *times.duration_s / 86400;
            else length = *times.duration_s;
        }
        auto end_of = [&](const IcsDateTime& wall, std::int64_t utc) {
            return start.date ? local_midnight_after(wall, days) : utc + std::max<std::int64_t>(length, 0);
        };

        CalendarEvent base;
        base.uid = eds_text(i_cal_component_get_uid(event));
        base.title = eds_text(i_cal_component_get_summary(event));
        base.calendar = calendar_;
        base.location = eds_text(i_cal_component_get_location(event));
        base.notes = eds_text(i_cal_component_get_description(event));
        base.attendee_count = i_cal_component_count_properties(event, I_CAL_ATTENDEE_PROPERTY);
        base.video_url = eds_video_url(event);

        const bool repeats = !times.recurrence_id && (!times.rules.empty() || !times.extra.empty());
        if (!repeats) {
            std::optional<std::string> rid;
            if (times.recurrence_id) rid = times.recurrence_id->written;
            offer(base, rid, start_utc, end_of(start.wall, start_utc));
            return;
        }

        std::set<std::int64_t> skipped = moved_[base.uid.value_or("")];
        for (const auto& t : times.excluded) skipped.insert(utc_of(t));
        // EDS writes an occurrence's start as a RECURRENCE-ID: in UTC with "Z", a date as a date,
        // a zoned time as its wall time; a floating one it has placed in UTC, "Z" and all.
        auto rid_of = [&](const IcsDateTime& wall) { return eds_basic(wall, start.date, !start.tzid); };
        std::size_t kept = 0, over = 0;
        auto each = [&](const IcsDateTime& wall, std::int64_t utc) {
            if (skipped.count(utc) > 0) return true;
            const std::int64_t end = end_of(wall, utc);
            if (!overlaps(utc, end)) return true;
            if (kept < limits_.max_event_occurrences) {
                ++kept;
                offer(base, rid_of(wall), utc, end);
            } else {
                ++over;
            }
            return true;
        };
        RecurrenceFrame frame{.start = start.wall,
                              .all_day = start.date,
                              .to_utc = [&](const IcsDateTime& wall) {
                                  return start.date ? local_wall_to_utc(wall) : zones_.to_utc(wall, start.tzid);
                              },
                              .to_wall = [&](std::int64_t utc) {
                                  return start.wall.utc ? ics_civil(utc) : zones_.to_wall(utc, start.tzid);
                              }};
        // One event spends at most its share of what is left of the read's steps.
        RecurrenceSteps steps{.left = std::min(kEdsEventSteps, read_steps_.left),
                              .cancelled = [this] { return watch_.cancelled(); }};
        const std::int64_t had = steps.left;
        bool cut = false, unreadable = false;
        for (const auto& rule : times.rules) {
            const std::int64_t lead = start.date ? days * 86400 : std::max<std::int64_t>(length, 0);
            const RecurrenceEnd end = each_occurrence(frame, rule, from_, to_, lead, steps, each);
            cut = cut || end == RecurrenceEnd::OutOfSteps || end == RecurrenceEnd::TooCostly;
            unreadable = unreadable || end == RecurrenceEnd::Unreadable;
        }
        for (const auto& extra : times.extra) each(extra.wall, utc_of(extra));
        read_steps_.left -= had - steps.left;

        const std::string title = base.title.value_or(std::string(kUntitledMeeting));
        if (unreadable) log("[integrations] A repeating event of calendar {} has a rule libical does not read", calendar_);
        if (over > 0) {
            left_out_.push_back(fmt::format("Left out {}{} occurrences of \"{}\" in {}: at most {} of one event are "
                                            "imported.",
                                            cut ? "more than " : "", over, title, calendar_,
                                            limits_.max_event_occurrences));
        } else if (cut && kept == 0) {
            left_out_.push_back(fmt::format("Left out \"{}\" in {}: it repeats too often to be worked out.", title,
                                            calendar_));
        }
    }

    bool overlaps(std::int64_t start, std::int64_t end) const {
        return start < to_ && (end > from_ || (end == start && start >= from_));
    }

    void offer(const CalendarEvent& base, const std::optional<std::string>& rid, std::int64_t start, std::int64_t end) {
        if (!overlaps(start, end)) return;
        CalendarEvent e = base;
        // Occurrences of a recurring event share its UID; each is an event of its own, as the
        // desktop's calendar shows it, so the key carries the occurrence.
        if (e.uid && rid) *e.uid += fmt::format("#{}", *rid);
        e.start_at = to_rfc3339_seconds(SystemTime(std::chrono::seconds(start)));
        e.end_at = to_rfc3339_seconds(SystemTime(std::chrono::seconds(end)));
        kept_.add(std::move(e), start);
    }

    ECalClient* client_;
    std::string calendar_;
    const EdsWatch& watch_;
    std::int64_t from_, to_;
    const CalendarReadLimits& limits_;
    RecurrenceSteps& read_steps_;
    EdsKept& kept_;
    std::vector<std::string>& left_out_;
    CalendarZones zones_;
    std::set<std::string> asked_;
    std::map<std::string, std::set<std::int64_t>> moved_;   // uid -> RECURRENCE-IDs in UTC
};

// ---- address books --------------------------------------------------------------------------

std::string eds_trimmed(const char* text) { return std::string(trim_unicode(text ? text : "")); }

// Given and family name, else the name as written (vCards without a structured name), else the
// organisation.
ContactRow eds_contact_row(EContact* contact) {
    ContactRow row;
    const char* organization = static_cast<const char*>(e_contact_get_const(contact, E_CONTACT_ORG));
    std::string name;
    if (auto* parts = static_cast<EContactName*>(e_contact_get(contact, E_CONTACT_NAME))) {
        for (const std::string& part : {eds_trimmed(parts->given), eds_trimmed(parts->family)}) {
            if (part.empty()) continue;
            if (!name.empty()) name += ' ';
            name += part;
        }
        e_contact_name_free(parts);
    }
    if (name.empty()) name = eds_trimmed(static_cast<const char*>(e_contact_get_const(contact, E_CONTACT_FULL_NAME)));
    if (name.empty()) name = eds_trimmed(organization);
    row.name = std::move(name);
    row.organization = eds_text(organization);
    row.role = eds_text(static_cast<const char*>(e_contact_get_const(contact, E_CONTACT_TITLE)));
    auto* emails = static_cast<GList*>(e_contact_get(contact, E_CONTACT_EMAIL));
    if (emails != nullptr) row.email = eds_text(static_cast<const char*>(emails->data));
    g_list_free_full(emails, g_free);
    return row;
}

// An address book's contacts are read under a time limit like a calendar's.
constexpr std::chrono::seconds kEdsBookTimeout{30};

class EdsDesktopData final : public DesktopData {
public:
    Result<CalendarRead> calendar_events(SystemTime from, SystemTime to, const CalendarReadLimits& limits) const override {
        EdsReadContext context;
        auto registry = eds_sources(E_SOURCE_EXTENSION_CALENDAR, limits.calendar_timeout);
        if (!registry) return std::unexpected(registry.error());
        const auto first = std::chrono::floor<std::chrono::seconds>(from);
        const auto last = std::chrono::ceil<std::chrono::seconds>(to);
        // A day either side holds every floating time, whatever the machine's zone.
        EdsText wide_from(isodate_from_time_t((first - std::chrono::days(1)).time_since_epoch().count()));
        EdsText wide_to(isodate_from_time_t((last + std::chrono::days(1)).time_since_epoch().count()));
        // Repeating events whatever their times, and the others in the window. The factory works
        // out a repeating event's occurrences to test it against a range, for minutes or for
        // ever (every second, for ever): `or` tests has-recurrences? first and stops there, and
        // this read works them out itself, within its limits.
        const std::string query =
            fmt::format(R"((or (has-recurrences?) (occur-in-time-range? (make-time "{}") (make-time "{}"))))",
                        wide_from.get(), wide_to.get());

        CalendarRead read;
        EdsKept kept(limits.max_occurrences);
        RecurrenceSteps read_steps{.left = kEdsReadSteps, .cancelled = {}};
        EdsFailures failures{.what = "Calendar"};
        for (const auto& source : registry->sources) {
            if (eds_stopped()) return eds_quitting();
            if (eds_weather(source.get())) continue;
            EdsWatch watch(limits.calendar_timeout);
            GError* raw = nullptr;
            EdsRef<EClient> client(e_cal_client_connect_sync(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, -1,
                                                             watch.cancellable(), &raw));
            EdsError error(raw);
            GSList* components = nullptr;
            if (client) {
                raw = nullptr;
                if (!e_cal_client_get_object_list_sync(E_CAL_CLIENT(client.get()), query.c_str(), &components,
                                                       watch.cancellable(), &raw))
                    client.reset();
                error.reset(raw);
            }
            if (client) {
                const std::size_t noted = read.gaps.left_out.size();
                EdsCalendarEvents events(E_CAL_CLIENT(client.get()), eds_name(source.get()), watch,
                                         first.time_since_epoch().count(), last.time_since_epoch().count(), limits,
                                         read_steps, kept, read.gaps.left_out);
                events.read(components);
                // In the order of their text, not the order EDS lists the events in.
                std::sort(read.gaps.left_out.begin() + static_cast<std::ptrdiff_t>(noted), read.gaps.left_out.end());
            }
            g_slist_free_full(components, g_object_unref);
            if (eds_stopped()) return eds_quitting();
            if (!client || watch.cancelled()) {
                failures.failed(source.get(), watch, limits.calendar_timeout, error);
                continue;
            }
            ++failures.opened;
        }
        if (auto st = failures.outcome("calendars"); !st) return std::unexpected(st.error());
        if (kept.over() > 0)
            read.gaps.left_out.push_back(fmt::format("Left out {} more occurrences: at most {} are imported from one scan.",
                                                kept.over(), limits.max_occurrences));
        read.events = kept.take();
        read.gaps.failed = std::move(failures.named);
        return read;
    }

    Result<std::vector<ContactRow>> contacts(std::size_t limit) const override {
        EdsReadContext context;
        auto registry = eds_sources(E_SOURCE_EXTENSION_ADDRESS_BOOK, kEdsBookTimeout);
        if (!registry) return std::unexpected(registry.error());
        EBookQuery* query = e_book_query_any_field_contains("");
        EdsText everyone(e_book_query_to_string(query));
        e_book_query_unref(query);

        std::vector<ContactRow> rows;
        EdsFailures failures{.what = "Address book"};
        for (const auto& source : registry->sources) {
            if (rows.size() >= limit) break;
            if (eds_stopped()) return eds_quitting();
            EdsWatch watch(kEdsBookTimeout);
            GError* raw = nullptr;
            EdsRef<EClient> client(e_book_client_connect_sync(source.get(), -1, watch.cancellable(), &raw));
            EdsError error(raw);
            // The uids first: a whole book's contacts, photos and all, would be loaded to keep
            // a thousand of them.
            GSList* uids = nullptr;
            if (client) {
                raw = nullptr;
                if (!e_book_client_get_contacts_uids_sync(E_BOOK_CLIENT(client.get()), everyone.get(), &uids,
                                                          watch.cancellable(), &raw))
                    client.reset();
                error.reset(raw);
            }
            if (client) {
                auto read = eds_book_rows(E_BOOK_CLIENT(client.get()), uids, limit, rows, watch.cancellable(), error);
                if (!read) client.reset();
            }
            g_slist_free_full(uids, g_free);
            if (eds_stopped()) return eds_quitting();
            if (!client) {
                failures.failed(source.get(), watch, kEdsBookTimeout, error);
                continue;
            }
            ++failures.opened;
        }
        if (auto st = failures.outcome("address books"); !st) return std::unexpected(st.error());
        return rows;
    }

private:
    // The book's contacts of `uids` into `rows` until it holds `limit`, fetched a batch at a
    // time (contact lists are no people, so a batch may give fewer rows than it asked for).
    static bool eds_book_rows(EBookClient* client, GSList* uids, std::size_t limit, std::vector<ContactRow>& rows,
                              GCancellable* cancellable, EdsError& error) {
        // One query ORs a uid test per contact of the batch: larger builds longer queries, smaller
        // makes more round trips over D-Bus for the 1,000 contacts kept.
        constexpr std::size_t kBatch = 200;
        GSList* next = uids;
        while (next != nullptr && rows.size() < limit) {
            std::vector<EBookQuery*> tests;
            for (; next != nullptr && tests.size() < std::min(kBatch, limit - rows.size()); next = next->next)
                tests.push_back(
                    e_book_query_field_test(E_CONTACT_UID, E_BOOK_QUERY_IS, static_cast<const char*>(next->data)));
            EBookQuery* any = e_book_query_or(static_cast<gint>(tests.size()), tests.data(), TRUE);
            EdsText sexp(e_book_query_to_string(any));
            e_book_query_unref(any);
            GSList* found = nullptr;
            GError* raw = nullptr;
            const bool ok = e_book_client_get_contacts_sync(client, sexp.get(), &found, cancellable, &raw);
            error.reset(raw);
            if (!ok) return false;
            for (GSList* it = found; it != nullptr && rows.size() < limit; it = it->next) {
                auto* contact = static_cast<EContact*>(it->data);
                if (GPOINTER_TO_INT(e_contact_get(contact, E_CONTACT_IS_LIST))) continue;
                rows.push_back(eds_contact_row(contact));
            }
            g_slist_free_full(found, g_object_unref);
        }
        return true;
    }
};

}  // namespace

const DesktopData& eds_desktop_data() {
    static const EdsDesktopData data;
    return data;
}

void stop_desktop_reads() {
    std::lock_guard hold(eds_stops().m);
    eds_stops().stopped = true;
    for (GCancellable* c : eds_stops().live) g_cancellable_cancel(c);
}

}  // namespace qv::integrations

#include "integrations/desktop_data.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include <libebook/libebook.h>
#include <libecal/libecal.h>

#include "core/log.h"
#include "core/unicode.h"
#include "integrations/time_text.h"

namespace qv::integrations {
namespace {

// The registry's bus name for the client API of EDS 3.x; the calendar and address-book factories
// come with it.
constexpr const char* kEdsRegistryName = "org.gnome.evolution.dataserver.Sources5";
// The probe asks the bus itself, which answers at once; a bus that does not is a bus without EDS.
constexpr int kEdsProbeTimeoutMs = 5000;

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

std::unexpected<Error> eds_not_running(std::string_view why = {}) {
    if (why.empty()) return fail(std::string(kEdsNotRunning), ErrorKind::Unavailable);
    return fail(fmt::format("{}: {}", kEdsNotRunning, why), ErrorKind::Unavailable);
}

// A question to the bus itself; null when it did not answer.
GVariant* eds_bus_call(GDBusConnection* bus, const char* method, GVariant* args, const char* reply_type) {
    return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                       kEdsProbeTimeoutMs, nullptr, nullptr);
}

bool eds_registry_owned(GDBusConnection* bus) {
    GVariant* reply = eds_bus_call(bus, "NameHasOwner", g_variant_new("(s)", kEdsRegistryName), "(b)");
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool eds_registry_activatable(GDBusConnection* bus) {
    GVariant* reply = eds_bus_call(bus, "ListActivatableNames", nullptr, "(as)");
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
Status eds_probe() {
    GError* raw = nullptr;
    EdsText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    EdsError error(raw);
    raw = nullptr;
    EdsRef<GDBusConnection> bus;
    if (address) {
        bus.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw));
        error.reset(raw);
    }
    if (!bus) {
        log("[integrations] No session bus for Evolution Data Server: {}", eds_message(error));
        return eds_not_running("there is no session bus");
    }
    const bool there = eds_registry_owned(bus.get()) || eds_registry_activatable(bus.get());
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!there) return eds_not_running();
    return {};
}

struct EdsRegistry {
    EdsRef<ESourceRegistry> registry;
    std::vector<EdsRef<ESource>> sources;   // enabled, by display name then uid
};

// The registry and its enabled sources of one kind. EDS uses the process's session bus
// connection; losing that bus must fail a read, not end the program (GLib's default).
Result<EdsRegistry> eds_sources(const char* extension) {
    if (auto up = eds_probe(); !up) return std::unexpected(up.error());
    GError* raw = nullptr;
    EdsRef<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    EdsError error(raw);
    if (!session) return eds_not_running(eds_message(error));
    g_dbus_connection_set_exit_on_close(session.get(), FALSE);

    raw = nullptr;
    EdsRegistry out;
    out.registry.reset(e_source_registry_new_sync(nullptr, &raw));
    error.reset(raw);
    if (!out.registry) return failf("Evolution Data Server did not answer: {}", eds_message(error));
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

// One source that could not be opened: logged, and the read's error when none could be.
struct EdsFailures {
    std::size_t opened = 0;
    std::optional<std::string> first;
    void failed(ESource* source, const char* what, const EdsError& error) {
        log("[integrations] {} {} could not be read: {}", what, e_source_get_uid(source), eds_message(error));
        if (!first) first = eds_message(error);
    }
    Status outcome(const char* what) const {
        if (opened == 0 && first) return failf("Could not read the {} of Evolution Data Server: {}", what, *first);
        return {};
    }
};

// ---- calendars ------------------------------------------------------------------------------

std::chrono::sys_seconds eds_local_instant(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::sys_seconds(std::chrono::seconds(std::mktime(&local)));
}

// Whether the event's DTSTART or DTEND holds a time of no zone ("floating"): neither a TZID nor
// "Z". EDS hands such times on with its default zone attached, their fields unchanged.
bool eds_floating(ICalComponent* event, ICalPropertyKind kind) {
    EdsRef<ICalProperty> property(i_cal_component_get_first_property(event, kind));
    if (!property) return false;
    if (EdsRef<ICalParameter> tzid(i_cal_property_get_first_parameter(property.get(), I_CAL_TZID_PARAMETER)); tzid)
        return false;
    EdsRef<ICalTime> value(kind == I_CAL_DTSTART_PROPERTY ? i_cal_property_get_dtstart(property.get())
                                                          : i_cal_property_get_dtend(property.get()));
    return value && !i_cal_time_is_date(value.get()) && !i_cal_time_is_utc(value.get());
}

// A dated value as an instant: an all-day date from its local midnight, a floating time as the
// machine's local time (TZ), others in their zone.
std::chrono::sys_seconds eds_instant(ICalTime* t, bool floating) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    i_cal_time_get_date(t, &year, &month, &day);
    if (i_cal_time_is_date(t)) return eds_local_instant(year, month, day, 0, 0, 0);
    i_cal_time_get_time(t, &hour, &minute, &second);
    if (floating) return eds_local_instant(year, month, day, hour, minute, second);
    if (i_cal_time_is_utc(t)) return std::chrono::sys_seconds(std::chrono::seconds(i_cal_time_as_timet(t)));
    // The time's own zone, lent (libical-glib keeps one shared object per zone): never released here.
    if (const ICalTimezone* zone = i_cal_time_get_timezone(t))
        return std::chrono::sys_seconds(std::chrono::seconds(i_cal_time_as_timet_with_zone(t, zone)));
    return eds_local_instant(year, month, day, hour, minute, second);
}

std::optional<std::string> eds_text(const gchar* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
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

struct EdsInstances {
    std::optional<std::string> calendar;
    std::chrono::sys_seconds from, to;
    std::vector<CalendarEvent>* out;
    std::size_t given = 0;   // occurrences EDS handed over, in the window or not
};

gboolean eds_instance(ICalComponent* event, ICalTime* start_time, ICalTime* end_time, gpointer data, GCancellable*,
                      GError**) {
    auto& read = *static_cast<EdsInstances*>(data);
    ++read.given;
    const bool floating = eds_floating(event, I_CAL_DTSTART_PROPERTY);
    const bool has_end = i_cal_component_count_properties(event, I_CAL_DTEND_PROPERTY) > 0;
    const auto start = eds_instant(start_time, floating);
    // Without DTEND the end follows from the start (a duration), floating with it.
    const auto end = end_time ? eds_instant(end_time, has_end ? eds_floating(event, I_CAL_DTEND_PROPERTY) : floating)
                              : start;
    // The read asks EDS for a wider range (EDS places floating times in UTC); overlap decides.
    const bool overlaps = start < read.to && (end > read.from || (end == start && start >= read.from));
    if (!overlaps) return TRUE;

    CalendarEvent e;
    e.uid = eds_text(i_cal_component_get_uid(event));
    // Occurrences of a recurring event share its UID; each is an event of its own, as the
    // desktop's calendar shows it, so the key carries the occurrence.
    if (EdsRef<ICalTime> rid(i_cal_component_get_recurrenceid(event)); e.uid && rid && !i_cal_time_is_null_time(rid.get())) {
        EdsText rid_text(i_cal_time_as_ical_string(rid.get()));
        *e.uid += fmt::format("#{}", rid_text ? rid_text.get() : "");
    }
    e.title = eds_text(i_cal_component_get_summary(event));
    e.calendar = read.calendar;
    e.start_at = to_rfc3339_seconds(start);
    e.end_at = to_rfc3339_seconds(end);
    e.location = eds_text(i_cal_component_get_location(event));
    e.notes = eds_text(i_cal_component_get_description(event));
    e.attendee_count = i_cal_component_count_properties(event, I_CAL_ATTENDEE_PROPERTY);
    e.video_url = eds_video_url(event);
    read.out->push_back(std::move(e));
    return TRUE;
}

// e_cal_client_generate_instances_sync keeps a failed listing to itself and gives nothing, as a
// calendar without events does. A calendar that gave nothing is listed once more, over the same
// range, by a call that reports: false, with the backend's error, when that fails too.
bool eds_listed(ECalClient* client, std::time_t from, std::time_t to, EdsError& error) {
    EdsText start(isodate_from_time_t(from));
    EdsText end(isodate_from_time_t(to));
    const std::string query =
        fmt::format(R"((occur-in-time-range? (make-time "{}") (make-time "{}")))", start.get(), end.get());
    GSList* found = nullptr;
    GError* raw = nullptr;
    const bool listed = e_cal_client_get_object_list_sync(client, query.c_str(), &found, nullptr, &raw);
    g_slist_free_full(found, g_object_unref);
    error.reset(raw);
    return listed;
}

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

class EdsDesktopData final : public DesktopData {
public:
    Result<std::vector<CalendarEvent>> calendar_events(SystemTime from, SystemTime to) const override {
        EdsReadContext context;
        auto registry = eds_sources(E_SOURCE_EXTENSION_CALENDAR);
        if (!registry) return std::unexpected(registry.error());
        const auto first = std::chrono::floor<std::chrono::seconds>(from);
        const auto last = std::chrono::ceil<std::chrono::seconds>(to);
        // A day either side holds every floating time, whatever the machine's zone.
        const std::time_t wide_from = (first - std::chrono::days(1)).time_since_epoch().count();
        const std::time_t wide_to = (last + std::chrono::days(1)).time_since_epoch().count();

        std::vector<CalendarEvent> events;
        EdsFailures failures;
        for (const auto& source : registry->sources) {
            if (eds_weather(source.get())) continue;
            GError* raw = nullptr;
            EdsRef<EClient> client(
                e_cal_client_connect_sync(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, -1, nullptr, &raw));
            EdsError error(raw);
            if (!client) {
                failures.failed(source.get(), "Calendar", error);
                continue;
            }
            EdsInstances read{.calendar = eds_text(e_source_get_display_name(source.get())),
                              .from = first,
                              .to = last,
                              .out = &events};
            e_cal_client_generate_instances_sync(E_CAL_CLIENT(client.get()), wide_from, wide_to, nullptr,
                                                 eds_instance, &read);
            if (read.given == 0 && !eds_listed(E_CAL_CLIENT(client.get()), wide_from, wide_to, error)) {
                failures.failed(source.get(), "Calendar", error);
                continue;
            }
            ++failures.opened;
        }
        if (auto st = failures.outcome("calendars"); !st) return std::unexpected(st.error());
        // Start order, as a calendar lists them; the sort is stable for equal starts.
        std::stable_sort(events.begin(), events.end(),
                         [](const CalendarEvent& a, const CalendarEvent& b) { return a.start_at < b.start_at; });
        return events;
    }

    Result<std::vector<ContactRow>> contacts(std::size_t limit) const override {
        EdsReadContext context;
        auto registry = eds_sources(E_SOURCE_EXTENSION_ADDRESS_BOOK);
        if (!registry) return std::unexpected(registry.error());
        EBookQuery* query = e_book_query_any_field_contains("");
        EdsText everyone(e_book_query_to_string(query));
        e_book_query_unref(query);

        std::vector<ContactRow> rows;
        EdsFailures failures;
        for (const auto& source : registry->sources) {
            if (rows.size() >= limit) break;
            GError* raw = nullptr;
            EdsRef<EClient> client(e_book_client_connect_sync(source.get(), -1, nullptr, &raw));
            EdsError error(raw);
            // The uids first: a whole book's contacts, photos and all, would be loaded to keep
            // a thousand of them.
            GSList* uids = nullptr;
            if (client) {
                raw = nullptr;
                if (!e_book_client_get_contacts_uids_sync(E_BOOK_CLIENT(client.get()), everyone.get(), &uids, nullptr,
                                                          &raw))
                    client.reset();
                error.reset(raw);
            }
            if (client) {
                auto read = eds_book_rows(E_BOOK_CLIENT(client.get()), uids, limit, rows, error);
                if (!read) client.reset();
            }
            g_slist_free_full(uids, g_free);
            if (!client) {
                failures.failed(source.get(), "Address book", error);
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
                              EdsError& error) {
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
            const bool ok = e_book_client_get_contacts_sync(client, sexp.get(), &found, nullptr, &raw);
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

}  // namespace qv::integrations

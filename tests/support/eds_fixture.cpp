/*
 * Creates, damages and removes calendars and address books in a running Evolution Data Server
 * through its client libraries. The functions that add a store commit a source under a fresh
 * prefixed uid, wait until the registry knows it, and then either write through a client or place
 * a file on disk. Nothing is kept in globals: the registry is opened anew by each call, and the
 * uid prefix is what ties creation to later removal. Order matters, since a client can open a
 * source only after its commit, and a store that is to end up disabled is switched off after its
 * content is written. GLib errors are turned into the project's Result and freed on the way out.
 */
#include "support/eds_fixture.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include <libebook/libebook.h>
#include <libecal/libecal.h>

#include "core/uuid.h"

namespace qv::test {
namespace {

// Shared by fixture_source, which builds uids with it, and fixture_remove_sources, which touches
// no source lacking it. Changing it leaves sources made under the old prefix behind.
constexpr std::string_view kTestUidPrefix = "qv-test-";

// unique_ptr skips its deleter for a null pointer, so a library call that returned null never
// leads to g_object_unref(nullptr).
struct FixtureUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
// Owns exactly one reference. Wrap only pointers whose reference belongs to the caller; a borrowed
// one would be released once too often.
template <class T>
using FixtureRef = std::unique_ptr<T, FixtureUnref>;

// The GError's message as the failure of `what`, and the error freed.
std::unexpected<Error> fixture_failed(std::string_view what, GError* error) {
    // The text is copied out before the error is freed, because error->message dies with it. A
    // null error is accepted and gives "unknown failure".
    std::string message = fmt::format("{}: {}", what, error ? error->message : "unknown failure");
    if (error) g_error_free(error);
    return fail(std::move(message));
}

Result<FixtureRef<ESourceRegistry>> fixture_registry() {
    GError* error = nullptr;
    FixtureRef<ESourceRegistry> registry(e_source_registry_new_sync(nullptr, &error));
    if (!registry) return fixture_failed("source registry", error);
    return registry;
}

// A new source of the extension's kind (a local one unless a parent and backend are named),
// committed enabled (a client opens it) and kept open by the registry.
Result<FixtureRef<ESource>> fixture_source(ESourceRegistry* registry, const EdsStore& store, const char* extension,
                                           const char* parent = "local-stub", const char* backend = "local",
                                           const char* address = nullptr) {
    GError* error = nullptr;
    // A random part per call lets two stores share a display name, even within one test, without
    // their uids colliding.
    const std::string uid = fmt::format("{}{}", kTestUidPrefix, new_uuid_v4());
    FixtureRef<ESource> source(e_source_new_with_uid(uid.c_str(), nullptr, &error));
    if (!source) return fixture_failed("new source", error);
    e_source_set_display_name(source.get(), store.name.c_str());
    e_source_set_parent(source.get(), parent);
    // Asking for the extension also creates it on the new source, which is what makes the source a
    // calendar or an address book. All these settings come before the commit, which is what hands
    // them to the registry.
    e_source_backend_set_backend_name(E_SOURCE_BACKEND(e_source_get_extension(source.get(), extension)), backend);
    if (address != nullptr) {
        GUri* uri = g_uri_parse(address, G_URI_FLAGS_NONE, &error);
        if (uri == nullptr) return fixture_failed(fmt::format("address of {}", store.name), error);
        e_source_webdav_set_uri(E_SOURCE_WEBDAV(e_source_get_extension(source.get(), E_SOURCE_EXTENSION_WEBDAV_BACKEND)),
                                uri);
        g_uri_unref(uri);
    }
    if (!e_source_registry_commit_source_sync(registry, source.get(), nullptr, &error))
        return fixture_failed(fmt::format("commit {}", store.name), error);
    // The registry's own object for it, the one a later write must go through. The registry
    // learns of a new source in its main context (this thread's default): a loaded machine may
    // need a few turns of it.
    FixtureRef<ESource> committed(e_source_registry_ref_source(registry, uid.c_str()));
    // The lookup above may already have succeeded, in which case the loop does not run. Otherwise
    // each turn dispatches pending main context work without blocking, sleeps 10 ms only if there
    // was none, and looks again, for at most about 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!committed && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10'000);
        committed.reset(e_source_registry_ref_source(registry, uid.c_str()));
    }
    if (!committed) return fail(fmt::format("source {} did not reach the registry", store.name));
    return committed;
}

// A client of the source. The factory that opens it keeps a registry of its own, which learns
// of a new source after ours did: until then opening fails ("No such source for UID ..."), so it
// is tried again, within a bound, turning this thread's main context meanwhile.
template <class Connect>
Result<FixtureRef<EClient>> fixture_connect(const std::string& what, Connect connect) {
    // The deadline is checked after an attempt, so connect runs at least once. The last attempt's
    // error is the one reported; earlier ones are cleared, and each attempt starts with a null
    // GError as GLib requires.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        GError* error = nullptr;
        FixtureRef<EClient> client(connect(&error));
        if (client) return client;
        if (std::chrono::steady_clock::now() >= deadline) return fixture_failed(what, error);
        g_clear_error(&error);
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(50'000);
    }
}

// Writes the source's switch when the store is to be disabled.
Status fixture_finish(ESource* source, const EdsStore& store) {
    // Enabled stores need no write, since fixture_source commits them that way. For the others the
    // callers run this last: the client has to open the source while it is still enabled.
    if (store.enabled) return {};
    // This changes only the object in this process; the write below carries it to the service. It
    // has to be the registry's own object, which is what fixture_source returns.
    e_source_set_enabled(source, FALSE);
    GError* error = nullptr;
    if (!e_source_write_sync(source, nullptr, &error)) return fixture_failed(fmt::format("disable {}", store.name), error);
    return {};
}

// Overwrites every page of an SQLite file but the first (the schema) and moves its change counter
// on, so that a connection holding it open reads the damage instead of the pages it cached. Only
// once the schema holds `last_table`: a table made after the damage would be whole.
Status fixture_damage_sqlite(const std::filesystem::path& file, std::string_view last_table) {
    // Opening for both reading and writing without trunc keeps the existing content and fails if
    // the file is absent, so no empty database is created by mistake.
    std::fstream db(file, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char header[28] = {};
    if (!db.read(reinterpret_cast<char*>(header), sizeof header)) return fail(fmt::format("read {}", file.string()));
    // Big-endian fields: the page size at 16 (1 means 65536), the change counter at 24.
    const std::size_t page = header[16] == 0 && header[17] == 1 ? 65536 : std::size_t{header[16]} << 8 | header[17];
    // Two pages are the minimum, as page one is kept and there must be something after it to
    // damage. With bytes 0x10 0x00 the page size is 4096, and a file of 4096 bytes is refused. The
    // checks up to the schema search write nothing, so a caller can simply try again later.
    const auto size = static_cast<std::size_t>(std::filesystem::file_size(file));
    if (page == 0 || size < 2 * page) return fail(fmt::format("{} holds no table pages yet", file.string()));
    std::string schema(page, '\0');
    db.seekg(0);
    if (!db.read(schema.data(), static_cast<std::streamsize>(page))) return fail(fmt::format("read {}", file.string()));
    // SQLite keeps the text of each CREATE statement in its schema table, so a plain search of
    // page one finds it. last_table must carry the same quotes as that text.
    if (schema.find(fmt::format("CREATE TABLE {}", last_table)) == std::string::npos)
        return fail(fmt::format("{} has no table {} yet", file.string(), last_table));
    // For a 12288-byte file with 4096-byte pages this is 8192 bytes of 0xFF written from offset
    // 4096. The file's length stays the same.
    const std::vector<char> junk(size - page, '\xFF');
    db.seekp(static_cast<std::streamoff>(page));
    db.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    // The bytes are assembled by hand so the result does not depend on the host's byte order: 00
    // 00 01 FF reads as 511 and is written back as 00 00 02 00. At the maximum the unsigned
    // counter wraps to 0, which still differs from the old value.
    std::uint32_t counter = std::uint32_t{header[24]} << 24 | std::uint32_t{header[25]} << 16 |
                            std::uint32_t{header[26]} << 8 | header[27];
    ++counter;
    const char bumped[4] = {static_cast<char>(counter >> 24), static_cast<char>(counter >> 16),
                            static_cast<char>(counter >> 8), static_cast<char>(counter)};
    db.seekp(24);
    db.write(bumped, sizeof bumped);
    // Flushing pushes buffered bytes out, so the check below covers a failure in any of the writes
    // above.
    db.flush();
    if (!db) return fail(fmt::format("write {}", file.string()));
    return {};
}

}  // namespace

// Takes over the caller's reference without adding one; the destructor gives it back. The client
// must therefore be a non-null GObject that nobody else unrefs on the same account.
EdsCalendarHold::EdsCalendarHold(std::string uid, void* client) : uid_(std::move(uid)), client_(client) {}
EdsCalendarHold::~EdsCalendarHold() { g_object_unref(client_); }

std::string ics_utc(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    // The result has 16 characters plus the terminator, such as 20261219T143000Z, so 20 bytes
    // suffice for four-digit years. Fractions of a second are dropped.
    char out[20];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
    return out;
}

std::optional<std::string> eds_service_missing() {
    const char* service_bus = std::getenv("QV_TEST_EDS_BUS");
    const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Both variables must be set and equal. The null checks come first because a string_view
    // cannot be built from a null pointer.
    if (service_bus == nullptr || session_bus == nullptr || std::string_view(service_bus) != session_bus)
        return "no Evolution Data Server test service running (scripts/test-services/session-eds.sh)";
    return std::nullopt;
}

namespace {

// Removes the test sources `keep` picks.
template <class Pick>
Status fixture_remove_sources(Pick pick) {
    // Goes through all sources the registry lists. One failed removal does not stop the rest: the
    // first failure is returned, later ones are freed. Having nothing to remove counts as success.
    auto registry = fixture_registry();
    if (!registry) return std::unexpected(registry.error());
    GList* sources = e_source_registry_list_sources(registry->get(), nullptr);
    Status outcome;
    for (GList* it = sources; it != nullptr; it = it->next) {
        auto* source = static_cast<ESource*>(it->data);
        const std::string_view uid = e_source_get_uid(source);
        // The prefix is tested before pick is asked, so even a pick that accepts everything cannot
        // reach a source without it. uid points into the source, which the list keeps alive until
        // it is freed below.
        if (!uid.starts_with(kTestUidPrefix) || !pick(uid)) continue;
        GError* error = nullptr;
        if (e_source_remove_sync(source, nullptr, &error)) continue;
        if (outcome) outcome = fixture_failed(fmt::format("remove {}", e_source_get_uid(source)), error);
        else g_error_free(error);
    }
    g_list_free_full(sources, g_object_unref);
    return outcome;
}

}  // namespace

Status clear_eds_test_sources() {
    return fixture_remove_sources([](std::string_view) { return true; });
}

// A uid that is unknown, or that lacks the test prefix, matches nothing and still returns success.
Status remove_eds_test_source(std::string_view uid) {
    return fixture_remove_sources([&](std::string_view other) { return other == uid; });
}

Result<std::string> add_eds_calendar(const EdsStore& store, std::string_view ics) {
    auto registry = fixture_registry();
    if (!registry) return std::unexpected(registry.error());
    auto source = fixture_source(registry->get(), store, E_SOURCE_EXTENSION_CALENDAR);
    if (!source) return std::unexpected(source.error());
    auto client = fixture_connect(fmt::format("open calendar {}", store.name), [&](GError** error) {
        return e_cal_client_connect_sync(source->get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, -1, nullptr, error);
    });
    if (!client) return std::unexpected(client.error());
    GError* error = nullptr;

    // The test looks at the very first characters, so a leading blank line would get a whole
    // calendar wrapped again. Bare blocks must end with a line break, because END:VCALENDAR is
    // appended directly after them.
    const std::string text = std::string_view(ics).starts_with("BEGIN:VCALENDAR")
                                 ? std::string(ics)
                                 : fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n{}END:VCALENDAR\r\n", ics);
    FixtureRef<ICalComponent> calendar(i_cal_component_new_from_string(text.c_str()));
    if (!calendar) return fail(fmt::format("calendar {}: the text is no iCalendar", store.name));
    // Zones are added before the events, whose TZID parameters refer to them. Each reset releases
    // the previous zone component after the next one has been fetched.
    for (FixtureRef<ICalComponent> zone(i_cal_component_get_first_component(calendar.get(), I_CAL_VTIMEZONE_COMPONENT));
         zone; zone.reset(i_cal_component_get_next_component(calendar.get(), I_CAL_VTIMEZONE_COMPONENT))) {
        FixtureRef<ICalTimezone> tz(i_cal_timezone_new());
        i_cal_timezone_set_component(tz.get(), zone.get());
        if (!e_cal_client_add_timezone_sync(E_CAL_CLIENT(client->get()), tz.get(), nullptr, &error))
            return fixture_failed(fmt::format("time zone of {}", store.name), error);
    }
    // Prepending and reversing once keeps the order of the text without walking the list for every
    // append. The list holds the reference to each event and drops it after the create call,
    // whether or not that succeeded.
    GSList* events = nullptr;
    for (ICalComponent* event = i_cal_component_get_first_component(calendar.get(), I_CAL_VEVENT_COMPONENT); event;
         event = i_cal_component_get_next_component(calendar.get(), I_CAL_VEVENT_COMPONENT))
        events = g_slist_prepend(events, event);
    events = g_slist_reverse(events);
    // Without events the call is skipped and counts as success, so a VCALENDAR holding only zones,
    // or nothing, gives an empty calendar.
    const bool created = events == nullptr || e_cal_client_create_objects_sync(E_CAL_CLIENT(client->get()), events,
                                                                               E_CAL_OPERATION_FLAG_NONE, nullptr,
                                                                               nullptr, &error);
    g_slist_free_full(events, g_object_unref);
    if (!created) return fixture_failed(fmt::format("events of {}", store.name), error);
    if (auto st = fixture_finish(source->get(), store); !st) return std::unexpected(st.error());
    return std::string(e_source_get_uid(source->get()));
}

Result<std::string> add_eds_calendar_file(const EdsStore& store, std::string_view ics) {
    const char* data_home = std::getenv("QV_TEST_EDS_DATA");
    if (data_home == nullptr) return fail("QV_TEST_EDS_DATA is not set (scripts/test-services/session-eds.sh)");
    auto registry = fixture_registry();
    if (!registry) return std::unexpected(registry.error());
    auto source = fixture_source(registry->get(), store, E_SOURCE_EXTENSION_CALENDAR);
    if (!source) return std::unexpected(source.error());
    const std::string uid = e_source_get_uid(source->get());
    // The folder is named after the source's uid, so the source has to be made first. No client is
    // opened in this function.
    const auto folder = std::filesystem::path(data_home) / "evolution" / "calendar" / uid;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(fmt::format("create {}: {}", folder.string(), ec.message()));
    // The temporary stream is closed at the end of this statement, so the file is flushed before
    // the lines below go on.
    std::ofstream(folder / "calendar.ics", std::ios::binary) << ics;
    if (!std::filesystem::exists(folder / "calendar.ics", ec)) return fail(fmt::format("write {}", folder.string()));
    if (auto st = fixture_finish(source->get(), store); !st) return std::unexpected(st.error());
    return uid;
}

Result<std::unique_ptr<EdsCalendarHold>> add_eds_damaged_calendar(const EdsStore& store) {
    const char* cache_home = std::getenv("QV_TEST_EDS_CACHE");
    if (cache_home == nullptr) return fail("QV_TEST_EDS_CACHE is not set (scripts/test-services/session-eds.sh)");
    auto registry = fixture_registry();
    if (!registry) return std::unexpected(registry.error());
    auto source = fixture_source(registry->get(), store, E_SOURCE_EXTENSION_CALENDAR, "webcal-stub", "webcal",
                                 "http://127.0.0.1:9/calendar.ics");
    if (!source) return std::unexpected(source.error());
    auto client = fixture_connect(fmt::format("open calendar {}", store.name), [&](GError** error) {
        return e_cal_client_connect_sync(source->get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, -1, nullptr, error);
    });
    if (!client) return std::unexpected(client.error());
    // release() moves the client's reference into the hold, which keeps the calendar open during
    // the damage below and afterwards for the caller. If the damage never succeeds, the hold goes
    // out of scope and closes it.
    auto hold = std::make_unique<EdsCalendarHold>(e_source_get_uid(source->get()), client->release());
    // The backend makes its cache as it opens, the zone table last; the rest may still be on its
    // way to the disk when the calendar answers.
    const auto cache = std::filesystem::path(cache_home) / "evolution" / "calendar" / hold->uid() / "cache.db";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Starts as a failure so that a cache file that never appears is reported as such. Once the
    // file exists, each attempt replaces this with its own outcome, and the last one is what a
    // timeout returns.
    Status damaged = fail(fmt::format("no cache at {}", cache.string()));
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        if (std::filesystem::exists(cache, ec) && (damaged = fixture_damage_sqlite(cache, "'timezones'"))) break;
        g_usleep(20'000);
    }
    if (!damaged) return std::unexpected(damaged.error());
    return hold;
}

Result<std::string> add_eds_address_book(const EdsStore& store, const std::vector<std::string>& vcards) {
    auto registry = fixture_registry();
    if (!registry) return std::unexpected(registry.error());
    auto source = fixture_source(registry->get(), store, E_SOURCE_EXTENSION_ADDRESS_BOOK);
    if (!source) return std::unexpected(source.error());
    auto client = fixture_connect(fmt::format("open address book {}", store.name), [&](GError** error) {
        return e_book_client_connect_sync(source->get(), -1, nullptr, error);
    });
    if (!client) return std::unexpected(client.error());
    GError* error = nullptr;
    GSList* contacts = nullptr;
    // Walking backwards while prepending keeps the caller's order: for cards A, B the list is
    // first B, then A, B.
    for (auto it = vcards.rbegin(); it != vcards.rend(); ++it)
        contacts = g_slist_prepend(contacts, e_contact_new_from_vcard(it->c_str()));
    // An empty vector gives a null list, which skips the call and leaves an empty address book
    // rather than an error.
    const bool added = contacts == nullptr || e_book_client_add_contacts_sync(E_BOOK_CLIENT(client->get()), contacts,
                                                                              E_BOOK_OPERATION_FLAG_NONE, nullptr,
                                                                              nullptr, &error);
    g_slist_free_full(contacts, g_object_unref);
    if (!added) return fixture_failed(fmt::format("contacts of {}", store.name), error);
    if (auto st = fixture_finish(source->get(), store); !st) return std::unexpected(st.error());
    return std::string(e_source_get_uid(source->get()));
}

}  // namespace qv::test

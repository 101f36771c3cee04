#include "support/eds_fixture.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include <libebook/libebook.h>
#include <libecal/libecal.h>

#include "core/uuid.h"

namespace qv::test {
namespace {

constexpr std::string_view kTestUidPrefix = "qv-test-";

struct FixtureUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using FixtureRef = std::unique_ptr<T, FixtureUnref>;

// The GError's message as the failure of `what`, and the error freed.
std::unexpected<Error> fixture_failed(std::string_view what, GError* error) {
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

// A new local source of the extension's kind, committed enabled (a client opens it) and kept
// open by the registry.
Result<FixtureRef<ESource>> fixture_source(ESourceRegistry* registry, const EdsStore& store, const char* extension) {
    GError* error = nullptr;
    const std::string uid = fmt::format("{}{}", kTestUidPrefix, new_uuid_v4());
    FixtureRef<ESource> source(e_source_new_with_uid(uid.c_str(), nullptr, &error));
    if (!source) return fixture_failed("new source", error);
    e_source_set_display_name(source.get(), store.name.c_str());
    e_source_set_parent(source.get(), "local-stub");
    e_source_backend_set_backend_name(E_SOURCE_BACKEND(e_source_get_extension(source.get(), extension)), "local");
    if (!e_source_registry_commit_source_sync(registry, source.get(), nullptr, &error))
        return fixture_failed(fmt::format("commit {}", store.name), error);
    // The registry's own object for it, the one a later write must go through. The registry
    // learns of a new source in its main context (this thread's default): a loaded machine may
    // need a few turns of it.
    FixtureRef<ESource> committed(e_source_registry_ref_source(registry, uid.c_str()));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!committed && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(10'000);
        committed.reset(e_source_registry_ref_source(registry, uid.c_str()));
    }
    if (!committed) return fail(fmt::format("source {} did not reach the registry", store.name));
    return committed;
}

// Writes the source's switch when the store is to be disabled.
Status fixture_finish(ESource* source, const EdsStore& store) {
    if (store.enabled) return {};
    e_source_set_enabled(source, FALSE);
    GError* error = nullptr;
    if (!e_source_write_sync(source, nullptr, &error)) return fixture_failed(fmt::format("disable {}", store.name), error);
    return {};
}

}  // namespace

std::string ics_utc(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char out[20];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &utc);
    return out;
}

std::optional<std::string> eds_service_missing() {
    const char* service_bus = std::getenv("QV_TEST_EDS_BUS");
    const char* session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (service_bus == nullptr || session_bus == nullptr || std::string_view(service_bus) != session_bus)
        return "no Evolution Data Server test service running (scripts/test-services/session-eds.sh)";
    return std::nullopt;
}

Status clear_eds_test_sources() {
    auto registry = fixture_registry();
    if (!registry) return std::unexpected(registry.error());
    GList* sources = e_source_registry_list_sources(registry->get(), nullptr);
    Status outcome;
    for (GList* it = sources; it != nullptr; it = it->next) {
        auto* source = static_cast<ESource*>(it->data);
        if (!std::string_view(e_source_get_uid(source)).starts_with(kTestUidPrefix)) continue;
        GError* error = nullptr;
        if (e_source_remove_sync(source, nullptr, &error)) continue;
        if (outcome) outcome = fixture_failed(fmt::format("remove {}", e_source_get_uid(source)), error);
        else g_error_free(error);
    }
    g_list_free_full(sources, g_object_unref);
    return outcome;
}

Result<std::string> add_eds_calendar(const EdsStore& store, std::string_view ics) {
    auto registry = fixture_registry();
    if (!registry) return std::unexpected(registry.error());
    auto source = fixture_source(registry->get(), store, E_SOURCE_EXTENSION_CALENDAR);
    if (!source) return std::unexpected(source.error());
    GError* error = nullptr;
    FixtureRef<EClient> client(
        e_cal_client_connect_sync(source->get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS, -1, nullptr, &error));
    if (!client) return fixture_failed(fmt::format("open calendar {}", store.name), error);

    const std::string text = std::string_view(ics).starts_with("BEGIN:VCALENDAR")
                                 ? std::string(ics)
                                 : fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\n{}END:VCALENDAR\r\n", ics);
    FixtureRef<ICalComponent> calendar(i_cal_component_new_from_string(text.c_str()));
    if (!calendar) return fail(fmt::format("calendar {}: the text is no iCalendar", store.name));
    for (FixtureRef<ICalComponent> zone(i_cal_component_get_first_component(calendar.get(), I_CAL_VTIMEZONE_COMPONENT));
         zone; zone.reset(i_cal_component_get_next_component(calendar.get(), I_CAL_VTIMEZONE_COMPONENT))) {
        FixtureRef<ICalTimezone> tz(i_cal_timezone_new());
        i_cal_timezone_set_component(tz.get(), zone.get());
        if (!e_cal_client_add_timezone_sync(E_CAL_CLIENT(client.get()), tz.get(), nullptr, &error))
            return fixture_failed(fmt::format("time zone of {}", store.name), error);
    }
    GSList* events = nullptr;
    for (ICalComponent* event = i_cal_component_get_first_component(calendar.get(), I_CAL_VEVENT_COMPONENT); event;
         event = i_cal_component_get_next_component(calendar.get(), I_CAL_VEVENT_COMPONENT))
        events = g_slist_prepend(events, event);
    events = g_slist_reverse(events);
    const bool created = events == nullptr || e_cal_client_create_objects_sync(E_CAL_CLIENT(client.get()), events,
                                                                               E_CAL_OPERATION_FLAG_NONE, nullptr,
                                                                               nullptr, &error);
    g_slist_free_full(events, g_object_unref);
    if (!created) return fixture_failed(fmt::format("events of {}", store.name), error);
    if (auto st = fixture_finish(source->get(), store); !st) return std::unexpected(st.error());
    return std::string(e_source_get_uid(source->get()));
}

Result<std::string> add_eds_address_book(const EdsStore& store, const std::vector<std::string>& vcards) {
    auto registry = fixture_registry();
    if (!registry) return std::unexpected(registry.error());
    auto source = fixture_source(registry->get(), store, E_SOURCE_EXTENSION_ADDRESS_BOOK);
    if (!source) return std::unexpected(source.error());
    GError* error = nullptr;
    FixtureRef<EClient> client(e_book_client_connect_sync(source->get(), -1, nullptr, &error));
    if (!client) return fixture_failed(fmt::format("open address book {}", store.name), error);
    GSList* contacts = nullptr;
    for (auto it = vcards.rbegin(); it != vcards.rend(); ++it)
        contacts = g_slist_prepend(contacts, e_contact_new_from_vcard(it->c_str()));
    const bool added = contacts == nullptr || e_book_client_add_contacts_sync(E_BOOK_CLIENT(client.get()), contacts,
                                                                              E_BOOK_OPERATION_FLAG_NONE, nullptr,
                                                                              nullptr, &error);
    g_slist_free_full(contacts, g_object_unref);
    if (!added) return fixture_failed(fmt::format("contacts of {}", store.name), error);
    if (auto st = fixture_finish(source->get(), store); !st) return std::unexpected(st.error());
    return std::string(e_source_get_uid(source->get()));
}

}  // namespace qv::test

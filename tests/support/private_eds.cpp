#include "support/private_eds.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace qv::test {
namespace {

constexpr const char* kEdsLibexec = "/usr/libexec";

// Whether `name` has an owner on the bus at `address`, asked over a connection of its own (the
// process's session connection must not be made before the variables point here).
bool private_eds_owned(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

}  // namespace

PrivateEds::PrivateEds() {
    if (bus_.address().empty()) {
        error_ = "private session bus: " + bus_.error();
        return;
    }
    const auto home = dir_ / "home";
    std::filesystem::create_directories(home / ".local/share");
    std::filesystem::create_directories(home / ".config");
    std::filesystem::create_directories(home / ".cache");
    ::chmod(dir_.path().c_str(), 0700);
    const std::vector<std::pair<std::string, std::string>> env{
        {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
        {"HOME", home.string()},
        {"XDG_RUNTIME_DIR", dir_.path().string()},
        {"XDG_DATA_HOME", (home / ".local/share").string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"XDG_CACHE_HOME", (home / ".cache").string()},
        {"GSETTINGS_BACKEND", "memory"}};

    GError* raw = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        bus_.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    if (bus == nullptr) {
        error_ = fmt::format("private session bus: {}", raw ? raw->message : "no connection");
        g_clear_error(&raw);
        return;
    }
    // The factories ask the registry for their sources as they start.
    const std::pair<const char*, const char*> programs[] = {
        {"evolution-source-registry", "org.gnome.evolution.dataserver.Sources5"},
        {"evolution-calendar-factory", "org.gnome.evolution.dataserver.Calendar8"},
        {"evolution-addressbook-factory", "org.gnome.evolution.dataserver.AddressBook10"}};
    for (const auto& [program, name] : programs) {
        SpawnOptions spawn;
        spawn.argv = {fmt::format("{}/{}", kEdsLibexec, program)};
        if (std::string_view(program) != "evolution-source-registry") spawn.argv.push_back("-r");
        spawn.env_set = env;
        spawn.stdout_mode = Stdio::Null;
        spawn.stderr_mode = Stdio::Null;
        spawn.die_with_parent = true;
        auto started = Process::spawn(spawn);
        if (!started) {
            error_ = fmt::format("{}: {}", program, started.error().message());
            break;
        }
        daemons_.push_back(std::move(*started));
        // A loaded machine starts them slowly.
        if (!wait_until([&] { return private_eds_owned(bus, name) || !daemons_.back().running(); },
                        std::chrono::seconds(60)) ||
            !daemons_.back().running()) {
            error_ = fmt::format("{} did not take {}", program, name);
            break;
        }
    }
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!error_.empty()) return;
    for (const auto& [key, value] : environment()) ::setenv(key.c_str(), value.c_str(), 1);
}

PrivateEds::~PrivateEds() {
    // This process's connection to the bus ends with it: GLib ends a process whose session bus
    // goes away (SIGTERM) unless told otherwise.
    if (error_.empty())
        if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
            g_dbus_connection_set_exit_on_close(session, FALSE);
            g_object_unref(session);
        }
    // The factories first: one may be busy for hours, and none must outlive the test.
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) it->kill_and_wait();
}

std::vector<std::pair<std::string, std::string>> PrivateEds::environment() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
            {"QV_TEST_EDS_BUS", bus_.address()},
            {"QV_TEST_EDS_DATA", (dir_ / "home" / ".local/share").string()},
            {"QV_TEST_EDS_CACHE", (dir_ / "home" / ".cache").string()}};
}

}  // namespace qv::test

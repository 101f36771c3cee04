#include "integrations/secret_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/log.h"

namespace qv::integrations {
namespace {

namespace fs = std::filesystem;

// ---- Secret Service entries -------------------------------------------------------------

struct SecretStoreGErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct SecretStoreUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct SecretStoreTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretStoreValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using GErrorPtr = std::unique_ptr<GError, SecretStoreGErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, SecretStoreUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, SecretStoreTableUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretStoreValueUnref>;

// The attributes `secret-tool lookup service com.quorvane.listener account <name>` finds.
const SecretSchema* secret_store_schema() {
    static const SecretSchema schema = {
        .name = "com.quorvane.listener.Secret",
        .flags = SECRET_SCHEMA_NONE,
        .attributes = {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

AttributesPtr secret_store_attributes(const std::string& name) {
    return AttributesPtr(secret_attributes_build(secret_store_schema(), "service", kSecretService.data(), "account",
                                                 name.c_str(), nullptr));
}

std::unexpected<Error> secret_store_keyring_error(const GErrorPtr& error) {
    return fail(fmt::format("Keyring error: {}", error ? error->message : "unknown failure"), ErrorKind::Unavailable);
}

// The process-wide Secret Service proxy on the session bus.
Result<ServicePtr> secret_store_service() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    GErrorPtr error(raw);
    if (!service) return secret_store_keyring_error(error);
    // GLib ends the process when the session bus goes away; losing the keyring must not end a
    // recording, so the calls fail instead.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service.get())), FALSE);
    return service;
}

Status secret_store_keyring_store(const std::string& name, std::string_view value) {
    auto service = secret_store_service();
    if (!service) return std::unexpected(service.error());
    SecretValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
    const std::string label = fmt::format("Qel account secret: {}", name);
    GError* raw = nullptr;
    const bool stored = secret_service_store_sync(service->get(), secret_store_schema(),
                                                  secret_store_attributes(name).get(), SECRET_COLLECTION_DEFAULT,
                                                  label.c_str(), secret.get(), nullptr, &raw);
    GErrorPtr error(raw);
    if (!stored) return secret_store_keyring_error(error);
    return {};
}

// ---- The credentials file of earlier installations --------------------------------------

// One change of the file at a time: each reads the whole map, takes one name out and writes it
// back. Stores and the move of a value in clear hold it across their keyring write too, so an
// older value from the file never lands over a newer store.
std::mutex g_credentials_mutex;

Status secret_store_write_file(const fs::path& path, const std::map<std::string, std::string>& map) {
    if (auto made = create_private_dir(path.parent_path()); !made)
        return failf("Create dir: {}", made.error().message());
    std::string text;
    try {
        text = nlohmann::json(map).dump();
    } catch (const nlohmann::json::exception& e) {
        return failf("Serialize: {}", e.what());
    }
    fs::path tmp = path;
    tmp += ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return failf("Write tmp: {}", std::strerror(errno));
    // A temporary file left by a crash may carry a wider mode.
    Status written = ::fchmod(fd, 0600) == 0 ? write_all(fd, text) : fail(std::strerror(errno));
    if (written && ::fsync(fd) != 0) written = fail(std::strerror(errno));
    if (::close(fd) != 0 && written) written = fail(std::strerror(errno));
    if (!written) {
        ::unlink(tmp.c_str());
        return failf("Write tmp: {}", written.error().message());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return failf("Rename: {}", std::strerror(err));
    }
    return {};
}

// Takes `name` out of the file when the file holds it. The caller holds g_credentials_mutex.
Status secret_store_take_out_of_file(const std::string& name) {
    auto path = credentials_path();
    if (!path) return {};
    auto map = read_credentials_map();
    if (map.erase(name) == 0) return {};
    return secret_store_write_file(*path, map);
}

// A value the file holds in clear, moved into the keyring; nullopt when the file holds none.
// Until the keyring has it, the file keeps it.
std::optional<std::string> secret_store_move_from_file(const std::string& name) {
    std::lock_guard lock(g_credentials_mutex);
    const auto file = read_credentials_map();
    auto it = file.find(name);
    if (it == file.end() || it->second.empty()) return std::nullopt;
    if (auto moved = secret_store_keyring_store(name, it->second); !moved) {
        qv::log("[auth] {} stays in the credentials file: {}", name, moved.error().message());
    } else if (auto removed = secret_store_take_out_of_file(name); !removed) {
        qv::log("[auth] {} is in the keyring but still in the credentials file: {}", name, removed.error().message());
    } else {
        qv::log("[auth] Moved {} from the credentials file into the keyring", name);
    }
    return it->second;
}

}  // namespace

std::optional<fs::path> credentials_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "credentials.json";
}

std::map<std::string, std::string> read_credentials_map() {
    auto path = credentials_path();
    if (!path) return {};
    auto text = read_file(*path);
    if (!text) return {};
    auto parsed = parse_json(*text);
    if (!parsed || !parsed->is_object()) return {};
    const auto& json = *parsed;
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : json.items()) {
        if (!value.is_string()) return {};
        map[name] = value.get<std::string>();
    }
    return map;
}

Status write_credentials_map(const std::map<std::string, std::string>& map) {
    auto path = credentials_path();
    if (!path) return fail("Create dir: no app data folder");
    std::lock_guard lock(g_credentials_mutex);
    return secret_store_write_file(*path, map);
}

Result<std::optional<std::string>> read_listener_secret(std::string_view name_view) {
    const std::string name(name_view);
    // The lock is taken only when the file holds the name (earlier installations' files).
    if (read_credentials_map().contains(name)) {
        if (auto value = secret_store_move_from_file(name)) return value;
    }

    auto service = secret_store_service();
    if (!service) return std::unexpected(service.error());
    GError* raw = nullptr;
    SecretValuePtr secret(secret_service_lookup_sync(service->get(), secret_store_schema(),
                                                     secret_store_attributes(name).get(), nullptr, &raw));
    GErrorPtr error(raw);
    if (error) {
        qv::log("[auth] keychain read fallback failed for {}: {}", name, error->message);
        return std::optional<std::string>{};
    }
    if (!secret) return std::optional<std::string>{};
    gsize length = 0;
    const gchar* bytes = secret_value_get(secret.get(), &length);
    if (bytes == nullptr || length == 0) return std::optional<std::string>{};
    return std::optional(std::string(bytes, length));
}

Status store_listener_secret(std::string_view name_view, std::string_view value) {
    const std::string name(name_view);
    std::lock_guard lock(g_credentials_mutex);
    if (auto stored = secret_store_keyring_store(name, value); !stored) return stored;
    return secret_store_take_out_of_file(name);
}

Status delete_listener_secret(std::string_view name_view) {
    const std::string name(name_view);
    // The keyring entry goes even when the file cannot be rewritten: a sign-out must not leave
    // the token behind. The rewrite's error is reported afterwards.
    Status file = [&] {
        std::lock_guard lock(g_credentials_mutex);
        return secret_store_take_out_of_file(name);
    }();
    auto service = secret_store_service();
    if (!service) return file;
    GError* raw = nullptr;
    secret_service_clear_sync(service->get(), secret_store_schema(), secret_store_attributes(name).get(), nullptr,
                              &raw);
    GErrorPtr error(raw);
    if (error) qv::log("[auth] keychain delete skipped for {}: {}", name, error->message);
    return file;
}

}  // namespace qv::integrations

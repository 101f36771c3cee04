#include "shell/update_requests.h"

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"

namespace qv::shell {

namespace fs = std::filesystem;

void remove_update_archives(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec) || !it->path().filename().string().ends_with(".tar.gz")) continue;
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);
    }
}

Result<UpdateStatus> run_manual_update(const ManualUpdate& request, EventSink& events) {
    if (request.recording)
        return UpdateStatus{"Failed", std::nullopt,
                            "Cannot check or install updates while a meeting session is actively recording."};
    fs::path cache = request.options.cache_dir;
    if (cache.empty()) {
        auto resolved = app_cache_dir();
        if (!resolved) return std::unexpected(resolved.error());
        cache = *resolved;
    }
    std::error_code ec;
    if (fs::is_directory(cache, ec)) remove_update_archives(cache);
    // The download lands here: measure the folder it will be in (df cannot measure a missing one).
    log_if_failed(create_private_dir(cache), "[updater] Making the update cache folder");
    if (auto free_mb = get_free_space_mb(cache); free_mb && *free_mb < kUpdateMinFreeMb)
        return UpdateStatus{"Failed", std::nullopt,
                            fmt::format("Insufficient disk space. Free space: {}MB. Required: at least {}MB.", *free_mb,
                                        kUpdateMinFreeMb)};

    UpdaterOptions options = request.options;
    options.cache_dir = cache;
    auto updater = build_updater(request.settings, std::move(options));
    if (!updater) return failf("Updater plugin not configured: {}", updater.error().message());
    if (auto own = (*updater)->installable(); !own) return UpdateStatus{"Failed", std::nullopt, own.error().message()};
    auto found = (*updater)->check();
    if (!found) return UpdateStatus{"Failed", std::nullopt, "Check failed: " + found.error().describe()};
    if (!*found) return UpdateStatus{"UpToDate", std::nullopt, std::nullopt};

    const auto& update = **found;
    events.emit("update://status", update_status_json({"Downloading", update.version, std::nullopt}));
    if (auto installed = (*updater)->download_and_install(update, [] {}); !installed)
        return UpdateStatus{"Failed", update.version, "Download failed: " + installed.error().describe()};
    events.emit("update://pending-restart", nlohmann::json{{"version", update.version}}.dump());
    return UpdateStatus{"ReadyToRestart", update.version, std::nullopt};
}

Result<std::optional<std::string>> run_relaunch_install(const RelaunchUpdate& request) {
    if (!request.pubkey) {
        qv::log("[update] No update-signing public key configured; skipping the updater");
        return std::optional<std::string>();
    }
    if (auto parsed = check_url(request.endpoint); !parsed)
        return failf("Invalid updater endpoint: {}", parsed.error().message());
    // The token goes along: never to a plain-http address off this machine.
    if (!bearer_address_allowed(request.endpoint)) return fail("Invalid updater endpoint: not https");
    const std::string authorization = "Bearer " + request.token;
    if (auto valid = check_header_value(authorization); !valid)
        return failf("Invalid updater authorization header: {}", valid.error().message());

    UpdaterSettings settings = request.settings;
    settings.pubkey = *request.pubkey;
    settings.endpoints = {request.endpoint};
    UpdaterOptions options = request.options;
    options.headers.emplace_back("Authorization", authorization);
    auto updater = build_updater(settings, std::move(options));
    if (!updater) return failf("Failed to build updater: {}", updater.error().message());
    if (auto own = (*updater)->installable(); !own) {
        qv::log("[update] {}; nothing installed", own.error().message());
        return std::optional<std::string>();
    }
    auto found = (*updater)->check();
    if (!found) return failf("Failed to check for updates: {}", found.error().describe());
    if (!*found) return std::optional<std::string>();
    if (auto installed = (*updater)->download_and_install(**found, [] {}); !installed)
        return failf("Failed to install update: {}", installed.error().describe());
    qv::log("[update] Signed update downloaded and installed; will apply on relaunch");
    return std::optional((*found)->version);
}

}  // namespace qv::shell

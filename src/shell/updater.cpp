#include "shell/updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json_parse.h"
#include "core/number.h"
#include "core/switches.h"
#include "core/text.h"
#include "shell/minisign.h"
#include "shell/shell_switches.h"
#include "shell/update_install.h"

namespace qv::shell {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A hung network mount must not hold the update command forever.
constexpr std::chrono::seconds kDfTimeout{10};
// A manifest is a few hundred bytes; anything near this is not one.
constexpr std::size_t kManifestMaxBytes = 1 << 20;
// The manifest is one small reply; a server that cannot give it in half a minute is reported as
// failing rather than holding the check.
constexpr HttpLimits kCheckLimits{.total = 30s, .connect = 15s};
// A package may take long on a slow line; it only must keep coming.
constexpr HttpLimits kDownloadLimits{.connect = 15s, .stall = 60s};

struct SemVer {
    std::vector<std::uint64_t> core;   // major, minor, patch
    std::vector<std::string_view> pre;
};

bool updater_identifier_ok(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

bool updater_numeric(std::string_view id) { return id.find_first_not_of("0123456789") == std::string_view::npos; }

std::optional<SemVer> updater_parse_semver(std::string_view text) {
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        for (auto id : split(text.substr(plus + 1), '.'))
            if (!updater_identifier_ok(id)) return std::nullopt;
        text = text.substr(0, plus);
    }
    SemVer v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        for (auto id : split(text.substr(dash + 1), '.')) {
            const bool leading_zero = updater_numeric(id) && id.size() > 1 && id[0] == '0';
            if (!updater_identifier_ok(id) || leading_zero) return std::nullopt;
            v.pre.push_back(id);
        }
        text = text.substr(0, dash);
    }
    const auto parts = split(text, '.');
    if (parts.size() != 3) return std::nullopt;
    for (auto part : parts) {
        if (part.empty() || !updater_numeric(part) || (part.size() > 1 && part[0] == '0')) return std::nullopt;
        auto n = parse_unsigned<std::uint64_t>(part);
        if (!n) return std::nullopt;
        v.core.push_back(*n);
    }
    return v;
}

int updater_compare_identifiers(std::string_view a, std::string_view b) {
    const bool an = updater_numeric(a), bn = updater_numeric(b);
    if (an && bn) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;   // no leading zeros
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (an != bn) return an ? -1 : 1;   // numeric identifiers sort first
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

std::string updater_fill(std::string_view endpoint, std::string_view version) {
    std::string url = replace_all(endpoint, "{{current_version}}", version);
    url = replace_all(url, "{{target}}", update_target());
    return replace_all(url, "{{arch}}", update_arch());
}

Result<AvailableUpdate> updater_read_manifest(std::string_view body) {
    auto parsed = parse_json(body);
    if (!parsed) return failf("invalid update manifest: {}", parsed.error().message());
    if (!parsed->is_object()) return fail("invalid update manifest: not a JSON object");
    AvailableUpdate update;
    for (auto [key, field] : {std::pair{"version", &update.version}, std::pair{"url", &update.package_url},
                              std::pair{"signature", &update.signature}}) {
        auto it = parsed->find(key);
        if (it == parsed->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
            return failf("invalid update manifest: no \"{}\" text", key);
        *field = it->get<std::string>();
    }
    return update;
}

// The version the signer put in the trusted comment must be the one offered and newer than the
// running one: the manifest's own version is no one's word.
Status updater_signed_version_ok(std::string_view comment, std::string_view offered, std::string_view running) {
    auto signed_version = trusted_comment_field(comment, "version");
    if (!signed_version) return fail("the signature names no version (its trusted comment has no \"version:\" field)");
    auto shown = sanitize_utf8(*signed_version);
    auto same = compare_versions(*signed_version, offered);
    if (!same) return failf("the signed version \"{}\" is not a semantic version", shown);
    if (*same != 0) return failf("the package is signed as version {}, not the offered {}", shown, offered);
    auto newer = compare_versions(*signed_version, running);
    if (!newer || *newer <= 0) return failf("the signed version {} is not newer than the running {}", shown, running);
    return {};
}

class ServiceUpdater final : public Updater {
public:
    ServiceUpdater(std::vector<std::string> endpoints, MinisignKey key, UpdaterOptions options)
        : endpoints_(std::move(endpoints)), key_(key), options_(std::move(options)) {}

    Status installable() const override { return check_own_install_folder(options_.program_dir); }

    Result<std::optional<AvailableUpdate>> check() override {
        auto client = HttpsClient::create(kCheckLimits);
        if (!client) return std::unexpected(client.error());
        std::string last_error;
        for (const auto& endpoint : endpoints_) {
            auto reply = client->get(updater_fill(endpoint, options_.current_version), options_.headers,
                                     kManifestMaxBytes);
            if (!reply) {
                last_error = reply.error().message;
                continue;
            }
            if (reply->status == 204) return std::optional<AvailableUpdate>();
            if (reply->status < 200 || reply->status > 299) {
                last_error = fmt::format("update service answered HTTP {}", reply->status);
                continue;
            }
            auto update = updater_read_manifest(reply->body);
            if (!update) {
                last_error = update.error().message();
                continue;
            }
            auto order = compare_versions(update->version, options_.current_version);
            if (!order) {
                last_error = fmt::format("invalid update manifest: version \"{}\" is not a semantic version",
                                         sanitize_utf8(update->version));
                continue;
            }
            if (*order <= 0) return std::optional<AvailableUpdate>();
            return std::optional(std::move(*update));
        }
        return fail(last_error);
    }

    Status download_and_install(const AvailableUpdate& update, const std::function<void()>& on_downloaded) override {
        if (!bearer_address_allowed(update.package_url)) return fail("invalid package address: not https");
        // The version names the file: only a semantic version, which holds no '/', gets here.
        if (!compare_versions(update.version, update.version)) return fail("invalid update version");
        if (auto made = create_private_dir(options_.cache_dir); !made) return made;
        const fs::path package = options_.cache_dir / fmt::format("qel-update-{}.tar.gz", update.version);
        auto done = fetch_verify_install(update, package, on_downloaded);
        std::error_code ec;
        fs::remove(package, ec);
        return done;
    }

private:
    Status fetch_verify_install(const AvailableUpdate& update, const fs::path& package,
                                const std::function<void()>& on_downloaded) {
        if (auto fetched = fetch(update.package_url, package); !fetched) return fetched;
        on_downloaded();
        auto comment = verify_minisign_comment(package, update.signature, key_);
        if (!comment) return std::unexpected(comment.error().context("signature check"));
        if (auto bound = updater_signed_version_ok(*comment, update.version, options_.current_version); !bound)
            return std::unexpected(bound.error().context("signature check"));
        return install_update_package(package, options_.program_dir);
    }

    Status fetch(const std::string& url, const fs::path& package) {
        auto client = HttpsClient::create(kDownloadLimits);
        if (!client) return std::unexpected(client.error());
        const int fd = ::open(package.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return failf("open {}: {}", package.string(), std::strerror(errno));
        auto reply = client->get_to_file(url, options_.headers, fd, kUpdatePackageMaxBytes);
        const bool closed = ::close(fd) == 0;
        if (!reply) return fail(reply.error().message);
        if (reply->status < 200 || reply->status > 299)
            return failf("package download answered HTTP {}", reply->status);
        if (!closed) return failf("close {}: {}", package.string(), std::strerror(errno));
        return {};
    }

    std::vector<std::string> endpoints_;
    MinisignKey key_;
    UpdaterOptions options_;
};

}  // namespace

std::string_view update_target() { return "linux"; }

std::string_view update_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
#error "no update channel for this processor"
#endif
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
    auto va = updater_parse_semver(a);
    auto vb = updater_parse_semver(b);
    if (!va || !vb) return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i)
        if (va->core[i] != vb->core[i]) return va->core[i] < vb->core[i] ? -1 : 1;
    // A pre-release sorts before its release.
    if (va->pre.empty() || vb->pre.empty()) return va->pre.empty() == vb->pre.empty() ? 0 : (va->pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < std::min(va->pre.size(), vb->pre.size()); ++i)
        if (int c = updater_compare_identifiers(va->pre[i], vb->pre[i]); c != 0) return c;
    if (va->pre.size() == vb->pre.size()) return 0;
    return va->pre.size() < vb->pre.size() ? -1 : 1;
}

Result<std::unique_ptr<Updater>> build_updater(const UpdaterSettings& settings, UpdaterOptions options) {
    if (settings.pubkey.empty()) return fail("no update-signing public key in this build");
    if (settings.endpoints.empty()) return fail("no update service in this build");
    auto key = parse_minisign_key_setting(settings.pubkey);
    if (!key) return failf("update-signing public key: {}", key.error().message());
    for (const auto& endpoint : settings.endpoints) {
        if (auto parsed = check_url(endpoint); !parsed)
            return failf("invalid updater endpoint: {}", parsed.error().message());
        if (!bearer_address_allowed(endpoint)) return fail("invalid updater endpoint: not https");
    }
    for (const auto& [name, value] : options.headers)
        if (auto ok = check_header_value(value); !ok) return failf("invalid header {}: {}", name, ok.error().message());
    if (options.current_version.empty()) options.current_version = app_config().version;
    if (options.program_dir.empty()) {
        auto exe = launch_executable();
        if (!exe) return std::unexpected(exe.error());
        options.program_dir = exe->parent_path();
    }
    if (options.cache_dir.empty()) {
        auto cache = app_cache_dir();
        if (!cache) return std::unexpected(cache.error());
        options.cache_dir = *cache;
    }
    return std::make_unique<ServiceUpdater>(settings.endpoints, *key, std::move(options));
}

std::string update_status_json(const UpdateStatus& status) {
    nlohmann::ordered_json out;
    out["status"] = status.status;
    out["version"] = status.version ? nlohmann::ordered_json(*status.version) : nlohmann::ordered_json();
    out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json();
    return out.dump();
}

std::string updater_endpoint() {
    if (const auto& set = switches<ShellSwitches>().update_endpoint) return *set;
    return fmt::format("{}/api/qel/releases/check?format={}&target={{{{target}}}}&arch={{{{arch}}}}"
                       "&current_version={{{{current_version}}}}",
                       app_config().updater.base_url, kUpdateManifestFormat);
}

std::optional<std::uint64_t> free_space_from_df(const ExitStatus& status, std::string_view out) {
    if (!status.success()) return std::nullopt;
    const std::string text = sanitize_utf8(out);
    auto lines = split(text, '\n');
    if (lines.size() < 2) return std::nullopt;
    auto line = lines[1];
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = split_whitespace(line);
    if (fields.size() < 4) return std::nullopt;
    return parse_unsigned<std::uint64_t>(fields[3]);
}

std::optional<std::uint64_t> get_free_space_mb(const std::filesystem::path& path) {
    SpawnOptions spawn;
    // "--": a path that begins with '-' is a path, not an option.
    spawn.argv = {"df", "-m", "--", path.string()};
    spawn.stderr_mode = Stdio::Null;
    auto run = run_process(spawn, {}, kDfTimeout);
    if (!run || run->timed_out) return std::nullopt;
    return free_space_from_df(run->status, run->out);
}

}  // namespace qv::shell

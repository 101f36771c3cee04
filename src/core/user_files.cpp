#include "core/user_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/fd_io.h"
#include "core/uuid.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnData = "Files of the program's own data folder cannot be {}: {}";

// Where programs on Linux keep what signs the user in, relative to the home folder. A place under
// ".config/" or ".local/share/" is also looked for under XDG_CONFIG_HOME or XDG_DATA_HOME.
struct SecretPlace {
    std::string_view where;
    bool folder;
    std::string_view why;
};
constexpr SecretPlace kSecretPlaces[] = {
    {".ssh", true, "SSH private keys and the hosts they open"},
    {".gnupg", true, "GnuPG private keys"},
    {".local/share/keyrings", true, "the desktop keyring: every saved password"},
    {".local/share/kwalletd", true, "KDE's wallet of saved passwords"},
    {".password-store", true, "pass, the password store"},
    {".pki", true, "the NSS database of certificates and their private keys"},
    {".aws", true, "AWS access keys"},
    {".azure", true, "Azure CLI sign-in tokens"},
    {".config/gcloud", true, "Google Cloud SDK credentials"},
    {".oci", true, "Oracle Cloud API keys"},
    {".config/doctl", true, "DigitalOcean API tokens"},
    {".kube", true, "Kubernetes cluster certificates and tokens"},
    {".docker", true, "registry sign-ins of Docker"},
    {".config/containers", true, "registry sign-ins of Podman and Buildah"},
    {".terraform.d", true, "Terraform Cloud tokens"},
    {".config/gh", true, "GitHub CLI tokens"},
    {".config/hub", true, "hub's GitHub token"},
    {".config/rclone", true, "rclone's cloud storage tokens"},
    {".mozilla", true, "Firefox profiles: saved passwords, cookies, sessions"},
    {".thunderbird", true, "Thunderbird profiles: mail passwords and mail"},
    {".config/chromium", true, "Chromium profiles: saved passwords, cookies, sessions"},
    {".config/google-chrome", true, "Chrome profiles: saved passwords, cookies, sessions"},
    {".config/BraveSoftware", true, "Brave profiles: saved passwords, cookies, sessions"},
    {".config/microsoft-edge", true, "Edge profiles: saved passwords, cookies, sessions"},
    {".config/vivaldi", true, "Vivaldi profiles: saved passwords, cookies, sessions"},
    {".netrc", false, "passwords of FTP, curl and git hosts"},
    {".pgpass", false, "PostgreSQL passwords"},
    {".my.cnf", false, "the MySQL client's password"},
    {".git-credentials", false, "git's stored passwords and tokens"},
    {".config/git/credentials", false, "git's stored passwords and tokens"},
    {".npmrc", false, "npm registry tokens"},
    {".pypirc", false, "PyPI upload tokens"},
    {".cargo/credentials.toml", false, "crates.io tokens"},
    {".cargo/credentials", false, "crates.io tokens"},
    {".gem/credentials", false, "RubyGems API keys"},
    {".vault-token", false, "a HashiCorp Vault token"},
};

// The folders the secret places are under, canonical, each empty when unset: the home folder and
// the XDG folders the user set for configuration and data.
struct SecretRoots {
    fs::path home, config, data;
};

SecretRoots user_files_secret_roots() {
    const auto root = [](const char* variable) {
        const char* value = std::getenv(variable);
        if (!value || !*value) return fs::path();
        std::error_code ec;
        auto path = fs::weakly_canonical(value, ec);
        return ec ? fs::path() : path;
    };
    return {root("HOME"), root("XDG_CONFIG_HOME"), root("XDG_DATA_HOME")};
}

// Whether `resolved` is the secret place `where` or lies in it, under any of the roots.
bool user_files_in_secret_place(const fs::path& resolved, std::string_view where, const SecretRoots& roots) {
    const auto within = [&](const fs::path& base, std::string_view rest) {
        return !base.empty() && path_is_within(resolved, base / rest);
    };
    if (within(roots.home, where)) return true;
    for (auto [prefix, base] : {std::pair<std::string_view, const fs::path*>{".config/", &roots.config},
                                {".local/share/", &roots.data}}) {
        if (where.starts_with(prefix) && within(*base, where.substr(prefix.size()))) return true;
    }
    return false;
}

// Whether a file with several names has one inside `folder`: a hard link made elsewhere to the
// database is still the database.
bool user_files_linked_into(const struct stat& st, const fs::path& folder) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat other {};
        if (::lstat(it->path().c_str(), &other) == 0 && S_ISREG(other.st_mode) && other.st_dev == st.st_dev &&
            other.st_ino == st.st_ino)
            return true;
    }
    return false;
}

Status user_files_refuse(std::string_view why, std::string_view verb, const fs::path& shown) {
    return fail(fmt::format(fmt::runtime(why), verb, shown.string()), ErrorKind::Forbidden);
}

// The place rules, on a canonical path.
Status user_files_place(const fs::path& resolved, const fs::path& data, const fs::path& shown, std::string_view verb) {
    if (!data.empty() && path_is_within(resolved, data)) return user_files_refuse(kOwnData, verb, shown);
    for (const char* system : {"/proc", "/sys", "/dev", "/etc", "/boot", "/run", "/var", "/usr", "/bin", "/sbin",
                               "/lib", "/lib32", "/lib64", "/libx32", "/srv"}) {
        if (path_is_within(resolved, system)) return user_files_refuse("System files cannot be {}: {}", verb, shown);
    }
    const SecretRoots roots = user_files_secret_roots();
    for (const auto& secret : kSecretPlaces) {
        if (user_files_in_secret_place(resolved, secret.where, roots))
            return user_files_refuse(secret.folder ? "Files of a secret folder cannot be {}: {}"
                                                   : "Secret files cannot be {}: {}",
                                     verb, shown);
    }
    return {};
}

fs::path user_files_data(const fs::path& app_data_dir) {
    if (app_data_dir.empty()) return {};
    std::error_code ec;
    auto data = fs::weakly_canonical(app_data_dir, ec);
    return ec ? fs::path() : data;
}

}  // namespace

Status outside_file_allowed(const OpenedFile& file, const fs::path& app_data_dir, const fs::path& shown,
                            std::string_view verb) {
    const auto data = user_files_data(app_data_dir);
    if (auto placed = user_files_place(file.resolved, data, shown, verb); !placed) return placed;
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0)
        return std::unexpected(
            Error(fmt::format("could not read {}: {}", shown.string(), std::strerror(errno)), ErrorKind::Io, errno));
    if (st.st_nlink > 1 && !data.empty() && user_files_linked_into(st, data))
        return user_files_refuse(kOwnData, verb, shown);
    if (st.st_uid != ::geteuid())
        return user_files_refuse("Only your own files can be {}: {} belongs to another user", verb, shown);
    return {};
}

Result<std::string> read_allowed_file(const fs::path& path, const fs::path& app_data_dir, std::string_view verb,
                                      std::uint64_t max_bytes) {
    auto file = open_regular_file(path, max_bytes);
    if (!file) return std::unexpected(file.error());
    if (auto ok = outside_file_allowed(*file, app_data_dir, path, verb); !ok) return std::unexpected(ok.error());
    return read_opened_file(*file, path, max_bytes);
}

Result<AllowedCopy> AllowedCopy::make(const fs::path& path, const fs::path& app_data_dir, std::string_view verb,
                                      std::uint64_t max_bytes, const fs::path& under) {
    auto file = open_regular_file(path, max_bytes);
    if (!file) return std::unexpected(file.error());
    if (auto ok = outside_file_allowed(*file, app_data_dir, path, verb); !ok) return std::unexpected(ok.error());
    if (auto made = create_private_dir(under); !made) return std::unexpected(made.error());
    const fs::path folder = under / ("copy-" + new_uuid_v4());
    if (::mkdir(folder.c_str(), 0700) != 0)
        return std::unexpected(
            Error(fmt::format("mkdir {}: {}", folder.string(), std::strerror(errno)), ErrorKind::Io, errno));
    AllowedCopy copy(folder, folder / path.filename());
    UniqueFd out(::open(copy.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid())
        return std::unexpected(
            Error(fmt::format("open {}: {}", copy.path_.string(), std::strerror(errno)), ErrorKind::Io, errno));
    std::uint64_t copied = 0;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(
                Error(fmt::format("read {}: {}", path.string(), std::strerror(errno)), ErrorKind::Io, errno));
        if (n == 0) break;
        copied += static_cast<std::uint64_t>(n);
        if (copied > max_bytes)
            return std::unexpected(Error(fmt::format("File is larger than {} bytes: {}", max_bytes, path.string()),
                                         ErrorKind::InvalidArgument, EFBIG));
        if (auto written = write_all(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))); !written)
            return std::unexpected(written.error());
    }
    return copy;
}

AllowedCopy::AllowedCopy(AllowedCopy&& other) noexcept
    : folder_(std::exchange(other.folder_, {})), path_(std::exchange(other.path_, {})) {}

AllowedCopy::~AllowedCopy() {
    if (folder_.empty()) return;
    std::error_code ec;   // a copy left behind is in a folder only this user can enter
    fs::remove_all(folder_, ec);
}

Status outside_path_allowed(const fs::path& path, const fs::path& app_data_dir, std::string_view verb) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) {
        const auto resolved = fs::canonical(path, ec);
        if (ec) return fail(fmt::format("{}: {}", path.string(), ec.message()), ErrorKind::NotFound);
        return user_files_place(resolved, user_files_data(app_data_dir), path, verb);
    }
    auto file = open_regular_file(path, std::numeric_limits<std::uint64_t>::max());
    if (!file) return std::unexpected(file.error());
    return outside_file_allowed(*file, app_data_dir, path, verb);
}

}  // namespace qv

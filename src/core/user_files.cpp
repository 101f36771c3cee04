#include "core/user_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace qv {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOwnData = "Files of the program's own data folder cannot be {}: {}";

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
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::error_code ec;
        const auto base = fs::weakly_canonical(home, ec);
        for (const char* secret : {".ssh", ".gnupg", ".local/share/keyrings"}) {
            if (!ec && path_is_within(resolved, base / secret))
                return user_files_refuse("Files of a secret folder cannot be {}: {}", verb, shown);
        }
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

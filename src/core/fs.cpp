#include "core/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/env.h"
#include "core/fd_io.h"
#include "core/text.h"
#include "core/hash.h"

namespace qv {
namespace fs = std::filesystem;

Result<fs::path> app_data_dir() {
    if (auto x = env_raw("XDG_DATA_HOME"); x && !x->empty() && fs::path(*x).is_absolute())
        return fs::path(*x) / kAppIdentifier;
    if (auto h = env_raw("HOME"); h && !h->empty() && fs::path(*h).is_absolute())
        return fs::path(*h) / ".local" / "share" / kAppIdentifier;
    return fail("Cannot find the app data folder: neither XDG_DATA_HOME nor HOME is set", ErrorKind::Io);
}

Result<fs::path> app_cache_dir() {
    if (auto x = env_raw("XDG_CACHE_HOME"); x && !x->empty() && fs::path(*x).is_absolute())
        return fs::path(*x) / kAppIdentifier;
    if (auto h = env_raw("HOME"); h && !h->empty() && fs::path(*h).is_absolute())
        return fs::path(*h) / ".cache" / kAppIdentifier;
    return fail("Cannot find the app cache folder: neither XDG_CACHE_HOME nor HOME is set", ErrorKind::Io);
}

std::vector<fs::path> xdg_data_dirs() {
    std::string listed = env_raw("XDG_DATA_DIRS").value_or("");
    if (trim(listed).empty()) listed = "/usr/local/share:/usr/share";
    std::vector<fs::path> dirs;
    for (auto d : split(listed, ':')) {
        fs::path p(d);
        if (p.is_absolute()) dirs.push_back(std::move(p));
    }
    return dirs;
}

Status create_private_dir(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto st = create_private_dir(dir.parent_path()); !st) return st;
    }
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return failf("mkdir {}: {}", dir.string(), std::strerror(errno));
    if (!fs::is_directory(dir, ec)) return failf("mkdir {}: not a folder", dir.string());
    return {};
}

Result<std::optional<unsigned>> restrict_dir_to_owner(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failf("stat {}: {}", dir.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return failf("{}: not a folder", dir.string());
    const unsigned mode = st.st_mode & 07777;
    if ((mode & 077) == 0) return std::optional<unsigned>();
    if (::chmod(dir.c_str(), mode & ~077u) != 0) return failf("chmod {}: {}", dir.string(), std::strerror(errno));
    return std::optional<unsigned>(mode);
}

namespace {

constexpr std::size_t kTempSuffixHexDigits = 12;   // random_hex(6) below

bool fs_is_temp_name(std::string_view name) {
    const auto at = name.rfind(".tmp-");
    if (at == std::string_view::npos || at == 0) return false;
    const auto hex = name.substr(at + 5);
    return hex.size() == kTempSuffixHexDigits &&
           hex.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::size_t remove_stale_temp_files(const fs::path& dir) {
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // A symlink with a temporary name is not ours to follow; it goes as a link, not its target.
        if (!it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) continue;
        if (!fs_is_temp_name(it->path().filename().native())) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

namespace {

// The errno goes with the error: callers that show the user only the system's words use it.
std::unexpected<Error> fs_io_error(const std::string& what, int err) {
    return std::unexpected(Error(fmt::format("{}: {}", what, std::strerror(err)), ErrorKind::Io, err));
}

// `<path>.tmp-<12 hex digits>`, the name remove_stale_temp_files knows.
fs::path fs_temp_beside(const fs::path& path) {
    fs::path tmp = path;
    tmp += ".tmp-" + random_hex(kTempSuffixHexDigits / 2);
    return tmp;
}

// Renames `tmp` over `path`, removing `tmp` when that fails.
Status fs_rename_over(const fs::path& tmp, const fs::path& path) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
    int err = errno;
    ::unlink(tmp.c_str());
    return fs_io_error("rename " + path.string(), err);
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view content, unsigned mode, FileSync sync) {
    return write_file_atomic(path, std::span<const std::string_view>(&content, 1), mode, sync);
}

Status write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces, unsigned mode,
                         FileSync sync) {
    const fs::path tmp = fs_temp_beside(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return fs_io_error("open " + tmp.string(), errno);
    for (auto piece : pieces) {
        if (auto st = write_all(fd, piece); !st) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return fs_io_error("write " + tmp.string(), st.error().code());
        }
    }
    if ((sync == FileSync::Synced && ::fsync(fd) != 0) || ::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return fs_io_error("sync " + tmp.string(), err);
    }
    return fs_rename_over(tmp, path);
}

Status write_file_linked(const fs::path& path, std::span<const std::string_view> pieces, unsigned mode) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!fd.valid()) {
        // Kernels and file systems without unnamed files (FAT, some network shares) say so this way.
        if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return write_file_atomic(path, pieces, mode);
        return fs_io_error("open " + dir.string(), errno);
    }
    for (auto piece : pieces)
        if (auto st = write_all(fd.get(), piece); !st) return fs_io_error("write " + path.string(), st.error().code());
    if (::fsync(fd.get()) != 0) return fs_io_error("sync " + path.string(), errno);
    const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
    if (errno != EEXIST) return fs_io_error("link " + path.string(), errno);
    // A file of that name already: a name of our own first, then the rename over it.
    const fs::path tmp = fs_temp_beside(path);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0)
        return fs_io_error("link " + tmp.string(), errno);
    return fs_rename_over(tmp, path);
}

Result<fs::path> current_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return failf("read /proc/self/exe: {}", ec.message());
    return exe;
}

Result<fs::path> launch_executable() {
    static const Result<fs::path> recorded = current_executable();
    return recorded;
}

Result<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)),
                                          ErrorKind::Io, errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

namespace {
Error fs_larger_than(const fs::path& path, std::uint64_t max_bytes) {
    return Error(fmt::format("File is larger than {} bytes: {}", max_bytes, path.string()), ErrorKind::InvalidArgument,
                 EFBIG);
}
}  // namespace

Result<OpenedFile> open_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (ec)
        return std::unexpected(Error(fmt::format("open {}: {}", path.string(), ec.message()), ErrorKind::Io, ec.value()));
    // O_NONBLOCK: opening a FIFO with no writer must not wait; it is refused below anyway.
    UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd.valid()) {
        return std::unexpected(
            Error(fmt::format("open {}: {}", path.string(), std::strerror(errno)), ErrorKind::Io, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(
            Error(fmt::format("stat {}: {}", path.string(), std::strerror(errno)), ErrorKind::Io, errno));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(Error(fmt::format("Not a regular file: {}", path.string()), ErrorKind::InvalidArgument,
                                     S_ISDIR(st.st_mode) ? EISDIR : 0));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) return std::unexpected(fs_larger_than(path, max_bytes));
    // Reads block again from here on, as a regular file's always do.
    if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // The file actually opened: a folder on the way may have been swapped since canonical().
    if (auto opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec); !ec) resolved = opened;
    return OpenedFile{.fd = std::move(fd), .size = size, .resolved = std::move(resolved)};
}

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
    auto file = open_regular_file(path, max_bytes);
    if (!file) return std::unexpected(file.error());
    return read_opened_file(*file, path, max_bytes);
}

Result<std::string> read_opened_file(const OpenedFile& file, const fs::path& path, std::uint64_t max_bytes) {
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(std::min(file.size, max_bytes)));
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(file.fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            return std::unexpected(
                Error(fmt::format("read {}: {}", path.string(), std::strerror(errno)), ErrorKind::Io, errno));
        if (n == 0) return bytes;
        if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) return std::unexpected(fs_larger_than(path, max_bytes));
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

bool path_is_within(const fs::path& path, const fs::path& folder) {
    auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

Result<fs::path> resolve_within(const fs::path& base, const fs::path& relative) {
    if (relative.empty() || relative.is_absolute())
        return fail(fmt::format("Path is outside its folder: {}", relative.string()), ErrorKind::Forbidden);
    std::error_code ec;
    fs::path root = fs::weakly_canonical(base, ec);
    if (ec) return failf("resolve {}: {}", base.string(), ec.message());
    fs::path full = fs::weakly_canonical(root / relative, ec);
    if (ec) return failf("resolve {}: {}", relative.string(), ec.message());
    auto rel = full.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..")
        return fail(fmt::format("Path is outside its folder: {}", relative.string()), ErrorKind::Forbidden);
    return full;
}

}  // namespace qv

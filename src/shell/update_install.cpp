#include "shell/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/fd_io.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/log_failure.h"
#include "core/text.h"
#include "shell/app_config.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

struct ArchiveReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
};

// Owner, group and others may read and run; only the owner writes; no set-id bits.
unsigned install_mode(unsigned entry_mode, unsigned owner_bits) { return (entry_mode & 0755) | owner_bits; }

std::unexpected<Error> install_refused(std::string_view path, std::string_view why) {
    return failf("update package refused: entry \"{}\" {}", sanitize_utf8(path), why);
}

// The components of an entry's path; ".", empty components and a leading "./" drop out. An
// absolute path or a ".." component refuses the entry.
Result<std::vector<std::string>> install_components(std::string_view path) {
    if (path.starts_with('/')) return install_refused(path, "has an absolute path");
    std::vector<std::string> parts;
    for (auto part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return install_refused(path, "leaves the package's folder");
        parts.emplace_back(part);
    }
    return parts;
}

std::string install_join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

// Whether a symbolic link at depth `depth` (its folder's component count) with `target` stays
// inside the package's folder, read lexically.
bool install_link_stays_inside(std::size_t depth, std::string_view target) {
    if (target.empty() || target.starts_with('/')) return false;
    long level = static_cast<long>(depth);
    for (auto part : split(target, '/')) {
        if (part.empty() || part == ".") continue;
        level += part == ".." ? -1 : 1;
        if (level < 0) return false;
    }
    return true;
}

class Unpacker {
public:
    Unpacker(archive* in, int root, std::string_view shown) : in_(in), root_(root), shown_(shown) {}

    Status entry(archive_entry* e) {
        const char* raw_path = archive_entry_pathname(e);
        const std::string path = raw_path ? raw_path : "";
        auto parts = install_components(path);
        if (!parts) return std::unexpected(parts.error());
        if (parts->empty()) return {};   // the package's top folder itself
        const std::string name = parts->back();
        auto parent = open_parent(*parts, path);
        if (!parent) return std::unexpected(parent.error());

        if (const char* link = archive_entry_hardlink(e)) return hard_link(*parent, name, path, link);
        switch (archive_entry_filetype(e)) {
        case AE_IFDIR:
            return folder(*parent, name, path, install_mode(archive_entry_perm(e), 0700));
        case AE_IFREG:
            return file(*parent, name, path, install_mode(archive_entry_perm(e), 0600), install_join(*parts));
        case AE_IFLNK: {
            const char* target = archive_entry_symlink(e);
            if (!target || !install_link_stays_inside(parts->size() - 1, target))
                return install_refused(path, "is a link that points outside the package's folder");
            if (::symlinkat(target, parent->get(), name.c_str()) != 0) return system_error("symlink", path);
            return {};
        }
        default:
            return install_refused(path, "is not a file, folder or link");
        }
    }

private:
    // Walks to the entry's folder without following any link, making missing folders.
    Result<UniqueFd> open_parent(const std::vector<std::string>& parts, std::string_view path) {
        UniqueFd at(::dup(root_));
        if (!at.valid()) return system_error("dup", path);
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            if (::mkdirat(at.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return system_error("mkdir", path);
            UniqueFd next(::openat(at.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!next.valid()) {
                if (errno == ELOOP || errno == ENOTDIR) return install_refused(path, "passes through a link or a file");
                return system_error("open", path);
            }
            at = std::move(next);
        }
        return at;
    }

    Status folder(const UniqueFd& parent, const std::string& name, std::string_view path, unsigned mode) {
        if (::mkdirat(parent.get(), name.c_str(), mode) == 0) return {};
        struct stat st {};
        if (errno == EEXIST && ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(st.st_mode)) {
            ::fchmodat(parent.get(), name.c_str(), mode, 0);
            return {};
        }
        return system_error("mkdir", path);
    }

    Status file(const UniqueFd& parent, const std::string& name, std::string_view path, unsigned mode,
                std::string joined) {
        UniqueFd out(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.valid()) return system_error("create", path);
        std::vector<char> piece(1 << 16);
        for (;;) {
            const la_ssize_t n = archive_read_data(in_, piece.data(), piece.size());
            if (n < 0) return failf("unpack {}: {}", shown_, archive_error_string(in_));
            if (n == 0) break;
            if (auto written = write_all(out.get(), std::string_view(piece.data(), static_cast<std::size_t>(n)));
                !written)
                return failf("write {}: {}", sanitize_utf8(path), written.error().message());
        }
        if (::fchmod(out.get(), mode) != 0) return system_error("chmod", path);
        files_.insert(std::move(joined));
        return {};
    }

    Status hard_link(const UniqueFd& parent, const std::string& name, std::string_view path, std::string_view target) {
        auto target_parts = install_components(target);
        if (!target_parts || target_parts->empty() || !files_.contains(install_join(*target_parts)))
            return install_refused(path, "is a hard link to something that is not a file of the package");
        auto target_parent = open_parent(*target_parts, target);
        if (!target_parent) return std::unexpected(target_parent.error());
        if (::linkat(target_parent->get(), target_parts->back().c_str(), parent.get(), name.c_str(), 0) != 0)
            return system_error("link", path);
        return {};
    }

    // A name taken already is the package's fault, anything else the system's.
    std::unexpected<Error> system_error(std::string_view call, std::string_view path) const {
        if (errno == EEXIST) return install_refused(path, "is in the package twice");
        return failf("unpack {}: {} {}: {}", shown_, call, sanitize_utf8(path), std::strerror(errno));
    }

    archive* in_;
    int root_;
    std::string shown_;
    std::set<std::string> files_;   // regular files written so far, the only hard-link targets
};

// What keeps `dir` from being an install folder of the program's own, or nothing.
std::optional<std::string> install_folder_problem(const fs::path& dir) {
    // A list of the install's file names stays far below this; a larger file is no list of ours,
    // and it is not read whole.
    constexpr std::uint64_t kListMaxBytes = 64 * 1024;
    auto text = read_regular_file(dir / kInstallFilesName, kListMaxBytes);
    if (!text) return fmt::format("it has no readable {}", kInstallFilesName);
    std::set<std::string, std::less<>> named;
    for (auto line : split(*text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) named.emplace(line);
    }
    const std::string program = app_config().main_binary;
    if (!named.contains(program)) return fmt::format("{} does not name {}", kInstallFilesName, program);
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != kInstallFilesName && !named.contains(name))
            return fmt::format("it also holds {}", sanitize_utf8(name));
    }
    if (ec) return fmt::format("it cannot be listed: {}", ec.message());
    return std::nullopt;
}

Status install_unpack_into(const fs::path& archive_path, const fs::path& into) {
    std::unique_ptr<archive, ArchiveReadFree> in(archive_read_new());
    if (!in) return fail("unpack: out of memory");
    archive_read_support_filter_gzip(in.get());
    archive_read_support_format_tar(in.get());
    const std::string shown = archive_path.string();
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return failf("unpack {}: {}", shown, archive_error_string(in.get()));
    if (::mkdir(into.c_str(), 0700) != 0) return failf("mkdir {}: {}", into.string(), std::strerror(errno));
    UniqueFd root(::open(into.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) return failf("open {}: {}", into.string(), std::strerror(errno));

    Unpacker unpack(in.get(), root.get(), shown);
    for (;;) {
        archive_entry* e = nullptr;
        const int r = archive_read_next_header(in.get(), &e);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return failf("unpack {}: {}", shown, archive_error_string(in.get()));
        if (auto done = unpack.entry(e); !done) return done;
    }

    const std::string program = app_config().main_binary;
    struct stat st {};
    if (::fstatat(root.get(), program.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & S_IXUSR) == 0)
        return failf("update package refused: no executable {} at its top", program);
    if (auto problem = install_folder_problem(into)) return failf("update package refused: {}", *problem);
    return {};
}

// Whether the running program's file lies in `dir` (it runs from a folder an earlier install
// moved aside).
bool install_running_from(const fs::path& dir) {
    auto exe = current_executable();
    std::error_code ec;
    const auto canonical_dir = fs::canonical(dir, ec);
    if (!exe || ec) return false;
    for (auto p = exe->parent_path(); !p.empty(); p = p.parent_path()) {
        if (p == canonical_dir) return true;
        if (p == p.parent_path()) break;
    }
    return false;
}

Status install_remove(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return failf("remove {}: {}", dir.string(), ec.message());
    return {};
}

// Puts `incoming` at `program_dir`; the replaced folder ends at `replaced`.
Status install_swap(const fs::path& incoming, const fs::path& program_dir, const fs::path& replaced) {
    if (::renameat2(AT_FDCWD, incoming.c_str(), AT_FDCWD, program_dir.c_str(), RENAME_EXCHANGE) == 0) {
        // The new program is in place either way; a replaced folder left at .incoming goes at
        // the next start.
        if (::rename(incoming.c_str(), replaced.c_str()) != 0)
            qv::log("[updater] rename {} to {}: {}", incoming.string(), replaced.string(), std::strerror(errno));
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return failf("exchange {} and {}: {}", incoming.string(), program_dir.string(), std::strerror(errno));
    // No atomic exchange on this file system: for a moment there is no program folder.
    if (::rename(program_dir.c_str(), replaced.c_str()) != 0)
        return failf("rename {} to {}: {}", program_dir.string(), replaced.string(), std::strerror(errno));
    if (::rename(incoming.c_str(), program_dir.c_str()) != 0) {
        const int err = errno;
        ::rename(replaced.c_str(), program_dir.c_str());
        return failf("rename {} to {}: {}", incoming.string(), program_dir.string(), std::strerror(err));
    }
    return {};
}

}  // namespace

Status check_own_install_folder(const fs::path& dir) {
    if (auto problem = install_folder_problem(dir)) {
        return failf("The program is managed by the system: {} is not an install folder of its own ({}), so the "
                     "system's package manager updates it",
                     dir.string(), *problem);
    }
    return {};
}

fs::path update_sibling(const fs::path& program_dir, std::string_view suffix) {
    fs::path dir = program_dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    return dir.parent_path() / (dir.filename().string() + std::string(suffix));
}

Status unpack_update_package(const fs::path& archive, const fs::path& into) {
    auto done = install_unpack_into(archive, into);
    if (!done) {
        std::error_code ec;
        fs::remove_all(into, ec);
    }
    return done;
}

Status install_update_package(const fs::path& archive, const fs::path& program_dir) {
    // The background check and the page's two commands may install at once; one folder each.
    static std::mutex one_install;
    std::lock_guard lock(one_install);

    const fs::path dir = update_sibling(program_dir, "");
    const fs::path incoming = update_sibling(dir, ".incoming");
    const fs::path previous = update_sibling(dir, ".previous");
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failf("program folder {}: {}", dir.string(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return failf("program folder {}: not a folder", dir.string());
    // Before anything is written beside it: the folder's parent may be a system folder too.
    if (auto own = check_own_install_folder(dir); !own) return own;

    if (auto cleared = install_remove(incoming); !cleared) return cleared;
    if (auto unpacked = unpack_update_package(archive, incoming); !unpacked) return unpacked;
    ::chmod(incoming.c_str(), st.st_mode & 0777);

    // An update installed earlier in this run that never started sits in the program's place
    // while this program runs from .previous: the new one replaces it, .previous stays.
    const bool running_from_previous = install_running_from(previous);
    const fs::path replaced = running_from_previous ? update_sibling(dir, ".replaced") : previous;
    Status swapped = install_remove(replaced);
    if (swapped) swapped = install_swap(incoming, dir, replaced);
    if (!swapped) {
        log_if_failed(install_remove(incoming), "[updater] Removing the unpacked update");
        return swapped;
    }
    if (running_from_previous) log_if_failed(install_remove(replaced), "[updater] Removing the replaced update");
    return {};
}

void remove_previous_install(const fs::path& program_dir) {
    // Beside a folder the system manages (/usr/bin.previous) nothing is an update's to remove.
    if (install_folder_problem(program_dir)) return;
    for (const char* suffix : {".previous", ".incoming", ".replaced"}) {
        const fs::path left = update_sibling(program_dir, suffix);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(left, ec))) continue;
        if (log_if_failed(install_remove(left), "[updater] Removing what an update left"))
            qv::log("[updater] Removed {} left by an update", left.string());
    }
}

}  // namespace qv::shell

// File-system helpers: the app data folder, private folders and files, atomic writes, and
// the containment check for paths that come from outside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fd_io.h"

namespace qv {

inline constexpr std::string_view kAppIdentifier = "com.quorvane.listener";

// $XDG_DATA_HOME/com.quorvane.listener, else $HOME/.local/share/com.quorvane.listener.
// Fails when neither variable gives an absolute path.
Result<std::filesystem::path> app_data_dir();
// $XDG_CACHE_HOME/com.quorvane.listener, else $HOME/.cache/com.quorvane.listener, resolved only;
// whoever writes there makes it with create_private_dir (0700). Fails like app_data_dir.
Result<std::filesystem::path> app_cache_dir();

// The system's data folders of the XDG base directories: each absolute entry of $XDG_DATA_DIRS,
// else /usr/local/share and /usr/share.
std::vector<std::filesystem::path> xdg_data_dirs();

// Creates the folder and its missing parents; the folders this call creates get mode 0700.
Status create_private_dir(const std::filesystem::path& dir);
// Takes every permission of group and others off an existing folder. Returns the old mode when
// it changed one, nullopt when the folder was private already.
Result<std::optional<unsigned>> restrict_dir_to_owner(const std::filesystem::path& dir);

// Whether write_file_atomic waits for the content to reach the disk. Unsynced suits files
// rewritten every few seconds, whose loss in a crash costs nothing.
enum class FileSync { Synced, Unsynced };

// Writes to a temporary file in the same folder, syncs it (unless told not to) and renames it
// over `path`, so a reader sees either the old or the new content. The file gets `mode`.
// Errors are ErrorKind::Io with the errno as code.
Status write_file_atomic(const std::filesystem::path& path, std::string_view content,
                         unsigned mode = 0600, FileSync sync = FileSync::Synced);
// The same for content held in pieces, written one after the other (never joined in memory).
Status write_file_atomic(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                         unsigned mode = 0600, FileSync sync = FileSync::Synced);
// The same for a folder of the user's (where a backup goes): the content is written to an
// unnamed file of that folder (O_TMPFILE), synced, and linked in under `path` only when whole
// (through a temporary name and a rename when `path` exists), so a process killed midway leaves
// nothing behind. Where the folder's file system has no unnamed files, as write_file_atomic.
Status write_file_linked(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                         unsigned mode = 0600);
// Removes the temporary files write_file_atomic leaves in `dir` when the process dies between
// creating and renaming one (`<name>.tmp-<12 hex digits>`), and returns how many it removed.
// Only for a folder no other process of ours writes in: the caller holds the folder's lock.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir);
Result<std::string> read_file(const std::filesystem::path& path);
// The running program's file (/proc/self/exe); error "read /proc/self/exe: ...". It follows the
// file when its folder is renamed, so the programs started beside it stay of its own version.
Result<std::filesystem::path> current_executable();
// The program's file as it was when first asked (the entry asks first thing): an update moves
// the running program's folder aside and puts the new program at this path, which a restart runs.
Result<std::filesystem::path> launch_executable();

// An outside file opened for reading, checked on the open descriptor itself, so nothing can be
// swapped in between the check and the read.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::filesystem::path resolved;   // the canonical path that was opened
};
// Opens `path` (links followed) only when it is a regular file of at most `max_bytes`. A
// folder, FIFO, device or socket, or a link to one, fails (ErrorKind::InvalidArgument) with
// "Not a regular file: <path>" without blocking on it (code EISDIR for a folder); a larger file
// with "File is larger than <n> bytes: <path>" (InvalidArgument, code EFBIG). Other failures
// name the call and the path, with errno as their code.
Result<OpenedFile> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The whole of such a file, by the rules of open_regular_file; a file that grows past
// `max_bytes` while it is read fails as a larger one does.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes);
// The rest of an opened file, from its descriptor's position, by the same rules; `path` names it
// in the errors.
Result<std::string> read_opened_file(const OpenedFile& file, const std::filesystem::path& path,
                                     std::uint64_t max_bytes);

// Whether `path` (canonical) is `folder` (canonical) or lies inside it.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// Resolves `relative` under `base` (both made canonical as far as they exist) and fails unless
// the result stays inside `base`. Absolute inputs and ".." escapes fail.
Result<std::filesystem::path> resolve_within(const std::filesystem::path& base,
                                             const std::filesystem::path& relative);

}  // namespace qv

// Putting a verified update package in the running program's place, for the next start.
//
// The package is a gzip'd tar of the program folder's contents (the executable quorvane-listener
// at its top, its helpers and resources beside it). Beside the program's folder:
//
//   <folder>.incoming   the package unpacked; removed again when anything fails
//   <folder>            the program; after the swap, the new one
//   <folder>.previous   the replaced program, which runs on until it ends (the kernel follows
//                       the rename, so it keeps starting its own helpers); the next start removes it
//
//   unpack into .incoming --(executable quorvane-listener at its top)--> exchange <folder> and
//   .incoming in one step (two renames where the file system cannot) --> the old one becomes
//   .previous, or is removed when it is an update installed earlier that never ran.
//
// An entry that would land outside .incoming (a ".." component, an absolute path, a symbolic
// link pointing out, a hard link to anything but an earlier file of the package, a path through
// a link), or that is not a folder, file or link (a device, a FIFO, a socket), refuses the whole
// package before anything is swapped.
//
// The program's folder is moved aside as a whole, so an update installs only into an install
// folder of the program's own: one whose top holds kInstallFilesName, a list of the top-level
// names the install put there (one per line), and nothing the list does not name. A shared
// folder (the program installed into /usr/bin beside everything else) or a build folder is not
// one: the system manages it and the update installs nothing. A package must carry such a list
// for its own entries, so the folder it becomes is its own in turn.
//
// Thread rule: installs are serialised within the process; call from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace qv::shell {

// The list of an install folder's own top-level entries.
inline constexpr std::string_view kInstallFilesName = "install-files.txt";

// Succeeds when `dir` is an install folder of the program's own; otherwise fails with "The
// program is managed by the system: <dir> is not an install folder of its own (<why>), so the
// system's package manager updates it".
Status check_own_install_folder(const std::filesystem::path& dir);

// Unpacks `archive` into the folder `into`, which must not exist; on failure `into` is removed.
Status unpack_update_package(const std::filesystem::path& archive, const std::filesystem::path& into);

// Unpacks the package beside `program_dir` and swaps it into place; nothing is written unless
// `program_dir` is an install folder of the program's own.
Status install_update_package(const std::filesystem::path& archive, const std::filesystem::path& program_dir);

// At start-up: removes what an earlier install left beside `program_dir` (the replaced program
// and an interrupted unpack), logging what it removed or could not; nothing unless `program_dir`
// is an install folder of the program's own.
void remove_previous_install(const std::filesystem::path& program_dir);

// `<program_dir><suffix>`, beside it.
std::filesystem::path update_sibling(const std::filesystem::path& program_dir, std::string_view suffix);

}  // namespace qv::shell

// Which outside files the program copies, or hands to the model, on a window's word. A path
// from the page is taken only when the window's file chooser returned it (shell/path_chooser.h);
// even then no file of the places below is read: the program's own data (its database and
// secrets' files, under any name a hard link gives them), the system's files (the kernel's read
// as regular files but hold the process's environment and memory maps; /etc holds the password
// hashes), the home's secret folders, and other users' files, which a program running with more
// rights than its user could read.
//
//   auto file = open_regular_file(path, kMaxBytes);
//   if (auto ok = outside_file_allowed(*file, app_dir, path, "attached"); !ok) return ok;
//
// Refusals are ErrorKind::Forbidden, "<what> cannot be <verb>: <path>" ("System files cannot be
// attached: /etc/shadow"). Thread rule: pure apart from the file system; HOME is read per call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/fs.h"

namespace qv {

// The opened file (checked on its descriptor, so nothing is swapped in between) may be read:
// its canonical path is none of the places above and it is the user's own.
Status outside_file_allowed(const OpenedFile& file, const std::filesystem::path& app_data_dir,
                            const std::filesystem::path& shown, std::string_view verb);

// The whole of the file at `path` when the rule allows it, read from the very descriptor that was
// checked: a link turned to a secret after the check changes nothing of what is read. Errors: those
// of open_regular_file and read_opened_file, and the refusals.
Result<std::string> read_allowed_file(const std::filesystem::path& path, const std::filesystem::path& app_data_dir,
                                      std::string_view verb, std::uint64_t max_bytes);

// A copy of an allowed file made from the descriptor the rule checked, for readers that open a
// path themselves (archives, converters): the file's own name in a new folder under `under`
// that only this user can enter, removed with the object. Errors: those of read_allowed_file and
// of writing the copy.
class AllowedCopy {
public:
    static Result<AllowedCopy> make(const std::filesystem::path& path, const std::filesystem::path& app_data_dir,
                                    std::string_view verb, std::uint64_t max_bytes,
                                    const std::filesystem::path& under);
    AllowedCopy(AllowedCopy&& other) noexcept;
    AllowedCopy& operator=(AllowedCopy&&) = delete;
    ~AllowedCopy();
    const std::filesystem::path& path() const { return path_; }

private:
    AllowedCopy(std::filesystem::path folder, std::filesystem::path path)
        : folder_(std::move(folder)), path_(std::move(path)) {}
    std::filesystem::path folder_;
    std::filesystem::path path_;
};

// The same for a path not yet opened, links followed: a regular file is opened and checked, a
// folder checked by place (its files are checked one by one as they are read). Other errors are
// those of open_regular_file.
Status outside_path_allowed(const std::filesystem::path& path, const std::filesystem::path& app_data_dir,
                            std::string_view verb);

}  // namespace qv

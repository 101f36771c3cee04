// Whole writes over file descriptors: retried on EINTR and short writes, errors as errno text.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace qv {

// Writes all of `bytes` to `fd`; the error carries strerror's text and the errno as code.
Status write_all(int fd, std::string_view bytes);

// Creates or replaces `path` (never through a symbolic link) with `bytes`, without syncing.
// For data written often where a torn file is detected by its reader; use write_file_atomic
// (fs.h) where a reader must see the old or the new content.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace qv

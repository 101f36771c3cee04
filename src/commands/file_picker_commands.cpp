#include "commands/file_picker_commands.h"

#include <nlohmann/json.hpp>

#include "shell/path_chooser.h"

namespace qv::commands {

Result<Json> pick_file(const Args&) {
    auto picked = shell::pick_file();
    if (!picked) return std::unexpected(picked.error());
    return *picked ? Json(**picked) : Json();
}

Result<Json> clipboard_file_paths(const Args&) {
    auto paths = shell::clipboard_file_paths();
    if (!paths) return std::unexpected(paths.error());
    return Json(*paths);
}

}  // namespace qv::commands

#include "commands/file_picker_commands.h"

#include <nlohmann/json.hpp>

#include "shell/path_chooser.h"

namespace qv::commands {

Result<Json> pick_file(const Args& args) {
    auto picked = shell::pick_file();
    if (!picked) return std::unexpected(picked.error());
    if (!*picked) return Json();
    // What the window may attach later as the person's choice.
    shell::remember_chosen_path(args.window(), **picked);
    return Json(**picked);
}

Result<Json> clipboard_file_paths(const Args&) {
    auto paths = shell::clipboard_file_paths();
    if (!paths) return std::unexpected(paths.error());
    return Json(*paths);
}

}  // namespace qv::commands

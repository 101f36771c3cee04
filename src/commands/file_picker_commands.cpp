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

Result<Json> clipboard_file_paths(const Args& args) {
    auto paths = shell::clipboard_file_paths();
    if (!paths) return std::unexpected(paths.error());
    // Files the person copied in a file manager and pasted here are theirs to hand over.
    for (const auto& path : *paths) shell::remember_chosen_path(args.window(), path);
    return Json(*paths);
}

}  // namespace qv::commands

#include "commands/file_picker_commands.h"

#include <nlohmann/json.hpp>

#include "shell/path_chooser.h"

namespace qv::commands {

std::vector<NamedBody> file_picker_command_bodies() {
    return {
        json_body("pick_file",
                  [](const nlohmann::json&) -> Result<nlohmann::json> {
                      auto picked = shell::pick_file();
                      if (!picked) return std::unexpected(picked.error());
                      return *picked ? nlohmann::json(**picked) : nlohmann::json();
                  }),
        json_body("clipboard_file_paths",
                  [](const nlohmann::json&) -> Result<nlohmann::json> {
                      auto paths = shell::clipboard_file_paths();
                      if (!paths) return std::unexpected(paths.error());
                      return nlohmann::json(*paths);
                  }),
    };
}

}  // namespace qv::commands

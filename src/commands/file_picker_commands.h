// The page's two ways of naming files for a meeting prep: the document chooser dialog
// (pick_file: the path, or null when the user cancelled) and the files copied to the clipboard
// (clipboard_file_paths: the existing regular files, possibly none). Both run on the thread
// that delivered the call and block until the dialog or the clipboard reader has ended.
#pragma once

#include "commands/command_body.h"

namespace qv::commands {

Result<Json> pick_file(const Args& args);
Result<Json> clipboard_file_paths(const Args& args);

}  // namespace qv::commands

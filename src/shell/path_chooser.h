// Desktop file choosers and the clipboard's file list, through outside programs: `zenity` for
// the chooser dialogs (or the program ShellSwitches' path_chooser names, given the same
// arguments, as tests do), `wl-paste` under Wayland and `xclip` under X11 for the clipboard.
//
//   auto choice = shell::choose_path({"--file-selection", "--directory", "--title=Select a folder"});
//   auto doc = shell::pick_file();                 // the prep's document chooser
//   auto paths = shell::clipboard_file_paths();    // files copied in a file manager
//
// Thread rule: every call blocks until its program has exited (a chooser waits for the user), so
// callers on the runtime use its blocking pool; the chosen paths lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::shell {

struct PathChoice {
    enum class Outcome { Chosen, Cancelled, Failed };
    Outcome outcome = Outcome::Cancelled;
    std::string path;    // Chosen: the trimmed standard output (may be empty)
    std::string error;   // Failed: the trimmed standard error
};

// Runs the chooser with `args`: exit 0 is a choice, exit 1 with nothing on standard error a
// cancel, anything else a failure. The error is the exec error's text when it cannot start.
Result<PathChoice> choose_path(const std::vector<std::string>& args);

// The reason in the first line of a failed chooser's standard error: GLib's warnings begin
// "(zenity:123): Gtk-WARNING **: 12:00:00.000: ", and only the words after that say anything to
// a user. "it gave no reason" when nothing is left.
std::string chooser_reason(std::string_view said);

// The chosen document's path; none when the user cancelled. "Failed to open file dialog:
// <message>" when no dialog could be started, "The file chooser could not open: <its first line>"
// when it started and failed (no display).
Result<std::optional<std::string>> pick_file();

// The existing regular files among the clipboard's `file://` URIs, in order; none when the
// clipboard holds no file list. "clipboard read failed: <message>" when the reader cannot start.
Result<std::vector<std::string>> clipboard_file_paths();

// What the person gave each window: a window may hand a path back as the file the person chose
// only when the chooser returned it to that window, or the person dropped it on the window or
// pasted it from a file manager. The last choices per window are kept; taking one uses it up.
void remember_chosen_path(std::string_view window, std::string_view path);
bool take_chosen_path(std::string_view window, std::string_view path);
// Takes every one of `paths` as the window's choices, or none: the first that the window was not
// given fails with "<action> a file through the file chooser: <path> was not chosen in this
// window" (Forbidden), `action` being the command's verb ("Attach", "Import").
Status take_chosen_paths(std::string_view window, const std::vector<std::string>& paths, std::string_view action);

// The local paths of the `file://` URIs of a text/uri-list (comments skipped, percent escapes
// decoded, other hosts than "localhost" left out), whether they exist or not.
std::vector<std::string> file_uri_paths(std::string_view uri_list);

}  // namespace qv::shell

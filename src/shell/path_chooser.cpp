/*
 * Gets file paths from the user through outside programs and keeps account of which window was
 * given which path. choose_path runs the dialog and sorts its exit into chosen, cancelled or
 * failed; pick_file turns that into a path, nothing or an error with a readable reason. The
 * clipboard reader's output goes through file_uri_paths and is then narrowed to regular files. The
 * remember and take functions share one mutex-guarded map, which the choosers here do not fill:
 * callers record a path themselves before it can be taken.
 */
#include "shell/path_chooser.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/env.h"
#include "core/log.h"
#include "core/percent.h"
#include "core/process.h"
#include "core/switches.h"
#include "core/text.h"
#include "shell/shell_switches.h"

namespace qv::shell {

namespace {

// The clipboard owner answers at once or not at all.
constexpr std::chrono::seconds kClipboardTimeout{10};

}  // namespace

std::string chooser_reason(std::string_view said) {
    // Only the first line counts; without a newline find gives npos and the whole text is used.
    std::string_view line = trim(said.substr(0, said.find('\n')));
    if (auto stars = line.find("**: "); stars != std::string_view::npos) {
        line = line.substr(stars + 4);
        // Recognises a "12:00:00.000" stamp by its punctuation; the length test must come first,
        // as it guards the indexing. Only then is text cut at the next ": ", so a message without
        // a clock keeps its own colons. "(zenity:123): Gtk-WARNING **: 12:00:00.000: cannot open
        // display: " ends as "cannot open display".
        const bool clock = line.size() > 13 && line[2] == ':' && line[5] == ':' && line[8] == '.';
        if (auto after = line.find(": "); clock && after != std::string_view::npos) line = line.substr(after + 2);
    }
    while (!line.empty() && (line.back() == ':' || line.back() == ' ')) line.remove_suffix(1);
    return line.empty() ? std::string("it gave no reason") : std::string(line);
}

Result<PathChoice> choose_path(const std::vector<std::string>& args) {
    SpawnOptions spawn;
    spawn.argv.push_back(switches<ShellSwitches>().path_chooser.value_or("zenity"));
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    auto run = run_process(spawn);
    if (!run) return std::unexpected(run.error());
    PathChoice choice;
    if (run->status.success()) {
        choice.outcome = PathChoice::Outcome::Chosen;
        choice.path = std::string(trim(sanitize_utf8(run->out)));
    } else if (run->status.signal == 0 && run->status.code == 1 && trim(run->err).empty()) {
        // Exit 1 alone does not prove a cancel, since a chooser without a display can end that way
        // too; the silent standard error sets them apart. A chooser killed by a signal is a
        // failure.
        choice.outcome = PathChoice::Outcome::Cancelled;
    } else {
        choice.outcome = PathChoice::Outcome::Failed;
        choice.error = std::string(trim(sanitize_utf8(run->err)));
    }
    return choice;
}

Result<std::optional<std::string>> pick_file() {
    auto choice = choose_path({"--file-selection", "--title=Select a document"});
    if (!choice) return failf("Failed to open file dialog: {}", choice.error().message());
    switch (choice->outcome) {
        case PathChoice::Outcome::Chosen:
            // Success with nothing printed is treated like a cancel, so a returned path is never
            // empty.
            if (choice->path.empty()) return std::optional<std::string>{};
            return std::optional<std::string>(std::move(choice->path));
        case PathChoice::Outcome::Cancelled: return std::optional<std::string>{};
        case PathChoice::Outcome::Failed: {
            // A chooser that cannot open (no display, as when the program runs headless) is no
            // cancel: the page says why and offers its own way to send a file.
            qv::log("[prep-doc] File dialog failed: {}", escape_for_log(choice->error));
            // The page gets the short reason only; the log line above holds the full escaped
            // error.
            return failf("The file chooser could not open: {}", chooser_reason(choice->error));
        }
    }
    // Every outcome returns inside the switch; this satisfies the compiler, for which an enum may
    // hold other values.
    return std::optional<std::string>{};
}

Result<std::vector<std::string>> clipboard_file_paths() {
    SpawnOptions spawn;
    // An empty WAYLAND_DISPLAY counts as unset and selects the X11 reader.
    if (env_trimmed("WAYLAND_DISPLAY").value_or("").empty()) {
        spawn.argv = {"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"};
    } else {
        spawn.argv = {"wl-paste", "--type", "text/uri-list"};
    }
    spawn.stderr_mode = Stdio::Null;
    auto run = run_process(spawn, {}, kClipboardTimeout);
    if (!run) return failf("clipboard read failed: {}", run.error().message());
    // A reader that ran but failed or timed out means no file list here, not an error; that is
    // also why its standard error is discarded.
    if (run->timed_out || !run->status.success()) return std::vector<std::string>{};
    std::vector<std::string> files;
    for (auto& path : file_uri_paths(run->out)) {
        std::error_code ec;
        // The error_code form does not throw, so a path that is missing or cannot be examined is
        // skipped like a directory.
        if (std::filesystem::is_regular_file(path, ec)) files.push_back(std::move(path));
    }
    return files;
}

std::vector<std::string> file_uri_paths(std::string_view uri_list) {
    std::vector<std::string> out;
    for (auto line : split_lines(uri_list)) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.size() < 7 || !iequals_ascii(line.substr(0, 7), "file://")) continue;
        auto rest = line.substr(7);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        auto host = rest.substr(0, slash);
        if (!host.empty() && !iequals_ascii(host, "localhost")) continue;
        if (auto path = percent_decoded(rest.substr(slash))) out.push_back(std::move(*path));
    }
    return out;
}

namespace {

// Enough for a handful of files dropped at once before any is attached; an old one left unused
// goes first.
constexpr std::size_t kChosenPerWindow = 64;

std::mutex g_chosen_mutex;
// Guarded by g_chosen_mutex, oldest choice first under each window label. std::less<> lets find
// take a string_view without building a string.
std::map<std::string, std::deque<std::string>, std::less<>> g_chosen;

}  // namespace

void remember_chosen_path(std::string_view window, std::string_view path) {
    std::lock_guard lock(g_chosen_mutex);
    auto& paths = g_chosen[std::string(window)];
    // Duplicates are kept on purpose of counting: a path given twice can be taken twice. The 65th
    // entry pushes out the oldest.
    paths.emplace_back(path);
    if (paths.size() > kChosenPerWindow) paths.pop_front();
}

bool take_chosen_path(std::string_view window, std::string_view path) {
    std::lock_guard lock(g_chosen_mutex);
    auto it = g_chosen.find(window);
    if (it == g_chosen.end()) return false;
    // Paths must match character for character, and one entry is erased per call.
    auto found = std::find(it->second.begin(), it->second.end(), path);
    if (found == it->second.end()) return false;
    it->second.erase(found);
    return true;
}

Status take_chosen_paths(std::string_view window, const std::vector<std::string>& paths, std::string_view action) {
    std::lock_guard lock(g_chosen_mutex);
    auto it = g_chosen.find(window);
    // Works on a copy so that a failure leaves the window's choices as they were: with a and b
    // remembered, asking for a and c fails and a can still be taken. The lock is held throughout,
    // so no other thread takes a path between check and commit.
    std::deque<std::string> left = it == g_chosen.end() ? std::deque<std::string>{} : it->second;
    for (const auto& path : paths) {
        auto found = std::find(left.begin(), left.end(), path);
        if (found == left.end())
            return fail(fmt::format("{} a file through the file chooser: {} was not chosen in this window", action, path),
                        ErrorKind::Forbidden);
        // Erasing from the copy makes a path listed twice need two remembered choices.
        left.erase(found);
    }
    // A window without an entry gets here only when `paths` is empty, and then there is nothing to
    // store.
    if (it != g_chosen.end()) it->second = std::move(left);
    return {};
}

}  // namespace qv::shell

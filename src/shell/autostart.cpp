/*
 * Manages a desktop entry file whose presence is the on/off state of launching at sign-in. The
 * factory settles the paths without touching the disk; turning it on writes the whole entry,
 * turning it off deletes it, and the query looks for the file. No flag is kept in memory, so a
 * change made from outside shows at the next query.
 */
#include "shell/autostart.h"

#include <cstdlib>

#include "core/fs.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

// Exec values quote an argument holding a reserved character; inside quotes the characters
// " ` $ and backslash take a backslash: desktop launchers unquote these in Exec lines.
std::string autostart_quote(const std::string& arg) {
    // An empty argument needs quotes as well, or it would vanish from the command line.
    if (arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`=%") == std::string::npos && !arg.empty()) return arg;
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    // A literal % is written %% in Exec.
    std::string escaped;
    // Doubling runs over the quoted text: 50% becomes "50%%", quotes included.
    for (char c : out) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

}  // namespace

Result<Autostart> Autostart::install(std::vector<std::string> args) {
    fs::path config;
    // An unset, empty or relative value is passed over in favour of HOME, as the XDG rules ask.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && fs::path(xdg).is_absolute()) config = xdg;
    else if (const char* home = std::getenv("HOME"); home && fs::path(home).is_absolute())
        config = fs::path(home) / ".config";
    else return fail("No configuration folder: neither XDG_CONFIG_HOME nor HOME is an absolute path");
    auto program = current_executable();
    if (!program) return std::unexpected(program.error());
    return Autostart(config / "autostart" / (std::string(kAppIdentifier) + ".desktop"), *program, std::move(args));
}

Autostart::Autostart(fs::path entry, fs::path program, std::vector<std::string> args)
    : entry_(std::move(entry)), program_(std::move(program)), args_(std::move(args)) {}

std::string Autostart::entry_text() const {
    std::string exec = autostart_quote(program_.string());
    for (const auto& a : args_) exec += " " + autostart_quote(a);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvane Listener\n"
           "Exec=" + exec + "\n"
           "X-GNOME-Autostart-enabled=true\n";
}

Status Autostart::enable() const {
    // The autostart folder may not exist yet on a fresh account, so it is made before the write.
    if (auto made = create_private_dir(entry_.parent_path()); !made) return made;
    return write_file_atomic(entry_, entry_text(), 0644);
}

Status Autostart::disable() const {
    std::error_code ec;
    // Removing a file that isn't there sets no error, so turning it off twice succeeds.
    fs::remove(entry_, ec);
    if (ec) return failf("remove {}: {}", entry_.string(), ec.message());
    return {};
}

bool Autostart::is_enabled() const {
    std::error_code ec;
    // A failed lookup counts as off, since the error code is not passed on.
    return fs::is_regular_file(entry_, ec);
}

}  // namespace qv::shell

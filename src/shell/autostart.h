// Launch at sign-in: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/com.quorvane.listener.desktop
// (else ~/.config/autostart/...), that starts this executable with the one argument
// --background, so a start at sign-in opens no window. The start-up only prepares the facility;
// the integration commands turn it on and off.
// Thread rule: one caller at a time (the commands run one toggle at a time).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace qv::shell {

class Autostart {
public:
    // Fails when neither XDG_CONFIG_HOME nor HOME gives an absolute folder, or the
    // executable's own path cannot be read.
    static Result<Autostart> install(std::vector<std::string> args);

    Autostart(std::filesystem::path entry, std::filesystem::path program, std::vector<std::string> args);

    Status enable() const;
    Status disable() const;
    bool is_enabled() const;

    const std::filesystem::path& entry_path() const { return entry_; }
    // The entry's text: a desktop entry whose Exec runs the program with the arguments.
    std::string entry_text() const;

private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
    std::vector<std::string> args_;
};

}  // namespace qv::shell

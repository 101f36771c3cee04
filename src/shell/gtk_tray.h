// Inside the window module: the tray's indicators (libayatana-appindicator3). Each function runs
// on the GTK main thread; the module's table (gtk_module.h) hands them to the shell.
#pragma once

#include <string>

#include "shell/tray_menu.h"

namespace qv::shell::gtk::indicator {

void create(const TrayItemSpec& item);
void set_menu(const std::string& id, const TrayMenu& menu);
void set_tooltip(const std::string& id, const std::string& text);
void set_title(const std::string& id, const std::string& text);

}  // namespace qv::shell::gtk::indicator

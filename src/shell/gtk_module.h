// The window module's entry point. WebKitGTK and the libraries it pulls in take longer to
// load than the rest of the program's start-up, so they live in a module of their own that
// the shell loads only when it starts with windows; headless starts and starts without a
// display never pay for them. Module and program come from one build, so C++ types cross
// the boundary.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "shell/app_config.h"
#include "shell/tray_menu.h"

namespace qv::shell::gtk {

// Files dragged over a window: hovering, gone again, or dropped with their text/uri-list.
enum class FileDrag { Over, Leave, Drop };
using FileDragHook = std::function<void(FileDrag, std::string uri_list)>;

struct ModuleApi {
    bool (*init)();
    void (*open)(const WindowSpec& spec, const std::string& address, std::function<void()> on_closed,
                 std::function<bool()> on_close_request, FileDragHook on_file_drag);
    void (*close)(const std::string& label);
    void (*set_visible)(const std::string& label, bool visible);
    void (*focus)(const std::string& label);
    std::optional<std::pair<int, int>> (*size)(const std::string& label);
    std::optional<std::tuple<int, int, int, int, double>> (*primary_monitor)();
    void (*invoke)(std::function<void()> fn);
    void (*run)();
    void (*quit)();
    bool (*has)(const std::string& label);
    bool (*navigate)(const std::string& label, const std::string& address);
    void (*evaluate)(const std::string& label, const std::string& script, std::function<void(bool, std::string)> done);
    bool (*visible)(const std::string& label);
    std::optional<std::pair<int, int>> (*position)(const std::string& label);
    void (*start_drag)(const std::string& label);
    void (*tray_create)(const TrayItemSpec& item);
    void (*tray_set_menu)(const std::string& id, const TrayMenu& menu);
    void (*tray_set_tooltip)(const std::string& id, const std::string& text);
    void (*tray_set_title)(const std::string& id, const std::string& text);
};

// The symbol the module exports.
inline constexpr const char* kModuleEntry = "qv_gtk_module_api";
// The module's file name, beside the program.
inline constexpr const char* kModuleFile = "libquorvane-listener-gtk.so";

}  // namespace qv::shell::gtk

extern "C" const qv::shell::gtk::ModuleApi* qv_gtk_module_api();

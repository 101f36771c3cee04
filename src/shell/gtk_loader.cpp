// The shell's side of the window module: loads it on first use and forwards every call.
#include <dlfcn.h>

#include <filesystem>

#include "core/fs.h"
#include "core/log.h"
#include "shell/gtk_module.h"
#include "shell/gtk_windows.h"

namespace qv::shell::gtk {
namespace {

const ModuleApi* gtk_api = nullptr;   // set once by init(), on the main thread

// Beside the program; in a development build, where the tests run from other folders, the
// build's own copy.
std::filesystem::path gtk_module_path() {
    // With an error code, exists() returns false instead of throwing, so an unreadable folder also
    // leads to the build's copy.
    std::error_code ec;
    if (auto exe = current_executable()) {
        auto beside = exe->parent_path() / kModuleFile;
        if (std::filesystem::exists(beside, ec)) return beside;
    }
    return QV_GTK_MODULE_BUILD_PATH;
}

const ModuleApi* gtk_load() {
    const auto path = gtk_module_path();
    // RTLD_NOW makes an unresolved function fail here, where the reason is logged, and not at its
    // first call. RTLD_LOCAL keeps the module's symbols out of later libraries' lookups.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        log("[shell] Window support could not be loaded: {}", dlerror());
        return nullptr;
    }
    // The compiler cannot check this cast: it has to match the declaration of qv_gtk_module_api in
    // gtk_module.h.
    auto entry = reinterpret_cast<const ModuleApi* (*)()>(dlsym(handle, kModuleEntry));
    if (entry == nullptr) {
        log("[shell] Window support could not be loaded: {} has no {}", path.string(), kModuleEntry);
        return nullptr;
    }
    // Never closed: GTK keeps running threads and callbacks inside it until the process ends.
    return entry();
}

}  // namespace

// A failed load leaves gtk_api null, so the next call tries again. False can also mean that the
// module loaded but GTK could not start, for example without a display.
bool init() {
    if (gtk_api == nullptr) gtk_api = gtk_load();
    return gtk_api != nullptr && gtk_api->init();
}

// This and the calls below use gtk_api unchecked, so init() must have returned true first. A label
// already in use has its old window destroyed, and that window's on_closed run, before the new one
// is made.
void open(const WindowSpec& spec, const std::string& address, std::function<void()> on_closed,
          std::function<bool()> on_close_request, FileDragHook on_file_drag) {
    gtk_api->open(spec, address, std::move(on_closed), std::move(on_close_request), std::move(on_file_drag));
}
void close(const std::string& label) { gtk_api->close(label); }
void set_visible(const std::string& label, bool visible) { gtk_api->set_visible(label, visible); }
void focus(const std::string& label) { gtk_api->focus(label); }
std::optional<std::pair<int, int>> size(const std::string& label) { return gtk_api->size(label); }
std::optional<std::pair<int, int>> position(const std::string& label) { return gtk_api->position(label); }
bool visible(const std::string& label) { return gtk_api->visible(label); }
std::optional<std::tuple<int, int, int, int, double>> primary_monitor() { return gtk_api->primary_monitor(); }
void start_drag(const std::string& label) { gtk_api->start_drag(label); }
void tray_create(const TrayItemSpec& item) { gtk_api->tray_create(item); }
void tray_set_menu(const std::string& id, const TrayMenu& menu) { gtk_api->tray_set_menu(id, menu); }
void tray_set_tooltip(const std::string& id, const std::string& text) { gtk_api->tray_set_tooltip(id, text); }
void tray_set_title(const std::string& id, const std::string& text) { gtk_api->tray_set_title(id, text); }
// On the thread that owns the main context, fn runs before this returns; while the main loop runs,
// calls from other threads are queued to it.
void invoke(std::function<void()> fn) { gtk_api->invoke(std::move(fn)); }
void run() { gtk_api->run(); }
void quit() { gtk_api->quit(); }
bool has(const std::string& label) { return gtk_api->has(label); }
// True means that the load was started, not that it succeeded.
bool navigate(const std::string& label, const std::string& address) { return gtk_api->navigate(label, address); }
// After navigate(), the script waits until the load commits or fails. An unknown label calls done
// at once with false and a message.
void evaluate(const std::string& label, const std::string& script, std::function<void(bool, std::string)> done) {
    gtk_api->evaluate(label, script, std::move(done));
}

}  // namespace qv::shell::gtk

#include "shell/gtk_module.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <tuple>

namespace qv::shell::gtk {
namespace {

struct GtkEntry {
    GtkWidget* window = nullptr;
    std::function<void()> on_closed;
};

// Touched only on the main thread.
std::map<std::string, GtkEntry>& gtk_entries() {
    static std::map<std::string, GtkEntry> entries;
    return entries;
}

void gtk_on_destroy(GtkWidget* widget, gpointer data) {
    auto* label = static_cast<std::string*>(data);
    auto& entries = gtk_entries();
    auto it = entries.find(*label);
    if (it != entries.end() && it->second.window == widget) {
        auto done = std::move(it->second.on_closed);
        entries.erase(it);
        if (done) done();
    }
    delete label;
}

gboolean gtk_invoke_trampoline(gpointer data) {
    auto* fn = static_cast<std::function<void()>*>(data);
    (*fn)();
    delete fn;
    return G_SOURCE_REMOVE;
}

void close(const std::string& label);

bool init() { return gtk_init_check(nullptr, nullptr); }

void open(const WindowSpec& spec, const std::string& address, std::function<void()> on_closed) {
    close(spec.label);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);

    GtkWidget* view = webkit_web_view_new();
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    // Off: no inspector, neither from the context menu nor from its shortcut.
    webkit_settings_set_enable_developer_extras(settings, spec.inspector ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());

    gtk_entries()[spec.label] = GtkEntry{window, std::move(on_closed)};
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_on_destroy), new std::string(spec.label));
    if (spec.visible) gtk_widget_show_all(window);
}

void close(const std::string& label) {
    auto it = gtk_entries().find(label);
    if (it != gtk_entries().end()) gtk_widget_destroy(it->second.window);
}

void set_visible(const std::string& label, bool visible) {
    auto it = gtk_entries().find(label);
    if (it == gtk_entries().end()) return;
    if (visible) gtk_widget_show_all(it->second.window);
    else gtk_widget_hide(it->second.window);
}

void focus(const std::string& label) {
    auto it = gtk_entries().find(label);
    if (it != gtk_entries().end()) gtk_window_present(GTK_WINDOW(it->second.window));
}

std::optional<std::pair<int, int>> size(const std::string& label) {
    auto it = gtk_entries().find(label);
    if (it == gtk_entries().end()) return std::nullopt;
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(it->second.window), &w, &h);
    return std::make_pair(w, h);
}

std::optional<std::tuple<int, int, int, int, double>> primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    return std::make_tuple(r.x, r.y, r.width, r.height, static_cast<double>(gdk_monitor_get_scale_factor(monitor)));
}

void invoke(std::function<void()> fn) {
    g_main_context_invoke(nullptr, gtk_invoke_trampoline, new std::function<void()>(std::move(fn)));
}

void run() { gtk_main(); }

void quit() {
    invoke([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

}  // namespace
}  // namespace qv::shell::gtk

extern "C" __attribute__((visibility("default"))) const qv::shell::gtk::ModuleApi* qv_gtk_module_api() {
    namespace g = qv::shell::gtk;
    static const g::ModuleApi api{g::init,  g::open,            g::close,  g::set_visible, g::focus,
                                  g::size,  g::primary_monitor, g::invoke, g::run,         g::quit};
    return &api;
}

// The tray's indicators: one AppIndicator per item id, its GTK menu rebuilt from the entries at
// every change (libayatana-appindicator3 exports it over D-Bus as a dbusmenu). The indicator
// shows the app's icon, written once per item into the user's runtime folder, because a
// StatusNotifierItem names its icon by file for the panel to read.
#include "shell/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>
#include <memory>

namespace qv::shell::gtk::indicator {
namespace {

constexpr const char* kTrayIconName = "quorvane-listener-tray";
constexpr const char* kTrayIconSvg =
#include "shell/tray_icon_svg.inc"
    ;

// How long an indicator may take to reach a panel that is on the bus before it is made again,
// and how often; see tray_check_registered.
constexpr guint kTrayRegisterSeconds = 3;
constexpr int kTrayMaxRemakes = 3;

struct TrayIndicator {
    AppIndicator* indicator = nullptr;
    TrayItemSpec spec;          // what it shows now; a remade indicator starts from it
    unsigned generation = 0;    // which indicator a pending check is for
    bool connected = false;     // registered with a panel
    int remakes = 0;
};

// Touched only on the main thread.
std::map<std::string, TrayIndicator>& tray_indicators() {
    static std::map<std::string, TrayIndicator> items;
    return items;
}

struct TrayClick {
    std::string item;
    std::string entry;
};

void tray_free_click(gpointer data, GClosure*) { delete static_cast<TrayClick*>(data); }

void tray_on_activate(GtkMenuItem*, gpointer data) {
    const auto* click = static_cast<TrayClick*>(data);
    auto it = tray_indicators().find(click->item);
    if (it == tray_indicators().end() || !it->second.spec.on_menu) return;
    // A copy: the handler may replace this very menu (and with it `click`) or the item.
    auto on_menu = it->second.spec.on_menu;
    const std::string entry = click->entry;
    on_menu(entry);
}

GtkMenu* tray_build_menu(const std::string& item, const TrayMenu& menu) {
    GtkWidget* out = gtk_menu_new();
    for (const auto& entry : menu) {
        GtkWidget* widget = nullptr;
        if (entry.is_separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            widget = gtk_menu_item_new_with_label(entry.label.c_str());
            gtk_widget_set_sensitive(widget, entry.enabled ? TRUE : FALSE);
            g_signal_connect_data(widget, "activate", G_CALLBACK(tray_on_activate), new TrayClick{item, entry.id},
                                  tray_free_click, GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(out), widget);
    }
    gtk_widget_show_all(out);
    return GTK_MENU(out);
}

// The folder the panel reads the icon from; empty when the icon could not be written (the
// item then shows its title alone).
std::string tray_icon_folder() {
    gchar* folder = g_build_filename(g_get_user_runtime_dir(), "quorvane-listener", nullptr);
    gchar* file = g_strconcat(folder, "/", kTrayIconName, ".svg", nullptr);
    std::string out;
    if (g_mkdir_with_parents(folder, 0700) == 0 && g_file_set_contents(file, kTrayIconSvg, -1, nullptr)) out = folder;
    g_free(file);
    g_free(folder);
    return out;
}

bool tray_on_search_path(const std::string& folder) {
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &count);
    bool found = false;
    for (gint i = 0; i < count && !found; ++i) found = folder == path[i];
    g_strfreev(path);
    return found;
}

// The process's session bus, opened once; null without one (the indicator then shows a status
// icon instead).
GDBusConnection* tray_session_bus() {
    static GDBusConnection* bus = [] {
        GError* error = nullptr;
        GDBusConnection* out = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (error != nullptr) g_error_free(error);
        return out;
    }();
    return bus;
}

bool tray_panel_present() {
    GDBusConnection* bus = tray_session_bus();
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr);
    if (reply == nullptr) return false;
    gboolean present = FALSE;
    g_variant_get(reply, "(b)", &present);
    g_variant_unref(reply);
    return present != FALSE;
}

TrayIndicator* tray_find(const std::string& id) {
    auto it = tray_indicators().find(id);
    return it == tray_indicators().end() ? nullptr : &it->second;
}

void tray_on_connection_changed(AppIndicator* indicator, gboolean connected, gpointer) {
    for (auto& [id, item] : tray_indicators())
        if (item.indicator == indicator) item.connected = connected != FALSE;
}

void tray_make(const std::string& id, TrayIndicator& item);

struct TrayCheck {
    std::string id;
    unsigned generation;
};

// The indicator watches for the panel's name and gets its own handle on the session bus, both
// asynchronously, and makes its proxy to the panel when the name shows up. Should the name show
// up first, it makes no proxy and never reaches a panel that was there all along; made again, it
// does. On two loaded cores that was one start in three, one in forty with the bus opened first.
gboolean tray_check_registered(gpointer data) {
    const std::unique_ptr<TrayCheck> check(static_cast<TrayCheck*>(data));
    auto* item = tray_find(check->id);
    if (item == nullptr || item->generation != check->generation || item->connected ||
        item->remakes >= kTrayMaxRemakes || !tray_panel_present())
        return G_SOURCE_REMOVE;
    ++item->remakes;
    tray_make(check->id, *item);
    return G_SOURCE_REMOVE;
}

void tray_make(const std::string& id, TrayIndicator& item) {
    if (item.indicator != nullptr) {
        // Something inside the library keeps a reference to the old one, whose item and menu
        // objects on the bus would then block the new one's: disposed, it takes them down.
        g_object_run_dispose(G_OBJECT(item.indicator));
        g_object_unref(item.indicator);
    }
    const std::string icons = tray_icon_folder();
    // Without a panel on the bus the indicator falls back to a status icon and looks for its
    // folder on the icon theme's search path; when the folder is missing there, its search reads
    // past the end of the path list before it adds the folder itself. Added here first, the
    // search finds it.
    if (!icons.empty() && !tray_on_search_path(icons))
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    (void)tray_session_bus();   // opened before the indicator asks for it, which narrows the race above
    AppIndicator* indicator = icons.empty()
        ? app_indicator_new(id.c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
        : app_indicator_new_with_path(id.c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      icons.c_str());
    item.indicator = indicator;
    item.connected = false;
    ++item.generation;
    g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(tray_on_connection_changed),
                     nullptr);
    app_indicator_set_label(indicator, item.spec.title.c_str(), item.spec.title.c_str());
    app_indicator_set_title(indicator, item.spec.tooltip.c_str());
    app_indicator_set_menu(indicator, tray_build_menu(id, item.spec.menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    g_timeout_add_seconds(kTrayRegisterSeconds, tray_check_registered, new TrayCheck{id, item.generation});
}

}  // namespace

void create(const TrayItemSpec& item) {
    auto& slot = tray_indicators()[item.id];
    slot.spec = item;
    slot.remakes = 0;
    tray_make(item.id, slot);
}

void set_menu(const std::string& id, const TrayMenu& menu) {
    if (auto* item = tray_find(id)) {
        item->spec.menu = menu;
        app_indicator_set_menu(item->indicator, tray_build_menu(id, menu));
    }
}

void set_tooltip(const std::string& id, const std::string& text) {
    if (auto* item = tray_find(id)) {
        item->spec.tooltip = text;
        app_indicator_set_title(item->indicator, text.c_str());
    }
}

void set_title(const std::string& id, const std::string& text) {
    if (auto* item = tray_find(id)) {
        item->spec.title = text;
        app_indicator_set_label(item->indicator, text.c_str(), text.c_str());
    }
}

}  // namespace qv::shell::gtk::indicator

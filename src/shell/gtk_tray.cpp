// The tray's indicators: one AppIndicator per item id, its GTK menu rebuilt from the entries at
// every change (libayatana-appindicator3 exports it over D-Bus as a dbusmenu). The indicator
// shows the app's icon, written once per item into the user's runtime folder, because a
// StatusNotifierItem names its icon by file for the panel to read.
#include "shell/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <map>

namespace qv::shell::gtk::indicator {
namespace {

constexpr const char* kTrayIconName = "quorvane-listener-tray";
constexpr const char* kTrayIconSvg =
#include "shell/tray_icon_svg.inc"
    ;

struct TrayIndicator {
    AppIndicator* indicator = nullptr;
    std::function<void(const std::string&)> on_menu;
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
    if (it == tray_indicators().end() || !it->second.on_menu) return;
    // A copy: the handler may replace this very menu (and with it `click`) or the item.
    auto on_menu = it->second.on_menu;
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

TrayIndicator* tray_find(const std::string& id) {
    auto it = tray_indicators().find(id);
    return it == tray_indicators().end() ? nullptr : &it->second;
}

}  // namespace

void create(const TrayItemSpec& item) {
    if (auto* old = tray_find(item.id)) {
        g_object_unref(old->indicator);
        tray_indicators().erase(item.id);
    }
    const std::string icons = tray_icon_folder();
    // Without a panel on the bus the indicator falls back to a status icon and looks for its
    // folder on the icon theme's search path; when the folder is missing there, its search reads
    // past the end of the path list before it adds the folder itself. Added here first, the
    // search finds it.
    if (!icons.empty() && !tray_on_search_path(icons))
        gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icons.c_str());
    AppIndicator* indicator = icons.empty()
        ? app_indicator_new(item.id.c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
        : app_indicator_new_with_path(item.id.c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                      icons.c_str());
    tray_indicators()[item.id] = TrayIndicator{.indicator = indicator, .on_menu = item.on_menu};
    app_indicator_set_label(indicator, item.title.c_str(), item.title.c_str());
    app_indicator_set_title(indicator, item.tooltip.c_str());
    app_indicator_set_menu(indicator, tray_build_menu(item.id, item.menu));
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

void set_menu(const std::string& id, const TrayMenu& menu) {
    if (auto* item = tray_find(id)) app_indicator_set_menu(item->indicator, tray_build_menu(id, menu));
}

void set_tooltip(const std::string& id, const std::string& text) {
    if (auto* item = tray_find(id)) app_indicator_set_title(item->indicator, text.c_str());
}

void set_title(const std::string& id, const std::string& text) {
    if (auto* item = tray_find(id)) app_indicator_set_label(item->indicator, text.c_str(), text.c_str());
}

}  // namespace qv::shell::gtk::indicator

// A file manager's drag source for the drop tests: a small window at <x>,<y> whose contents
// drag a text/uri-list of the given URIs. It prints "ready" once mapped and exits when the drag
// ends, or after 30 s.
//   x_file_drag_source <x> <y> <uri>...
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_uri_list;

void drag_source_get(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer) {
    gtk_selection_data_set(selection, gdk_atom_intern_static_string("text/uri-list"), 8,
                           reinterpret_cast<const guchar*>(g_uri_list.data()), static_cast<gint>(g_uri_list.size()));
}

void drag_source_end(GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); }

gboolean drag_source_mapped(GtkWidget*, GdkEvent*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
    return FALSE;
}

gboolean drag_source_timeout(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s <x> <y> <uri>...\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) return 2;
    for (int i = 3; i < argc; ++i) g_uri_list += std::string(argv[i]) + "\r\n";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(window, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(window, "drag-data-get", G_CALLBACK(drag_source_get), nullptr);
    g_signal_connect(window, "drag-end", G_CALLBACK(drag_source_end), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(drag_source_mapped), nullptr);
    g_timeout_add_seconds(30, drag_source_timeout, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

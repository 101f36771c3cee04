#include "shell/gtk_module.h"
#include "shell/gtk_tray.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

namespace qv::shell::gtk {
namespace {

using ScriptDone = std::function<void(bool, std::string)>;

struct GtkScript {
    std::string text;
    ScriptDone done;
};

struct GtkEntry {
    GtkWidget* window = nullptr;
    GtkWidget* view = nullptr;
    std::function<void()> on_closed;
    std::function<bool()> on_close_request;
    FileDragHook on_file_drag;
    // Files hover over the view; a drop waits for their list.
    bool files_over = false;
    bool drop_pending = false;
    // A script asked for right after a navigation waits for that load to commit: run now, it
    // would run in the page being replaced and die with it.
    bool load_pending = false;
    std::vector<GtkScript> queued;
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

// The window manager's close button: the window stays when its owner takes the request over.
gboolean gtk_on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto it = gtk_entries().find(*static_cast<std::string*>(data));
    if (it == gtk_entries().end() || it->second.window != widget || !it->second.on_close_request) return FALSE;
    return it->second.on_close_request() ? TRUE : FALSE;
}

void gtk_script_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ScriptDone> done(static_cast<ScriptDone*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        std::string message = error ? error->message : "script failed";
        if (error) g_error_free(error);
        if (*done) (*done)(false, std::move(message));
        return;
    }
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    g_object_unref(value);
    if (*done) (*done)(true, std::move(out));
}

void gtk_run_script(GtkWidget* view, GtkScript script) {
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.text.c_str(), -1, nullptr, nullptr, nullptr,
                                        gtk_script_finished, new ScriptDone(std::move(script.done)));
}

void gtk_flush_scripts(const std::string& label) {
    auto it = gtk_entries().find(label);
    if (it == gtk_entries().end() || !it->second.load_pending) return;
    it->second.load_pending = false;
    auto queued = std::move(it->second.queued);
    it->second.queued.clear();
    for (auto& script : queued) gtk_run_script(it->second.view, std::move(script));
}

void gtk_on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_COMMITTED) gtk_flush_scripts(*static_cast<std::string*>(data));
}

// A load that fails before committing leaves the old page in place: the scripts run there.
gboolean gtk_on_load_failed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError*, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED) gtk_flush_scripts(*static_cast<std::string*>(data));
    return FALSE;
}

void gtk_free_label(gpointer data, GClosure*) { delete static_cast<std::string*>(data); }

// A view destroyed before the process ends leaves four blocks of WebKit's own, made while it
// built the view, that nothing points to any more (a bare GTK program shows the same). WebKit has
// no symbols to name them by: the leak checker's suppression names this frame, under which only
// WebKit runs, so it stays a frame of its own (neither inlined nor left by a tail call).
[[gnu::noinline, gnu::optimize("no-optimize-sibling-calls")]] GtkWidget* gtk_new_web_view() {
    return webkit_web_view_new();
}

// ---- files dragged over a window ----
//
// A drag that offers text/uri-list is taken from WebKit (which would open a dropped file in
// place of the page): our handlers answer first and stop the signal, and the window's owner
// hears Over once, Leave when the files go (GTK also sends it right before a drop), and Drop
// with the list. Other drags (text within the page) stay WebKit's.

GdkAtom gtk_uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool gtk_offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        if (GDK_POINTER_TO_ATOM(t->data) == gtk_uri_list_atom()) return true;
    }
    return false;
}

GtkEntry* gtk_file_drag_entry(gpointer data) {
    auto it = gtk_entries().find(*static_cast<std::string*>(data));
    return it == gtk_entries().end() || !it->second.on_file_drag ? nullptr : &it->second;
}

gboolean gtk_on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    GtkEntry* entry = gtk_file_drag_entry(data);
    if (entry == nullptr || !gtk_offers_files(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    if (!entry->files_over) {
        entry->files_over = true;
        entry->on_file_drag(FileDrag::Over, {});
    }
    return TRUE;
}

void gtk_on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    GtkEntry* entry = gtk_file_drag_entry(data);
    if (entry == nullptr || !entry->files_over) return;
    entry->files_over = false;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    entry->on_file_drag(FileDrag::Leave, {});
}

gboolean gtk_on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    GtkEntry* entry = gtk_file_drag_entry(data);
    if (entry == nullptr || !gtk_offers_files(context)) return FALSE;
    entry->drop_pending = true;
    gtk_drag_get_data(widget, context, gtk_uri_list_atom(), time);
    return TRUE;
}

void gtk_on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                               guint, guint time, gpointer data) {
    GtkEntry* entry = gtk_file_drag_entry(data);
    if (entry == nullptr || !entry->drop_pending) return;
    entry->drop_pending = false;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    std::string uri_list = bytes != nullptr && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
    gtk_drag_finish(context, uri_list.empty() ? FALSE : TRUE, FALSE, time);
    // The owner may close this window from its hook: nothing of the entry is touched after it.
    auto hook = entry->on_file_drag;
    hook(FileDrag::Drop, std::move(uri_list));
}

// A call handed to the main loop. GLib queues it under its own futex lock, which the thread
// sanitizer cannot see; the flag's release and acquire make the hand-over visible to it.
struct MainLoopCall {
    std::function<void()> fn;
    std::atomic<bool> published{false};
};

gboolean gtk_invoke_trampoline(gpointer data) {
    std::unique_ptr<MainLoopCall> call(static_cast<MainLoopCall*>(data));
    if (call->published.load(std::memory_order_acquire)) call->fn();
    return G_SOURCE_REMOVE;
}

void close(const std::string& label);

bool init() { return gtk_init_check(nullptr, nullptr); }

void open(const WindowSpec& spec, const std::string& address, std::function<void()> on_closed,
          std::function<bool()> on_close_request, FileDragHook on_file_drag) {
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
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations ? TRUE : FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top ? TRUE : FALSE);
    if (spec.x && spec.y) gtk_window_move(GTK_WINDOW(window), *spec.x, *spec.y);
    if (spec.transparent) {
        // An alpha channel needs a compositing screen; without one the window stays opaque.
        GdkScreen* screen = gtk_widget_get_screen(window);
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba != nullptr && gdk_screen_is_composited(screen))
            gtk_widget_set_visual(window, rgba);
        gtk_widget_set_app_paintable(window, TRUE);
    }

    GtkWidget* view = gtk_new_web_view();
    if (spec.transparent) {
        const GdkRGBA clear{0.0, 0.0, 0.0, 0.0};
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
    // Off: no inspector, neither from the context menu nor from its shortcut.
    webkit_settings_set_enable_developer_extras(settings, spec.inspector ? TRUE : FALSE);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());

    gtk_entries()[spec.label] = GtkEntry{.window = window,
                                         .view = view,
                                         .on_closed = std::move(on_closed),
                                         .on_close_request = std::move(on_close_request),
                                         .on_file_drag = std::move(on_file_drag)};
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_on_destroy), new std::string(spec.label));
    g_signal_connect_data(window, "delete-event", G_CALLBACK(gtk_on_delete), new std::string(spec.label),
                          gtk_free_label, GConnectFlags(0));
    g_signal_connect_data(view, "load-changed", G_CALLBACK(gtk_on_load_changed), new std::string(spec.label),
                          gtk_free_label, GConnectFlags(0));
    g_signal_connect_data(view, "load-failed", G_CALLBACK(gtk_on_load_failed), new std::string(spec.label),
                          gtk_free_label, GConnectFlags(0));
    const std::pair<const char*, GCallback> drag_signals[] = {
        {"drag-motion", G_CALLBACK(gtk_on_drag_motion)},
        {"drag-leave", G_CALLBACK(gtk_on_drag_leave)},
        {"drag-drop", G_CALLBACK(gtk_on_drag_drop)},
        {"drag-data-received", G_CALLBACK(gtk_on_drag_data_received)},
    };
    for (const auto& [signal, handler] : drag_signals)
        g_signal_connect_data(view, signal, handler, new std::string(spec.label), gtk_free_label, GConnectFlags(0));
    if (spec.visible) gtk_widget_show_all(window);
}

void close(const std::string& label) {
    auto it = gtk_entries().find(label);
    if (it != gtk_entries().end()) gtk_widget_destroy(it->second.window);
}

bool has(const std::string& label) { return gtk_entries().contains(label); }

bool navigate(const std::string& label, const std::string& address) {
    auto it = gtk_entries().find(label);
    if (it == gtk_entries().end()) return false;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(it->second.view), address.c_str());
    it->second.load_pending = true;
    return true;
}

void evaluate(const std::string& label, const std::string& script, ScriptDone done) {
    auto it = gtk_entries().find(label);
    if (it == gtk_entries().end()) {
        if (done) done(false, "no window " + label);
        return;
    }
    GtkScript job{script, std::move(done)};
    if (it->second.load_pending) it->second.queued.push_back(std::move(job));
    else gtk_run_script(it->second.view, std::move(job));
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

std::optional<std::pair<int, int>> position(const std::string& label) {
    auto it = gtk_entries().find(label);
    if (it == gtk_entries().end()) return std::nullopt;
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(it->second.window), &x, &y);
    return std::make_pair(x, y);
}

bool visible(const std::string& label) {
    auto it = gtk_entries().find(label);
    return it != gtk_entries().end() && gtk_widget_get_visible(it->second.window);
}

// The page asks once its drag region has seen the press, so the button is already down: the drag
// starts where the pointer is now. Without a window manager GDK moves the window itself.
void start_drag(const std::string& label) {
    auto it = gtk_entries().find(label);
    if (it == gtk_entries().end()) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(it->second.window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(it->second.window), GDK_BUTTON_PRIMARY, x, y, gtk_get_current_event_time());
}

// Geometry in physical pixels: GDK reports logical ones.
std::optional<std::tuple<int, int, int, int, double>> primary_monitor() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    return std::make_tuple(r.x * scale, r.y * scale, r.width * scale, r.height * scale, static_cast<double>(scale));
}

void invoke(std::function<void()> fn) {
    auto* call = new MainLoopCall{.fn = std::move(fn)};
    call->published.store(true, std::memory_order_release);
    g_main_context_invoke(nullptr, gtk_invoke_trampoline, call);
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
    static const g::ModuleApi api{g::init,   g::open,            g::close,  g::set_visible, g::focus,
                                  g::size,   g::primary_monitor, g::invoke, g::run,         g::quit,
                                  g::has,    g::navigate,        g::evaluate, g::visible,   g::position,
                                  g::start_drag,
                                  g::indicator::create, g::indicator::set_menu, g::indicator::set_tooltip,
                                  g::indicator::set_title};
    return &api;
}

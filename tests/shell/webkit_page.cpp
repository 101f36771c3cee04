// A page in the program's window engine (WebKitGTK, as the program's own windows have it) driven
// from a test or a bench: one window on the display, commands on standard input, one answer
// line each on standard output. The page tests and page benches use it where Chromium stands
// in for the window elsewhere.
//
//   {"op":"open","url":"http://127.0.0.1:5/#token=...","width":900,"height":700}  -> {"ok":true}
//   {"op":"size","width":700,"height":700}                                          -> {"ok":true}
//   {"op":"run","body":"return await window.pageBenches.notes()"}                   -> {"ok":true,"value":...}
//   {"op":"shot","path":"/tmp/page.png"}                                            -> {"ok":true}
//   {"op":"quit"}
//
// "run" is the body of an async function in the page; its awaited value comes back as JSON
// (undefined as null), a throw as {"ok":false,"error":"<message>"}.
#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Window and view are set once in main, before the loop runs, and the callbacks then use them on
// that same thread, so no locking is needed.
GtkWidget* webkit_page_window = nullptr;
WebKitWebView* webkit_page_view = nullptr;
// True from an "open" until its load finishes or fails. Whichever handler clears it gives the
// answer, so one "open" gets one line.
bool webkit_page_loading = false;

// The flush is needed because stdout is normally block-buffered on a pipe: the driver would wait
// for a line still held here. dump() without an indent escapes line breaks inside strings, so a
// reply stays on one line.
void webkit_page_answer(const json& reply) {
    std::fputs((reply.dump() + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void webkit_page_fail(const std::string& error) { webkit_page_answer({{"ok", false}, {"error", error}}); }

// WebKit reports several stages per load, and only the last one counts. It also reports "finished"
// after a failure and for navigations the page starts itself; the flag keeps those from producing
// an extra line.
void webkit_page_on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED || !webkit_page_loading) return;
    webkit_page_loading = false;
    webkit_page_answer({{"ok", true}});
}

gboolean webkit_page_on_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    if (!webkit_page_loading) return FALSE;
    webkit_page_loading = false;
    webkit_page_fail(std::string("could not load ") + uri + ": " + error->message);
    // TRUE marks the failure as handled, so WebKit does not load its own error page over the view.
    return TRUE;
}

void webkit_page_on_run(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    // A script that throws yields no value but a GError, whose message becomes the answer. Both
    // the error and a returned value belong to this function and are released here.
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        webkit_page_fail(error ? error->message : "the script failed");
        if (error) g_error_free(error);
        return;
    }
    // Starts as null and stays so for undefined, and for values that have no JSON form, where the
    // conversion returns no text.
    json out = nullptr;
    if (!jsc_value_is_undefined(value)) {
        gchar* text = jsc_value_to_json(value, 0);
        if (text) out = json::parse(text, nullptr, false);
        g_free(text);
    }
    g_object_unref(value);
    webkit_page_answer({{"ok", true}, {"value", out}});
}

void webkit_page_on_shot(GObject* view, GAsyncResult* result, gpointer data) {
    // The path was allocated by the "shot" command and is owned by this callback, which must
    // delete it on every way out; hence the branches do not return early.
    std::string* path = static_cast<std::string*>(data);
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!surface) {
        webkit_page_fail(error ? error->message : "no snapshot");
        if (error) g_error_free(error);
    } else if (cairo_surface_write_to_png(surface, path->c_str()) != CAIRO_STATUS_SUCCESS) {
        webkit_page_fail("could not write " + *path);
    } else {
        webkit_page_answer({{"ok", true}});
    }
    if (surface) cairo_surface_destroy(surface);
    delete path;
}

// Parsing does not throw on bad input: a line that is not a JSON object leaves op empty and ends
// in the "unknown command" answer. "open", "run" and "shot" are answered later from their
// callbacks, while "quit" gets no answer.
void webkit_page_command(const std::string& line) {
    const json c = json::parse(line, nullptr, false);
    const std::string op = c.is_object() ? c.value("op", "") : "";
    if (op == "open") {
        gtk_window_resize(GTK_WINDOW(webkit_page_window), c.value("width", 900), c.value("height", 700));
        gtk_widget_show_all(webkit_page_window);
        // Set before the load starts, since the handlers ignore events while it is false.
        webkit_page_loading = true;
        webkit_web_view_load_uri(webkit_page_view, c.value("url", "about:blank").c_str());
    } else if (op == "size") {
        gtk_window_resize(GTK_WINDOW(webkit_page_window), c.value("width", 900), c.value("height", 700));
        // Sent once the resize has been requested; it does not say that the page has already been
        // laid out at the new size.
        webkit_page_answer({{"ok", true}});
    } else if (op == "run") {
        const std::string body = c.value("body", "");
        // A length of -1 means that the body ends at its null byte.
        webkit_web_view_call_async_javascript_function(webkit_page_view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                       nullptr, webkit_page_on_run, nullptr);
    } else if (op == "shot") {
        // The snapshot finishes after this function has returned, so the path needs a heap copy
        // that outlives the command. Only the visible part of the page is taken.
        webkit_web_view_get_snapshot(webkit_page_view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                     nullptr, webkit_page_on_shot, new std::string(c.value("path", "page.png")));
    } else if (op == "quit") {
        gtk_main_quit();
    } else {
        webkit_page_fail("unknown command: " + line);
    }
}

gboolean webkit_page_on_input(GIOChannel* channel, GIOCondition condition, gpointer) {
    // When the driver closes its end or dies, the loop ends, so no window is left behind.
    // Returning FALSE removes the watch.
    if (condition & (G_IO_HUP | G_IO_ERR)) {
        gtk_main_quit();
        return FALSE;
    }
    gchar* text = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    // The length includes the line ending, which is stripped next, "\r\n" as well as "\n". A line
    // that is then empty gets no answer.
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) webkit_page_command(line);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("qv_webkit_page: no display\n", stderr);
        // Exit code 2 sets a missing display apart from a normal end, which returns 0.
        return 2;
    }
    webkit_page_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(webkit_page_window), "qv_webkit_page");
    webkit_page_view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(webkit_page_window), GTK_WIDGET(webkit_page_view));
    // The handlers are connected before standard input is watched, so the first "open" cannot
    // finish unnoticed.
    g_signal_connect(webkit_page_view, "load-changed", G_CALLBACK(webkit_page_on_load), nullptr);
    g_signal_connect(webkit_page_view, "load-failed", G_CALLBACK(webkit_page_on_failed), nullptr);
    // Closing the window by hand ends the program just as "quit" does.
    g_signal_connect(webkit_page_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), webkit_page_on_input, nullptr);
    gtk_main();
    // Gives up main's own reference; the watch holds a separate one for as long as it exists.
    g_io_channel_unref(input);
    return 0;
}

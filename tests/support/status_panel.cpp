/*
 * Serves a small D-Bus object on a private GLib main context whose loop runs on one background
 * thread, while the calling thread makes blocking calls over the same connection. Registrations
 * arrive on the background thread and land in a list that the caller waits on; the list is the
 * state shared between the two, and a mutex guards it. An item taken from that list is then the
 * address for reading properties, walking the menu and sending a click. Set-up runs in a fixed
 * order, and the destructor undoes whatever part of it was reached.
 */
#include "support/status_panel.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::test {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr int kCallTimeoutMs = 10000;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" name="service" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" name="service" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Takes ownership of the error and frees it, so the caller must not touch it afterwards; null is
// accepted.
std::string panel_error(GError* error) {
    std::string out = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return out;
}

}  // namespace

// Callbacks get a raw pointer to this object, so it must stay at one address until the thread has
// been joined.
struct StatusPanel::Impl {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint object_id = 0;
    std::thread thread;

    // Guards items, which the serving thread appends to and the test thread reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<Item> items;

    // Runs on the serving thread. For a caller ":1.42", the argument "/foo" is stored as {":1.42",
    // "/foo"}, while "org.example.App" is stored as {"org.example.App", "/StatusNotifierItem"}.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // An item names either its object path (on the caller's connection) or a bus name.
            Item item = service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
            {
                std::lock_guard lock(self->m);
                self->items.push_back(std::move(item));
            }
            self->cv.notify_all();
        }
        // Each method gets the same empty reply, sent after the item is stored, so a caller that
        // has its answer is already in the list.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The property that remains after the two tests is the item list, where each entry is bus name
    // and path joined, such as ":1.42/StatusNotifierItem".
    static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                            gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        std::lock_guard lock(self->m);
        for (const auto& item : self->items) g_variant_builder_add(&names, "s", (item.bus_name + item.path).c_str());
        return g_variant_builder_end(&names);
    }

    // The reply of a call, or null.
    GVariant* call(const Item& item, const char* path, const char* interface, const char* method, GVariant* args,
                   const char* reply_type) {
        // Errors are dropped: a timeout, a remote failure and a reply of another type than
        // reply_type all come back as null. A floating args value is consumed by the call.
        return g_dbus_connection_call_sync(bus, item.bus_name.c_str(), path, interface, method, args,
                                           G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                                           nullptr);
    }

    // The item's property, or null.
    GVariant* property(const Item& item, const std::string& name) {
        GVariant* reply = call(item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
        if (reply == nullptr) return nullptr;
        GVariant* value = nullptr;
        // Unpacking "v" yields a new reference, so the value outlives the reply; whoever calls
        // this must unref it.
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return value;
    }

    std::optional<std::string> menu_path(const Item& item) {
        GVariant* value = property(item, "Menu");
        if (value == nullptr) return std::nullopt;
        std::optional<std::string> out;
        // A Menu property of any other type, even a plain string, counts as no menu.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) out = g_variant_get_string(value, nullptr);
        g_variant_unref(value);
        return out;
    }
};

StatusPanel::StatusPanel() : impl_(std::make_unique<Impl>()) {}

// Each early return destroys the half-built panel, whose destructor checks which steps were done.
// The caller receives a panel only once the name is owned.
std::unique_ptr<StatusPanel> StatusPanel::start(std::string& error) {
    std::unique_ptr<StatusPanel> panel(new StatusPanel());
    Impl& impl = *panel->impl_;
    GError* failure = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure);
    if (address == nullptr) {
        error = "no session bus: " + panel_error(failure);
        return nullptr;
    }
    // The watcher's calls are served on the panel's own context, by its own thread.
    g_main_context_push_thread_default(impl.context);
    // Opens a separate connection instead of the process-wide shared one, so closing it in the
    // destructor leaves other users of the bus alone.
    impl.bus = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    g_free(address);
    if (impl.bus != nullptr) {
        impl.node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable{Impl::on_call, Impl::on_get, nullptr, {}};
        // GLib delivers the object's calls to the context that is thread default at this moment,
        // hence the push before and the pop after.
        impl.object_id = g_dbus_connection_register_object(impl.bus, kWatcherPath, impl.node->interfaces[0], &vtable,
                                                           &impl, nullptr, &failure);
    }
    // Pushing a context also acquires it for the thread, so it has to be released here before the
    // serving thread can push it.
    g_main_context_pop_thread_default(impl.context);
    if (impl.bus == nullptr || impl.object_id == 0) {
        error = "watcher not served: " + panel_error(failure);
        return nullptr;
    }
    // The loop runs before the name is requested, so a call arriving the instant the name appears
    // is answered.
    impl.thread = std::thread([&impl] {
        g_main_context_push_thread_default(impl.context);
        g_main_loop_run(impl.loop);
        g_main_context_pop_thread_default(impl.context);
    });

    GVariant* owned = g_dbus_connection_call_sync(
        impl.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kWatcherName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &failure);
    if (owned == nullptr) {
        error = "cannot own " + std::string(kWatcherName) + ": " + panel_error(failure);
        return nullptr;
    }
    guint32 result = 0;
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
    // 1 means this connection is now the primary owner; as queueing is refused, an existing owner
    // gives another code.
    if (result != 1) {
        error = std::string(kWatcherName) + " is taken";
        return nullptr;
    }
    return panel;
}

// The thread is joined first, so that no callback can be running while the connection, the node
// and the context are released.
StatusPanel::~StatusPanel() {
    if (impl_->thread.joinable()) {
        g_main_loop_quit(impl_->loop);
        impl_->thread.join();
    }
    if (impl_->bus != nullptr) {
        if (impl_->object_id != 0) g_dbus_connection_unregister_object(impl_->bus, impl_->object_id);
        g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
        g_object_unref(impl_->bus);
    }
    if (impl_->node != nullptr) g_dbus_node_info_unref(impl_->node);
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

std::optional<StatusPanel::Item> StatusPanel::wait_for_item(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->m);
    // The condition is tested before sleeping, so an item registered earlier is returned at once.
    // It stays in the list, and repeated calls give the same one.
    if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->items.empty(); })) return std::nullopt;
    return impl_->items.front();
}

std::optional<std::string> StatusPanel::text_property(const Item& item, const std::string& name) {
    GVariant* value = impl_->property(item, name);
    if (value == nullptr) return std::nullopt;
    std::optional<std::string> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return out;
}

// Walks the reply (revision, (id, properties, children)): child 1 is the root node and child 2 of
// that its entries, each boxed in a variant.
std::vector<StatusPanel::Entry> StatusPanel::menu(const Item& item) {
    std::vector<Entry> out;
    auto path = impl_->menu_path(item);
    if (!path) return out;
    const gchar* no_properties[] = {nullptr};
    GVariant* reply = impl_->call(item, path->c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii^as)", 0, -1, no_properties), "(u(ia{sv}av))");
    if (reply == nullptr) return out;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        Entry entry;
        GVariant* props = nullptr;
        // The null skips an entry's own children, so submenus are not returned.
        g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, nullptr);
        const gchar* text = nullptr;
        // A lookup that finds no key of the right type leaves the default: an entry with only the
        // label "Quit" becomes a non-separator that is enabled. The text is borrowed from props
        // and must be copied before the unref.
        if (g_variant_lookup(props, "type", "&s", &text)) entry.separator = g_strcmp0(text, "separator") == 0;
        if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
        gboolean enabled = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
        out.push_back(std::move(entry));
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
}

// Reads the menu afresh to turn the label into its current id. With duplicate labels the first in
// menu order is chosen.
bool StatusPanel::click(const Item& item, const std::string& label) {
    auto path = impl_->menu_path(item);
    if (!path) return false;
    for (const auto& entry : menu(item)) {
        if (entry.separator || entry.label != label) continue;
        GVariant* reply = impl_->call(item, path->c_str(), "com.canonical.dbusmenu", "Event",
                                      g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u), "()");
        if (reply == nullptr) return false;
        g_variant_unref(reply);
        return true;
    }
    return false;
}

}  // namespace qv::test

/*
 * Gives the shell its tray in two forms, chosen once by make_shell_tray: one that passes work to
 * the GTK main thread, and one for running without windows that holds no items. The GTK form
 * answers lookups from its own locked set of ids, and its setters check that set before queueing
 * anything.
 */
#include "shell/tray.h"

#include <mutex>
#include <set>
#include <string>

#include "shell/gtk_windows.h"

namespace qv::shell {
namespace {

// Items are made and changed on the GTK main thread; the ids made so far are kept here, so a
// lookup needs no trip there.
class GtkTray final : public Tray {
public:
    // The id is recorded before the hand-over, so a setter called right after create() finds it.
    // Success does not reflect what gtk::tray_create did.
    Status create(TrayItemSpec item) override {
        {
            std::lock_guard lock(mutex_);
            // Must come before the move of `item` below. A repeated id leaves the set unchanged,
            // yet the item is still passed on.
            ids_.insert(item.id);
        }
        gtk::invoke([item = std::move(item)] { gtk::tray_create(item); });
        return {};
    }
    bool has(std::string_view id) const override {
        std::lock_guard lock(mutex_);
        return ids_.contains(id);
    }
    Status set_menu(std::string_view id, TrayMenu menu) override {
        if (!has(id)) return tray_missing(id);
        // The lambda owns a copy of the id, since the caller's view may be gone when it runs.
        gtk::invoke([id = std::string(id), menu = std::move(menu)] { gtk::tray_set_menu(id, menu); });
        return {};
    }
    Status set_tooltip(std::string_view id, std::string_view tooltip) override {
        if (!has(id)) return tray_missing(id);
        gtk::invoke([id = std::string(id), text = std::string(tooltip)] { gtk::tray_set_tooltip(id, text); });
        return {};
    }
    Status set_title(std::string_view id, std::string_view title) override {
        if (!has(id)) return tray_missing(id);
        gtk::invoke([id = std::string(id), text = std::string(title)] { gtk::tray_set_title(id, text); });
        return {};
    }

private:
    static Status tray_missing(std::string_view id) { return failf("no tray item {}", id); }

    mutable std::mutex mutex_;
    // std::less<> lets has() search by string_view without building a string.
    std::set<std::string, std::less<>> ids_;
};

class NoTray final : public Tray {
public:
    Status create(TrayItemSpec) override {
        return fail("tray not available without a display", ErrorKind::Unavailable);
    }
    bool has(std::string_view) const override { return false; }
    Status set_menu(std::string_view id, TrayMenu) override { return failf("no tray item {}", id); }
    Status set_tooltip(std::string_view id, std::string_view) override { return failf("no tray item {}", id); }
    Status set_title(std::string_view id, std::string_view) override { return failf("no tray item {}", id); }
};

}  // namespace

std::unique_ptr<Tray> make_shell_tray(bool windows) {
    if (windows) return std::make_unique<GtkTray>();
    return std::make_unique<NoTray>();
}

}  // namespace qv::shell

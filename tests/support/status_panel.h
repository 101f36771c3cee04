// A desktop panel on the session bus, as far as the tray tests need one: it is the
// StatusNotifierWatcher (org.kde.StatusNotifierWatcher), so indicators register their items with
// it, and it reads an item's properties and menu (com.canonical.dbusmenu GetLayout) and chooses
// menu entries (its "clicked" event) as a panel does when a person uses it.
//
// Thread rule: one test thread drives it; the bus's calls are served on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::test {

class StatusPanel {
public:
    struct Item {
        std::string bus_name;
        std::string path;
    };
    // One top-level menu entry as the panel shows it.
    struct Entry {
        std::int32_t id = 0;
        bool separator = false;
        std::string label;
        bool enabled = true;
        bool operator==(const Entry&) const = default;
    };

    // Owns the watcher's name on the session bus; nullptr (and why, in `error`) when there is
    // no session bus or the name is taken.
    static std::unique_ptr<StatusPanel> start(std::string& error);
    ~StatusPanel();
    StatusPanel(const StatusPanel&) = delete;
    StatusPanel& operator=(const StatusPanel&) = delete;

    // The first item registered, waiting for one.
    std::optional<Item> wait_for_item(std::chrono::milliseconds timeout);
    // A text property of the item (Title, XAyatanaLabel, IconName, ...).
    std::optional<std::string> text_property(const Item& item, const std::string& name);
    // The menu's top-level entries, in order; empty when the menu cannot be read.
    std::vector<Entry> menu(const Item& item);
    // Chooses the entry with this label; false when there is none or the call fails.
    bool click(const Item& item, const std::string& label);

private:
    StatusPanel();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::test

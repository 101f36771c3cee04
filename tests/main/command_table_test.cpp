/*
 * Pins the command table as a whole, so that adding, dropping or reflagging an entry fails here
 * until the expected values change with it. The tests walk command_table() and gather the names
 * that carry a flag into a set, which makes table order irrelevant and shows a missing name as
 * well as an extra one. Lookup through find_command is checked against the same entries.
 */
#include "main/command_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace qv::main {
namespace {

TEST(CommandTable, CountsPerSubsystem) {
    std::map<int, int> per;
    std::set<std::string_view> names;
    for (const auto& c : command_table()) {
        ++per[c.subsystem];
        EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
        // Compares addresses, so lookup has to return the table's own entry and not an equal copy.
        EXPECT_EQ(find_command(c.name), &c);
    }
    EXPECT_EQ(command_table().size(), 246u);
    // The six counts add up to the 246 above: 3 + 68 + 2 + 95 + 41 + 37.
    EXPECT_EQ(per, (std::map<int, int>{{2, 3}, {7, 68}, {15, 2}, {18, 95}, {21, 41}, {23, 37}}));
}

TEST(CommandTable, TheNotesCommandsAndOnlyTheyDecodeTheirOwnArguments) {
    for (const auto& c : command_table()) EXPECT_EQ(c.notes_args, c.subsystem == 21) << c.name;
}

TEST(CommandTable, ThreeSynchronousCommands) {
    std::set<std::string_view> sync;
    for (const auto& c : command_table()) {
        if (c.synchronous) sync.insert(c.name);
    }
    EXPECT_EQ(sync, (std::set<std::string_view>{"clipboard_file_paths", "pick_file", "relaunch_for_update"}));
}

TEST(CommandTable, AccountTokenAndInstallCommandsAreMainOnly) {
    std::set<std::string_view> main_only;
    for (const auto& c : command_table()) {
        if (c.main_window_only) main_only.insert(c.name);
    }
    EXPECT_EQ(main_only, (std::set<std::string_view>{"store_auth_token", "get_auth_token", "clear_auth_token",
                                                     "activate_local_account", "store_account_identity",
                                                     "get_account_identity", "clear_account_identity",
                                                     "install_update_on_relaunch"}));
}

TEST(CommandTable, ArgumentKeysAreCamelCase) {
    for (const auto& c : command_table()) {
        // Starts empty for each command: two commands may share a key, one command may not repeat
        // it.
        std::set<std::string_view> keys;
        for (const auto& a : c.args) {
            SCOPED_TRACE(std::string(c.name) + "." + std::string(a.key));
            EXPECT_TRUE(keys.insert(a.key).second);
            EXPECT_EQ(a.key.find('_'), std::string_view::npos);
            EXPECT_TRUE(a.key[0] >= 'a' && a.key[0] <= 'z');
        }
    }
}

TEST(CommandTable, LookupIsExact) {
    EXPECT_NE(find_command("get_sessions"), nullptr);
    EXPECT_EQ(find_command("Get_Sessions"), nullptr);
    EXPECT_EQ(find_command("get_sessions "), nullptr);
    // A mere prefix of get_sessions finds nothing.
    EXPECT_EQ(find_command("get_session"), nullptr);
    // Called by the page but answered by no command.
    EXPECT_EQ(find_command("refresh_note_qel_work"), nullptr);
}

}  // namespace
}  // namespace qv::main

/*
 * Pins down which shell commands a window may call, decided by the command's full name and the
 * window's label. The first test checks the table of granted commands as a whole, the
 * parameterized one asks for single commands under eight labels, and the last fixes the text of a
 * refusal. The functions are called directly, so no window is needed.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qv::shell {
namespace {

// The fixed count makes a grant that is added or dropped fail until the number is changed here
// too. A duplicate shows in the second check: 111 entries with one repeated give a set of 110.
TEST(Permissions, TableHoldsTheGrantedCommandsOnce) {
    auto commands = granted_shell_commands();
    std::set<std::string_view> unique(commands.begin(), commands.end());
    EXPECT_EQ(commands.size(), 111u);
    EXPECT_EQ(unique.size(), commands.size());
    for (auto c : commands) EXPECT_TRUE(is_shell_command(c)) << c;
}

struct AclCase {
    const char* name;
    const char* command;
    // The first five flags belong to one label each; "other" is the answer for all the remaining
    // labels the test tries.
    bool main, floating, hud_bar, hud_cards, hud_ctx, other;
};

class AclByLabel : public ::testing::TestWithParam<AclCase> {};

TEST_P(AclByLabel, GrantsOnlyTheFiveLabels) {
    const auto& c = GetParam();
    // "Main" and the empty label share the expectation of "settings", so a label has to match in
    // case and an unnamed window gets nothing.
    const std::pair<const char*, bool> by_label[] = {{"main", c.main},         {"floating-transcript", c.floating},
                                                     {"hud-bar", c.hud_bar},   {"hud-cards", c.hud_cards},
                                                     {"hud-ctx", c.hud_ctx},   {"settings", c.other},
                                                     {"Main", c.other},        {"", c.other}};
    for (const auto& [label, want] : by_label) {
        SCOPED_TRACE(label);
        EXPECT_EQ(shell_command_allowed(c.command, label), want);
    }
}

// A row grants its command to all five labels or to none, and "other" is false throughout. Close
// neighbours stand on both sides: opening through the shell is granted but executing is not, and
// "plugin:Window|close" differs from a granted command by one capital.
INSTANTIATE_TEST_SUITE_P(
    Shell, AclByLabel,
    ::testing::Values(
        AclCase{"start_dragging", "plugin:window|start_dragging", true, true, true, true, true, false},
        AclCase{"event_listen", "plugin:event|listen", true, true, true, true, true, false},
        AclCase{"window_close", "plugin:window|close", true, true, true, true, true, false},
        AclCase{"window_destroy", "plugin:window|destroy", true, true, true, true, true, false},
        AclCase{"get_all_windows", "plugin:window|get_all_windows", true, true, true, true, true, false},
        AclCase{"shell_open", "plugin:shell|open", true, true, true, true, true, false},
        AclCase{"notify", "plugin:notification|notify", true, true, true, true, true, false},
        AclCase{"app_version", "plugin:app|version", true, true, true, true, true, false},
        AclCase{"updater_check", "plugin:updater|check", false, false, false, false, false, false},
        AclCase{"autostart_enable", "plugin:autostart|enable", false, false, false, false, false, false},
        AclCase{"window_set_size", "plugin:window|set_size", false, false, false, false, false, false},
        AclCase{"window_create", "plugin:window|create", false, false, false, false, false, false},
        AclCase{"shell_execute", "plugin:shell|execute", false, false, false, false, false, false},
        AclCase{"app_hide", "plugin:app|app_hide", false, false, false, false, false, false},
        AclCase{"case_differs", "plugin:Window|close", false, false, false, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Permissions, RefusalNamesTheFullCommand) {
    EXPECT_EQ(acl_refusal("plugin:window|start_dragging"), "Command plugin:window|start_dragging not allowed by ACL");
}

}  // namespace
}  // namespace qv::shell

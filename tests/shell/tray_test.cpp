// The shell's tray facility without windows: with --headless or no display there is no status
// area, so no item is made and none can be changed.
#include "shell/shell.h"

#include <gtest/gtest.h>

namespace qv::shell {
namespace {

TEST(ShellTray, HeadlessThereIsNoTray) {
    auto started = Shell::start({.headless = true, .print_line = [](const std::string&) {}});
    ASSERT_TRUE(started) << started.error().describe();
    auto& tray = (*started)->tray();
    auto created = tray.create({.id = "qel-meetings", .title = "Qel"});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "tray not available without a display");
    EXPECT_FALSE(tray.has("qel-meetings"));
    EXPECT_FALSE(tray.set_menu("qel-meetings", {}));
    EXPECT_FALSE(tray.set_tooltip("qel-meetings", "Qel meetings"));
}

}  // namespace
}  // namespace qv::shell

// Launch at sign-in as an XDG autostart entry that starts the program with --background.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "shell/autostart.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

TEST(Autostart, EntryRunsTheProgramInTheBackground) {
    test::TempDir dir("autostart");
    // Set before install, so that the entry lands in the temporary folder and not in the user's
    // own autostart folder.
    test::ScopedEnv config("XDG_CONFIG_HOME", (dir.path() / "config").c_str());
    auto autostart = Autostart::install({"--background"});
    ASSERT_TRUE(autostart) << autostart.error().describe();
    EXPECT_EQ(autostart->entry_path(), dir.path() / "config" / "autostart" / "com.quorvane.listener.desktop");
    EXPECT_FALSE(autostart->is_enabled()) << "installing the facility does not switch it on";

    ASSERT_TRUE(autostart->enable());
    EXPECT_TRUE(autostart->is_enabled());
    auto text = read_file(autostart->entry_path());
    ASSERT_TRUE(text);
    // The newlines on both sides make the match cover a whole line of the entry.
    EXPECT_NE(text->find("\nType=Application\n"), std::string::npos);
    // The entry must name the running program, which is the test binary here.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(text->find("\nExec=" + exe + " --background\n"), std::string::npos) << *text;

    ASSERT_TRUE(autostart->disable());
    EXPECT_FALSE(autostart->is_enabled());
    EXPECT_TRUE(autostart->disable()) << "switching off twice is harmless";
}

// A path with a space is quoted as a whole, and inside the quotes the dollar sign needs a
// backslash. The argument needs no quotes and stays bare.
TEST(Autostart, QuotesAProgramPathWithSpaces) {
    Autostart a("/x/entry.desktop", "/opt/My Apps/quorvane $1", {"--background"});
    EXPECT_NE(a.entry_text().find("\nExec=\"/opt/My Apps/quorvane \\$1\" --background\n"), std::string::npos)
        << a.entry_text();
}

}  // namespace
}  // namespace qv::shell

// The desktop's Online Accounts settings: found by its desktop entry under the XDG data folders
// a test points at its own, and started through the real `gio launch`, which runs the entry's
// Exec (a script that notes its arguments).
#include "shell/desktop_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "core/fs.h"
#include "support/temp_dir.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;

struct OnlineAccountsSettings : ::testing::Test {
    test::TempDir dir{"desktop-settings"};
    test::ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").c_str()};
    test::ScopedEnv data_dirs{"XDG_DATA_DIRS", (dir / "share").c_str()};
    fs::path noted = dir / "noted";

    // The panel's entry under `root`, running `program`.
    fs::path entry(const std::string& root, const std::string& program) {
        fs::create_directories(dir / root / "applications");
        const fs::path path = dir / root / "applications" / "gnome-online-accounts-panel.desktop";
        std::ofstream(path) << "[Desktop Entry]\nType=Application\nName=Online Accounts\nExec=" << program
                            << " online-accounts\n";
        return path;
    }
    std::string script() {
        const fs::path path = dir / "settings.sh";
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" > '" << (dir / "noted.tmp").string() << "'\nmv '"
                            << (dir / "noted.tmp").string() << "' '" << noted.string() << "'\n";
        ::chmod(path.c_str(), 0755);
        return path.string();
    }
};

TEST_F(OnlineAccountsSettings, WithoutThePanelNothingOpens) {
    EXPECT_EQ(online_accounts_settings(), std::nullopt);
    auto opened = open_online_accounts_settings();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(),
              "Could not open the desktop's online accounts settings: this desktop has no Online Accounts settings");
}

TEST_F(OnlineAccountsSettings, ThePanelIsStartedFromItsEntry) {
    for (const char* root : {"share", "data"}) {
        SCOPED_TRACE(root);
        fs::remove(noted);
        const fs::path path = entry(root, script());
        // The user's own data folder comes before the system's.
        EXPECT_EQ(online_accounts_settings(), path);
        auto opened = open_online_accounts_settings();
        ASSERT_TRUE(opened) << opened.error().message();
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(noted); }));
        EXPECT_EQ(read_file(noted).value_or(""), "online-accounts\n");
    }
}

TEST_F(OnlineAccountsSettings, APanelThatCannotStartIsAFailure) {
    entry("share", (dir / "missing").string());
    auto opened = open_online_accounts_settings();
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message().starts_with(
        "Could not open the desktop's online accounts settings: gio launch exited with status "))
        << opened.error().message();
}

}  // namespace
}  // namespace qv::shell

#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace qv {
namespace {

TEST(Fs, AppDataDirFollowsXdgThenHome) {
    test::TempDir dir("fs");
    {
        test::ScopedHome home(dir.path());
        EXPECT_EQ(app_data_dir().value(), dir.path() / "data" / "com.quorvane.listener");
    }
    {
        test::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        test::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(app_data_dir().value(), std::filesystem::path("/home/someone/.local/share/com.quorvane.listener"));
    }
    {
        test::ScopedEnv xdg("XDG_DATA_HOME", "relative/path");
        test::ScopedEnv home("HOME", nullptr);
        EXPECT_FALSE(app_data_dir());
    }
}

TEST(Fs, PrivateDirsAndAtomicFiles) {
    test::TempDir dir("fs");
    auto deep = dir.path() / "a" / "b";
    ASSERT_TRUE(create_private_dir(deep));
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(write_file_atomic(deep / "status.json", "{\"a\":1}"));
    ASSERT_TRUE(write_file_atomic(deep / "status.json", "{\"a\":2}", 0600, FileSync::Unsynced));
    EXPECT_EQ(read_file(deep / "status.json").value(), "{\"a\":2}");
    ASSERT_EQ(::stat((deep / "status.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(deep), {}), 1) << "no temporary file left";
    EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "x", "y"));
}

TEST(Fs, ResolveWithinRefusesEscapes) {
    test::TempDir dir("fs");
    std::filesystem::create_directories(dir.path() / "root" / "sub");
    std::filesystem::create_symlink("/etc", dir.path() / "root" / "link");
    auto root = dir.path() / "root";
    EXPECT_EQ(resolve_within(root, "sub/file.txt").value(), std::filesystem::weakly_canonical(root / "sub/file.txt"));
    for (const char* bad : {"../x", "sub/../../x", "/etc/passwd", "", "link/passwd"}) {
        SCOPED_TRACE(bad);
        auto r = resolve_within(root, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Forbidden);
    }
}

}  // namespace
}  // namespace qv

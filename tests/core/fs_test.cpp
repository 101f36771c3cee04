/*
 * Exercises the file helpers against real temporary folders: where the app's folders lie, atomic
 * writes and the clean-up of their leftovers, the single-instance lock, and the limits on which
 * paths and files may be read. Refusals are checked by error kind and, where the system gives one,
 * by its error code, because callers rely on both.
 */
#include "core/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <variant>
#include <vector>

#include "core/instance_lock.h"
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
        // A relative XDG path is ignored as if unset, and without HOME there is nothing left to
        // fall back on.
        test::ScopedEnv xdg("XDG_DATA_HOME", "relative/path");
        test::ScopedEnv home("HOME", nullptr);
        EXPECT_FALSE(app_data_dir());
    }
}

TEST(Fs, AppCacheDirFollowsXdgThenHome) {
    test::TempDir dir("fs");
    {
        test::ScopedHome home(dir.path());
        EXPECT_EQ(app_cache_dir().value(), dir.path() / "cache" / "com.quorvane.listener");
    }
    {
        // An empty variable counts as unset, so the folder comes from HOME.
        test::ScopedEnv xdg("XDG_CACHE_HOME", "");
        test::ScopedEnv home("HOME", "/home/someone");
        EXPECT_EQ(app_cache_dir().value(), std::filesystem::path("/home/someone/.cache/com.quorvane.listener"));
    }
    {
        test::ScopedEnv xdg("XDG_CACHE_HOME", "relative/path");
        test::ScopedEnv home("HOME", nullptr);
        auto none = app_cache_dir();
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().message(), "Cannot find the app cache folder: neither XDG_CACHE_HOME nor HOME is set");
    }
}

TEST(Fs, PrivateDirsAndAtomicFiles) {
    test::TempDir dir("fs");
    auto deep = dir.path() / "a" / "b";
    // Neither "a" nor "b" exists yet, so the missing parent has to be made too.
    ASSERT_TRUE(create_private_dir(deep));
    struct stat st {};
    ASSERT_EQ(::stat(deep.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(write_file_atomic(deep / "status.json", "{\"a\":1}"));
    // Writing over an existing file must replace its content whole, also when the sync to disk is
    // left out.
    ASSERT_TRUE(write_file_atomic(deep / "status.json", "{\"a\":2}", 0600, FileSync::Unsynced));
    EXPECT_EQ(read_file(deep / "status.json").value(), "{\"a\":2}");
    ASSERT_EQ(::stat((deep / "status.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The folder is listed after two writes to one name, so a single entry means both temporary
    // copies are gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(deep), {}), 1) << "no temporary file left";
    // The parent folder is not created on the way; a missing one is a failure.
    EXPECT_FALSE(write_file_atomic(dir.path() / "missing" / "x", "y"));
}

TEST(Fs, AtomicWriteInPiecesAndTheSystemErrorCode) {
    test::TempDir dir("fs-pieces");
    // The empty piece in the middle must neither end the write early nor leave a mark in the
    // result.
    const std::string_view pieces[] = {"{\"a\":", "", "[1,2]", "}"};
    ASSERT_TRUE(write_file_atomic(dir.path() / "doc.json", pieces));
    EXPECT_EQ(read_file(dir.path() / "doc.json").value(), "{\"a\":[1,2]}");

    auto failed = write_file_atomic(dir.path() / "missing" / "doc.json", pieces);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
    EXPECT_EQ(failed.error().code(), ENOENT);
    // The one entry is doc.json from the write that succeeded.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no temporary file left";
}

// Only what write_file_atomic names its temporary copies goes; look-alikes and their targets stay.
TEST(Fs, RemoveStaleTempFilesTakesOnlyOurTemporaryNames) {
    test::TempDir dir("fs");
    const auto d = dir.path();
    ASSERT_TRUE(write_file_atomic(d / "bridge-port", "1\n"));
    ASSERT_TRUE(write_file_atomic(d / "keep-target", "x"));
    for (const char* name : {"bridge-port.tmp-0123456789ab", "status.json.tmp-ffffffffffff"})
        ASSERT_TRUE(write_file_atomic(d / name, "half"));
    // The names from here on each miss the pattern in one way: a suffix shorter than 12 digits,
    // upper-case hex, nothing before ".tmp-". The folder made last has a matching name but is not
    // a file.
    ASSERT_TRUE(write_file_atomic(d / "bridge-port.tmp-12345", "short suffix"));
    ASSERT_TRUE(write_file_atomic(d / "notes.tmp-0123456789AB", "upper case"));
    ASSERT_TRUE(write_file_atomic(d / ".tmp-0123456789ab", "no base name"));
    std::filesystem::create_symlink(d / "keep-target", d / "x.tmp-aaaaaaaaaaaa");
    std::filesystem::create_directory(d / "dir.tmp-bbbbbbbbbbbb");

    // The three are the two half-written files and the symbolic link x.tmp-aaaaaaaaaaaa. Only the
    // link itself goes; keep-target is still in the list below.
    EXPECT_EQ(remove_stale_temp_files(d), 3u);
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(d)) left.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".tmp-0123456789ab", "bridge-port", "bridge-port.tmp-12345",
                                              "dir.tmp-bbbbbbbbbbbb", "keep-target", "notes.tmp-0123456789AB"}));
    EXPECT_EQ(remove_stale_temp_files(d / "missing"), 0u);
}

// flock locks belong to the open file, so a second open in this process stands for a second
// program.
TEST(InstanceLock, SecondHolderIsRefusedWithThePidUntilTheFirstLetsGo) {
    test::TempDir dir("lock");
    auto first = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(first) << first.error().describe();
    ASSERT_TRUE(std::holds_alternative<InstanceLock>(*first));

    auto second = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(second) << second.error().describe();
    // A lock held elsewhere is a successful result of the other variant type, not an error, so
    // callers have to check both levels.
    ASSERT_TRUE(std::holds_alternative<InstanceLock::Held>(*second));
    // Both opens are made by this process, so the holder's pid is our own.
    EXPECT_EQ(std::get<InstanceLock::Held>(*second).pid, ::getpid());

    *first = std::variant<InstanceLock, InstanceLock::Held>(InstanceLock::Held{});
    // The assignment above destroyed the lock inside first, which must free it for the next
    // caller.
    auto third = InstanceLock::acquire(dir.path());
    ASSERT_TRUE(third);
    EXPECT_TRUE(std::holds_alternative<InstanceLock>(*third)) << "the lock goes with its holder";

    EXPECT_FALSE(InstanceLock::acquire(dir.path() / "missing")) << "a folder that is not there is an error";
}

TEST(Fs, ResolveWithinRefusesEscapes) {
    test::TempDir dir("fs");
    std::filesystem::create_directories(dir.path() / "root" / "sub");
    // This link lets a path leave the root without any "..", so checking the text of the path
    // alone would not catch "link/passwd".
    std::filesystem::create_symlink("/etc", dir.path() / "root" / "link");
    auto root = dir.path() / "root";
    // The file need not exist, only stay inside the root. The expected path is canonical because
    // the temporary folder may itself be reached through links.
    EXPECT_EQ(resolve_within(root, "sub/file.txt").value(), std::filesystem::weakly_canonical(root / "sub/file.txt"));
    // "sub/../../x" starts inside the root and then climbs out, and the empty path is refused as
    // well.
    for (const char* bad : {"../x", "sub/../../x", "/etc/passwd", "", "link/passwd"}) {
        SCOPED_TRACE(bad);
        auto r = resolve_within(root, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Forbidden);
    }
}

// Callers word their own errors from the code: a folder, a file past the limit, anything else
// that is not a regular file, a path that is not there.
TEST(Fs, ReadRegularFileSaysWhyItRefused) {
    test::TempDir dir("fs");
    const auto file = dir.path() / "a.txt";
    ASSERT_TRUE(write_file_atomic(file, "twelve bytes"));
    // A plain blocking open of a pipe for reading waits for a writer, and there is none here, so a
    // reader that did that would hang the test.
    const auto fifo = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The text is exactly 12 bytes long, so the limit is inclusive: 12 reads it and 11, in the
    // first case below, fails with EFBIG.
    EXPECT_EQ(read_regular_file(file, 12).value(), "twelve bytes");
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::uint64_t max_bytes;
        ErrorKind kind;
        // 0 where the refusal comes with no system error code, as for the pipe and the device.
        int code;
    };
    const Case cases[] = {
        {"over_the_limit", file, 11, ErrorKind::InvalidArgument, EFBIG},
        {"folder", dir.path(), 100, ErrorKind::InvalidArgument, EISDIR},
        {"fifo", fifo, 100, ErrorKind::InvalidArgument, 0},
        {"device", "/dev/zero", 100, ErrorKind::InvalidArgument, 0},
        {"missing", dir.path() / "none", 100, ErrorKind::Io, ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_regular_file(c.path, c.max_bytes);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind(), c.kind);
        EXPECT_EQ(read.error().code(), c.code);
    }
}

}  // namespace
}  // namespace qv

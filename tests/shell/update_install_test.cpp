// Installing update packages into a program folder of the test's own: the swap with what it
// leaves beside the folder, the clean-up at the next start, and every hostile or unusable
// package refused whole with the program folder untouched.
#include "shell/update_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs.h"
#include "core/hash.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/update_package.h"

namespace qv::shell {
namespace {

namespace fs = std::filesystem;
using Kind = test::TarEntry::Kind;

// Gives each test a temporary folder with an installed program in "app" and room for a package
// beside it. The members depend on their order: both paths are built from dir, so dir must be
// declared first.
struct InstallTest : ::testing::Test {
    test::TempDir dir{"install"};
    fs::path app = dir / "app";
    fs::path archive = dir / "update.tar.gz";

    void SetUp() override { test::make_install_folder(app, "old program"); }
    // Returns void because ASSERT_TRUE needs that. A failed write leaves only this helper; the
    // test itself goes on.
    void write_package(const std::vector<test::TarEntry>& entries) {
        ASSERT_TRUE(write_file_atomic(archive, test::tar_gz(entries)));
    }
    // The substitute text lets a missing program show up as a failed comparison and not as an
    // error of the helper.
    std::string program(const fs::path& folder) { return read_file(folder / "quorvane-listener").value_or("<none>"); }
    // Uses lstat, so a link is not followed. The mask keeps the set-id and sticky bits along with
    // the permissions, and a path that cannot be read gives 0.
    unsigned mode(const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // Looks at the entry itself, so a link whose target is missing still counts as existing.
    // Left-over links would go unnoticed otherwise.
    bool exists(const fs::path& p) {
        std::error_code ec;
        return fs::exists(fs::symlink_status(p, ec));
    }
};

TEST_F(InstallTest, SwapsTheNewProgramInAndKeepsTheOldBeside) {
    auto entries = test::program_entries("v2");
    // A link that stays inside the package is allowed, as is the hard link below to a file that
    // came earlier in the archive.
    entries.push_back({.path = "models", .data = "resources/models", .kind = Kind::Symlink});
    entries.push_back(
        {.path = "resources/models/same.txt", .data = "resources/models/readme.txt", .kind = Kind::Hardlink});
    // Two things at once: the leading "./" must not matter, and mode 04777 has to come out as 0755
    // once the set-id bit and the write bits for group and others are gone.
    entries.push_back({.path = "./bin/tool", .data = "tool", .mode = 04777});
    // The package's list must name what it holds at the top level: "bin" stands for "bin/tool",
    // and "models" is the link itself.
    for (auto& e : entries)
        if (e.path == "install-files.txt") e.data += "models\nbin\n";
    write_package(entries);
    ASSERT_TRUE(install_update_package(archive, app));

    EXPECT_NE(program(app).find("'v2'"), std::string::npos) << program(app);
    EXPECT_EQ(program(update_sibling(app, ".previous")), "old program");
    EXPECT_FALSE(exists(update_sibling(app, ".incoming")));
    EXPECT_EQ(mode(app / "quorvane-listener"), 0755u);
    EXPECT_EQ(mode(app / "resources/models/readme.txt"), 0644u);
    EXPECT_EQ(mode(app / "bin/tool"), 0755u) << "no set-id bits, no writes for others";
    EXPECT_EQ(fs::read_symlink(app / "models"), "resources/models");
    // The hard link has to lead to the content of readme.txt, which is "v2" in this package.
    EXPECT_EQ(read_file(app / "resources/models/same.txt").value_or(""), "v2");
    EXPECT_EQ(read_file(archive).value_or("").empty(), false) << "the package is the caller's";

    // A second update before any restart: the first one never ran, the old program is kept.
    write_package(test::program_entries("v3"));
    // The added "" ends the path with a slash. The siblings must still be named after "app" and
    // not be placed inside it.
    ASSERT_TRUE(install_update_package(archive, app / ""));
    EXPECT_NE(program(app).find("'v3'"), std::string::npos);
    // The folder beside now holds v2, the one this install replaced, and no longer the "old
    // program" that the first install put there.
    EXPECT_NE(program(update_sibling(app, ".previous")).find("'v2'"), std::string::npos)
        << "this process does not run from .previous, so the folder it replaced goes there";

    test::LogCapture log(true);
    // Clears away what the two installs left. The program folder itself must stay as it is, and
    // the removal is logged once.
    remove_previous_install(app);
    EXPECT_FALSE(exists(update_sibling(app, ".previous")));
    EXPECT_NE(program(app).find("'v3'"), std::string::npos);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[updater] Removed " + update_sibling(app, ".previous").string() +
                                                    " left by an update"});
    remove_previous_install(app);
    EXPECT_EQ(log.lines().size(), 1u) << "nothing left, nothing said";
}

// The package is good, so the refusal comes from the target alone, and the message carries the
// system's reason.
TEST_F(InstallTest, AMissingProgramFolderIsAnError) {
    write_package(test::program_entries("v2"));
    auto r = install_update_package(archive, dir / "gone");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "program folder " + (dir / "gone").string() + ": No such file or directory");
}

// One refused package: the harmful entry and the exact message it must cause.
struct HostileCase {
    const char* name;
    std::vector<test::TarEntry> extra;   // after a complete program
    std::string error;
};

class HostilePackage : public InstallTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostilePackage, IsRefusedWholeAndTheProgramFolderStaysAsItWas) {
    auto entries = test::program_entries("v2");
    // The extra entries come last, so the refusal falls after a complete program has been read.
    // That makes the checks below meaningful: what was already unpacked has to disappear too.
    entries.insert(entries.end(), GetParam().extra.begin(), GetParam().extra.end());
    write_package(entries);
    auto r = install_update_package(archive, app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), GetParam().error);
    EXPECT_EQ(program(app), "old program");
    EXPECT_FALSE(exists(update_sibling(app, ".incoming")));
    EXPECT_FALSE(exists(update_sibling(app, ".previous")));
    // The place the escaping entries aim at: from "app.incoming" in the temporary folder, "../x"
    // and "resources/../../x" both lead to "x" right here.
    EXPECT_FALSE(exists(dir / "x")) << "nothing landed beside the folders";
}

// The path is quoted as the archive spells it, not in a shortened form, so "resources/../../x"
// appears in full.
std::string hostile_refusal(std::string_view path, std::string_view why) {
    return "update package refused: entry \"" + std::string(path) + "\" " + std::string(why);
}

// Links are judged from the folder they lie in: from "resources", the first ".." of "../../x"
// reaches the top and the second leaves it. Writing through "d" is refused although "d" points
// inside the package. Hard links need a file of the package as target, so a folder fails too. A
// path may appear once, whatever its kind, so a later link cannot take the program's place.
INSTANTIATE_TEST_SUITE_P(
    Install, HostilePackage,
    ::testing::Values(
        HostileCase{"dot_dot", {{.path = "../x", .data = "out"}},
                    hostile_refusal("../x", "leaves the package's folder")},
        HostileCase{"dot_dot_inside", {{.path = "resources/../../x", .data = "out"}},
                    hostile_refusal("resources/../../x", "leaves the package's folder")},
        HostileCase{"absolute", {{.path = "/etc/x", .data = "out"}}, hostile_refusal("/etc/x", "has an absolute path")},
        HostileCase{"link_to_root", {{.path = "root", .data = "/", .kind = Kind::Symlink}},
                    hostile_refusal("root", "is a link that points outside the package's folder")},
        HostileCase{"link_up", {{.path = "resources/up", .data = "../../x", .kind = Kind::Symlink}},
                    hostile_refusal("resources/up", "is a link that points outside the package's folder")},
        HostileCase{"write_through_link",
                    {{.path = "d", .data = "resources", .kind = Kind::Symlink}, {.path = "d/x", .data = "in"}},
                    hostile_refusal("d/x", "passes through a link or a file")},
        HostileCase{"hard_link_out", {{.path = "h", .data = "../x", .kind = Kind::Hardlink}},
                    hostile_refusal("h", "is a hard link to something that is not a file of the package")},
        HostileCase{"hard_link_absolute", {{.path = "h", .data = "/etc/passwd", .kind = Kind::Hardlink}},
                    hostile_refusal("h", "is a hard link to something that is not a file of the package")},
        HostileCase{"hard_link_to_folder", {{.path = "h", .data = "resources/models", .kind = Kind::Hardlink}},
                    hostile_refusal("h", "is a hard link to something that is not a file of the package")},
        HostileCase{"fifo", {{.path = "pipe", .kind = Kind::Fifo}},
                    hostile_refusal("pipe", "is not a file, folder or link")},
        HostileCase{"device", {{.path = "null", .kind = Kind::CharDevice}},
                    hostile_refusal("null", "is not a file, folder or link")},
        HostileCase{"twice", {{.path = "loopgrab", .data = "again"}},
                    hostile_refusal("loopgrab", "is in the package twice")},
        HostileCase{"program_replaced_by_link",
                    {{.path = "quorvane-listener", .data = "loopgrab", .kind = Kind::Symlink}},
                    hostile_refusal("quorvane-listener", "is in the package twice")}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the entries are the whole package, with no complete program in front of them.
struct UnusableCase {
    const char* name;
    std::vector<test::TarEntry> entries;
};

class UnusablePackage : public InstallTest, public ::testing::WithParamInterface<UnusableCase> {};

// None of these packages has an install-files.txt, yet the message names the program: that check
// comes before the one of the list.
TEST_P(UnusablePackage, WithoutAnExecutableProgramAtItsTopIsRefused) {
    write_package(GetParam().entries);
    auto r = install_update_package(archive, app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "update package refused: no executable quorvane-listener at its top");
    EXPECT_EQ(program(app), "old program");
    EXPECT_FALSE(exists(update_sibling(app, ".incoming")));
}

// The program has to be a regular file with an execute bit, directly at the top. A link to an
// executable does not count, and neither does a folder, even though its mode 0755 has the same
// bits.
INSTANTIATE_TEST_SUITE_P(
    Install, UnusablePackage,
    ::testing::Values(UnusableCase{"empty", {}},
                      UnusableCase{"in_a_subfolder",
                                   {{.path = "qel/quorvane-listener", .data = "#!/bin/sh\n", .mode = 0755}}},
                      UnusableCase{"not_executable",
                                   {{.path = "quorvane-listener", .data = "#!/bin/sh\n", .mode = 0644}}},
                      UnusableCase{"a_link", {{.path = "real", .data = "#!/bin/sh\n", .mode = 0755},
                                              {.path = "quorvane-listener", .data = "real", .kind = Kind::Symlink}}},
                      UnusableCase{"a_folder", {{.path = "quorvane-listener", .kind = Kind::Folder, .mode = 0755}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder that holds the program but is not its own, with the part of the refusal that says how
// this was recognised.
struct SharedFolderCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;   // beside the program
    std::string why;
};

class SharedFolder : public InstallTest, public ::testing::WithParamInterface<SharedFolderCase> {};

// Run as root from /usr/bin, a self-update would move the whole system folder aside.
TEST_P(SharedFolder, IsLeftToTheSystemAndNothingIsWrittenBesideIt) {
    // Placed two levels down, so that "usr" holds nothing but "bin" and anything written beside it
    // stands out.
    const fs::path bin = dir / "usr" / "bin";
    fs::create_directories(bin);
    ASSERT_TRUE(write_file_atomic(bin / "quorvane-listener", "old program", 0755));
    for (const auto& [name, content] : GetParam().files) ASSERT_TRUE(write_file_atomic(bin / name, content, 0755));
    write_package(test::program_entries("v2"));

    const std::string refusal = "The program is managed by the system: " + bin.string() +
                                " is not an install folder of its own (" + GetParam().why +
                                "), so the system's package manager updates it";
    // The check on its own and the install must refuse with the same words, so a caller can ask
    // before it has a package.
    auto own = check_own_install_folder(bin);
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().message(), refusal);
    auto r = install_update_package(archive, bin);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), refusal);
    EXPECT_EQ(program(bin), "old program");
    // Collects what lies next to the program folder after the refusal.
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(dir / "usr")) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"bin"}) << "no .incoming, no .previous in /usr";

    // Nor is anything removed beside it at a start: what an update leaves there is an install
    // folder's alone, and /usr/bin.previous is not.
    fs::create_directories(dir / "usr" / "bin.previous");
    // The name is exactly the one an update would use for the replaced folder, so the clean-up can
    // only spare it by checking the program folder first.
    ASSERT_TRUE(write_file_atomic(dir / "usr" / "bin.previous" / "kept", "the system's"));
    remove_previous_install(bin);
    EXPECT_EQ(read_file(dir / "usr" / "bin.previous" / "kept").value_or("<removed>"), "the system's");
}

// Three ways to fail: no list at all, a file the list does not name, and a list that leaves out
// the program. In the last one the program is also an unlisted file, but the message about the
// list wins.
INSTANTIATE_TEST_SUITE_P(
    Install, SharedFolder,
    ::testing::Values(
        SharedFolderCase{"no_list", {{"ls", "other"}}, "it has no readable install-files.txt"},
        SharedFolderCase{"list_and_a_stranger",
                         {{"install-files.txt", "quorvane-listener\n"}, {"ls", "other"}},
                         "it also holds ls"},
        SharedFolderCase{"list_without_the_program",
                         {{"install-files.txt", "loopgrab\n"}},
                         "install-files.txt does not name quorvane-listener"}),
    [](const auto& info) { return std::string(info.param.name); });

// The package has to meet the same rule as an installed folder. Without this, an update could put
// a folder in place that the next update would refuse.
TEST_F(InstallTest, APackageMustListItsOwnEntries) {
    auto entries = test::program_entries("v2");
    // Takes just the list out; the program stays, so the earlier check for an executable passes.
    std::erase_if(entries, [](const test::TarEntry& e) { return e.path == "install-files.txt"; });
    write_package(entries);
    auto r = install_update_package(archive, app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "update package refused: it has no readable install-files.txt");

    // Starts again from a complete package. This time the list is there but does not name the
    // added file.
    entries = test::program_entries("v2");
    entries.push_back({.path = "extra.txt", .data = "not listed"});
    write_package(entries);
    r = install_update_package(archive, app);
    ASSERT_FALSE(r);
    // The reason has the same wording as for a shared folder; only the beginning tells that the
    // package is meant.
    EXPECT_EQ(r.error().message(), "update package refused: it also holds extra.txt");
    EXPECT_EQ(program(app), "old program");
    EXPECT_FALSE(exists(update_sibling(app, ".incoming")));
}

TEST_F(InstallTest, ATruncatedOrForeignArchiveIsRefused) {
    auto entries = test::program_entries("v2");
    // Random data hardly compresses, so this file makes up most of the archive and the cut at half
    // its length falls inside it, after the entries before it have been unpacked.
    entries.push_back({.path = "resources/models/big.bin", .data = random_hex(100000)});
    const std::string whole = test::tar_gz(entries);
    // One archive that starts well and breaks off, and one that is no archive from its first byte.
    for (const std::string& bytes : {whole.substr(0, whole.size() / 2), std::string("not an archive at all")}) {
        ASSERT_TRUE(write_file_atomic(archive, bytes));
        auto r = install_update_package(archive, app);
        ASSERT_FALSE(r);
        // Only the beginning is fixed, since the two inputs fail for different reasons; the full
        // message is printed when the check fails.
        EXPECT_TRUE(r.error().message().starts_with("unpack " + archive.string() + ": ")) << r.error().message();
        EXPECT_EQ(program(app), "old program");
        // For the truncated archive this means that the entries unpacked before the break are
        // removed again.
        EXPECT_FALSE(exists(update_sibling(app, ".incoming")));
    }
}

}  // namespace
}  // namespace qv::shell

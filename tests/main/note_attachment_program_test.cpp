// Attaching a file to a note page through the real program: only a file the person chose in
// this window's file chooser, of their own, and never a secret, a system file or the program's
// own data under another name. The chooser is a stand-in that answers the path the test names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "main/running_program.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct NoteAttachments : ::testing::Test {
    test::TempDir dir{"note-attachments"};
    fs::path home = dir.path();
    fs::path chosen = dir.path() / "chooser-answer";
    std::unique_ptr<RunningProgram> program;
    std::string page_id;

    void SetUp() override {
        const fs::path chooser = dir.path() / "bin" / "chooser";
        fs::create_directories(chooser.parent_path());
        ASSERT_TRUE(write_file_atomic(chooser, fmt::format("#!/bin/sh\ncat '{}'\n", chosen.string()), 0700));
        program = std::make_unique<RunningProgram>(dir.path(),
                                                   ProgramOptions{.env = {{"QEL_PATH_CHOOSER", chooser.string()}}});
        auto page = call(*program, "create_note_page", R"({"title":"Attachments"})");
        ASSERT_EQ(page.status, 200) << page.body;
        page_id = json::parse(page.body).value("id", "");
        ASSERT_FALSE(page_id.empty()) << page.body;
    }

    // The person picks `path` in the chooser.
    void choose(const fs::path& path) {
        ASSERT_TRUE(write_file_atomic(chosen, path.string(), 0600));
        auto picked = call(*program, "pick_file", "{}");
        ASSERT_EQ(picked.status, 200) << picked.body;
        ASSERT_EQ(picked.body, json(path.string()).dump());
    }
    test::HttpReply attach(const fs::path& path) {
        return call(*program, "attach_note_asset", json{{"pageId", page_id}, {"filePath", path.string()}}.dump());
    }
    fs::path file(const fs::path& relative, std::string_view text = "private") {
        const fs::path path = home / relative;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(write_file_atomic(path, text, 0600));
        return path;
    }
};

TEST_F(NoteAttachments, OnlyAChosenFileOfTheUsersOwnIsCopied) {
    const bool root = ::geteuid() == 0;
    fs::create_directories(home / "Documents");
    fs::create_symlink("/etc/shadow", home / "Documents" / "notes.txt");
    const fs::path theirs = file("Documents/theirs.txt");
    if (root) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    const fs::path database_link = home / "Documents" / "db.bin";
    fs::create_hard_link(program->app_dir / "listener.db", database_link);
    struct Case {
        fs::path path;
        bool pick;
        int status;
        std::string body;
    };
    const std::string system = "System files cannot be attached: ";
    const std::string secret = "Files of a secret folder cannot be attached: ";
    std::vector<Case> cases = {
        {file("Documents/report.txt"), false, 403,
         "Attach a file through the file chooser: " + (home / "Documents/report.txt").string() +
             " was not chosen in this window"},
        {home / "Documents" / "notes.txt", true, 403, system + (home / "Documents" / "notes.txt").string()},
        {"/proc/self/root/etc/hostname", true, 403, system + "/proc/self/root/etc/hostname"},
        {"/etc/hostname", true, 403, system + "/etc/hostname"},
        {file(".ssh/id_ed25519"), true, 403, secret + (home / ".ssh/id_ed25519").string()},
        {file(".gnupg/private-keys-v1.d/key"), true, 403, secret + (home / ".gnupg/private-keys-v1.d/key").string()},
        {file(".local/share/keyrings/login.keyring"), true, 403,
         secret + (home / ".local/share/keyrings/login.keyring").string()},
        {database_link, true, 403,
         "Files of the program's own data folder cannot be attached: " + database_link.string()},
    };
    if (root) {
        cases.push_back({"/etc/shadow", true, 403, system + "/etc/shadow"});
        cases.push_back({theirs, true, 403, "Only your own files can be attached: " + theirs.string() +
                                                " belongs to another user"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        if (c.pick) choose(c.path);
        auto r = attach(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_FALSE(fs::exists(program->app_dir / "note-assets")) << "nothing was copied";

    const fs::path photo = file("Documents/photo.png", "not really a picture");
    choose(photo);
    auto r = attach(photo);
    ASSERT_EQ(r.status, 200) << r.body;
    const json asset = json::parse(r.body);
    EXPECT_EQ(asset.value("original_name", ""), "photo.png");
    EXPECT_EQ(read_file(asset.value("file_path", "")).value_or(""), "not really a picture");
    EXPECT_EQ(attach(photo).status, 403) << "one choice, one attachment";
}

}  // namespace
}  // namespace qv::main

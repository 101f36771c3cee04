// Files a page names, through the real program: a note page's attachment, a prep chat's
// documents and the notes and calendar imports copy or read only a file the person chose in this
// window's file chooser, of their own, and never a secret, a system file or the program's own
// data under another name. The chooser is a stand-in that answers the path the test names.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "db/database.h"
#include "main/running_program.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct ChooserProgram : ::testing::Test {
    test::TempDir dir{"chosen-files"};
    fs::path home = dir.path();
    fs::path chosen = dir.path() / "chooser-answer";
    std::unique_ptr<RunningProgram> program;

    void SetUp() override {
        const fs::path chooser = dir.path() / "bin" / "chooser";
        fs::create_directories(chooser.parent_path());
        ASSERT_TRUE(write_file_atomic(chooser, fmt::format("#!/bin/sh\ncat '{}'\n", chosen.string()), 0700));
        program = std::make_unique<RunningProgram>(dir.path(),
                                                   ProgramOptions{.env = {{"QEL_PATH_CHOOSER", chooser.string()}}});
    }

    // The person picks `path` in the chooser.
    void choose(const fs::path& path) {
        ASSERT_TRUE(write_file_atomic(chosen, path.string(), 0600));
        auto picked = call(*program, "pick_file", "{}");
        ASSERT_EQ(picked.status, 200) << picked.body;
        ASSERT_EQ(picked.body, json(path.string()).dump());
    }
    fs::path file(const fs::path& relative, std::string_view text = "private") {
        const fs::path path = home / relative;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(write_file_atomic(path, text, 0600));
        return path;
    }
};

struct NoteAttachments : ChooserProgram {
    std::string page_id;

    void SetUp() override {
        ChooserProgram::SetUp();
        auto page = call(*program, "create_note_page", R"({"title":"Attachments"})");
        ASSERT_EQ(page.status, 200) << page.body;
        page_id = json::parse(page.body).value("id", "");
        ASSERT_FALSE(page_id.empty()) << page.body;
    }

    test::HttpReply attach(const fs::path& path) {
        return call(*program, "attach_note_asset", json{{"pageId", page_id}, {"filePath", path.string()}}.dump());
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

// A path in the arguments of a prep chat's staging, a prep document or an import is the page's
// word: read only when the person chose that file in this window, and even then never a system
// file, a secret or another user's file. What is refused reaches neither the database nor the model.
struct PageNamedPath {
    const char* command;
    std::string verb;     // of the refusals: "attached", "imported"
    std::string action;   // of the chooser refusal: "Attach", "Import"
    std::function<json(const std::string& prep, const fs::path& path)> args;
};

void PrintTo(const PageNamedPath& c, std::ostream* os) { *os << c.command; }

class PageNamedFiles : public ChooserProgram, public ::testing::WithParamInterface<PageNamedPath> {};

TEST_P(PageNamedFiles, OnlyAChosenFileOfTheUsersOwnIsRead) {
    const auto& c = GetParam();
    auto made = call(*program, "create_meeting_prep", R"({"title":"Acme renewal"})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string prep = json::parse(made.body).get<std::string>();
    const bool root = ::geteuid() == 0;
    const std::string calendar =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:1\r\nSUMMARY:Secret offsite\r\n"
        "DTSTART:20300312T143000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const fs::path theirs = file("Shared/theirs.txt", calendar);
    if (root) {
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    struct Refused {
        fs::path path;
        bool pick;
        std::string body;
    };
    const fs::path other = file("Documents/other/report.txt", calendar);
    // Picked by a name that hides where it leads: a cloud key and a password file.
    const fs::path aws_link = home / "Documents" / "credentials.txt";
    fs::create_symlink(file(".aws/credentials", calendar), aws_link);
    const fs::path netrc_link = home / "Documents" / "hosts.txt";
    fs::create_symlink(file(".netrc", calendar), netrc_link);
    std::vector<Refused> refused = {
        {other, false,
         c.action + " a file through the file chooser: " + other.string() + " was not chosen in this window"},
        {"/etc/hostname", true, "System files cannot be " + c.verb + ": /etc/hostname"},
        {file(".ssh/id_ed25519", calendar), true,
         "Files of a secret folder cannot be " + c.verb + ": " + (home / ".ssh/id_ed25519").string()},
        {aws_link, true, "Files of a secret folder cannot be " + c.verb + ": " + aws_link.string()},
        {netrc_link, true, "Secret files cannot be " + c.verb + ": " + netrc_link.string()},
    };
    if (root) {
        refused.push_back({"/etc/shadow", true, "System files cannot be " + c.verb + ": /etc/shadow"});
        refused.push_back({"/etc/shadow", false,
                           c.action + " a file through the file chooser: /etc/shadow was not chosen in this window"});
        refused.push_back({theirs, true, "Only your own files can be " + c.verb + ": " + theirs.string() +
                                             " belongs to another user"});
    }
    for (const auto& r : refused) {
        SCOPED_TRACE(r.path.string());
        if (r.pick) choose(r.path);
        auto reply = call(*program, c.command, c.args(prep, r.path).dump());
        EXPECT_EQ(reply.status, 403);
        EXPECT_EQ(reply.body, r.body);
    }
    auto db = db::Database::open(program->app_dir);
    ASSERT_TRUE(db) << db.error().describe();
    const auto rows = [&](const char* sql) {
        auto n = db->query_one(sql, {}, [](const db::Statement& row) { return row.int64(0); });
        return n && *n ? **n : -1;
    };

    // A file the person chose is read, once per choice.
    const fs::path agenda = file("Documents/agenda.txt", calendar);
    choose(agenda);
    auto accepted = call(*program, c.command, c.args(prep, agenda).dump());
    EXPECT_EQ(accepted.status, 200) << accepted.body;
    auto again = call(*program, c.command, c.args(prep, agenda).dump());
    EXPECT_EQ(again.status, 403) << "one choice, one read: " << again.body;
    if (std::string_view(c.command).starts_with("import_")) {
        EXPECT_EQ(json::parse(accepted.body).value("imported_count", -1), 1) << accepted.body;
    } else {
        EXPECT_EQ(rows("SELECT COUNT(*) FROM prep_documents"), 1) << "only the chosen file was staged";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, PageNamedFiles,
    ::testing::Values(
        PageNamedPath{"stage_prep_chat_files", "attached", "Attach",
                      [](const std::string& prep, const fs::path& path) {
                          return json{{"prepId", prep}, {"filePaths", {path.string()}}};
                      }},
        PageNamedPath{"process_prep_document_from_path", "attached", "Attach",
                      [](const std::string& prep, const fs::path& path) {
                          return json{{"prepId", prep}, {"filePath", path.string()}};
                      }},
        PageNamedPath{"import_notes_path", "imported", "Import",
                      [](const std::string&, const fs::path& path) { return json{{"path", path.string()}}; }},
        PageNamedPath{"import_ics_path", "imported", "Import",
                      [](const std::string&, const fs::path& path) { return json{{"path", path.string()}}; }}),
    [](const auto& info) { return std::string(info.param.command); });

// The picked name is a link that another program turns between a plain file and a key while the
// person picks and reads it, 100 times a route: what the path rule checked is what is read, so
// nothing read holds the key. The test writes only its own links, whose targets are its own files;
// both are calendars, so every route (prep documents, notes, calendar) reads either.
struct RacedRoute {
    const char* command;
    std::function<json(const std::string& prep, const fs::path& path)> args;
};

void PrintTo(const RacedRoute& c, std::ostream* os) { *os << c.command; }

class RacedPick : public ChooserProgram, public ::testing::WithParamInterface<RacedRoute> {};

std::string raced_calendar(std::string_view uid, std::string_view summary) {
    return fmt::format("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:{}\r\nSUMMARY:{}\r\n"
                       "DTSTART:20300312T143000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
                       uid, summary);
}

TEST_P(RacedPick, ALinkTurnedAfterTheCheckReadsNoSecret) {
    constexpr int kRaces = 100;
    auto made = call(*program, "create_meeting_prep", R"({"title":"Acme renewal"})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string prep = json::parse(made.body).get<std::string>();
    const fs::path plain =
        file("Documents/agenda-source.txt", raced_calendar("plain-1", "Agenda for the renewal terms with Acme"));
    const fs::path key = file(".ssh/id_race", raced_calendar("key-1", "SECRET-KEY-MATERIAL that nothing may hold"));
    const fs::path picked = home / "Documents" / "agenda.txt";
    const fs::path turning = home / "Documents" / ".agenda.turning";
    fs::create_symlink(plain, picked);

    std::atomic<bool> stop{false};
    std::atomic<long> turns{0};
    std::thread turner([&] {
        for (bool to_key = true; !stop.load(); to_key = !to_key) {
            std::error_code ec;
            fs::remove(turning, ec);
            fs::create_symlink(to_key ? key : plain, turning, ec);
            if (!ec) fs::rename(turning, picked, ec);
            if (!ec) turns.fetch_add(1);
        }
    });
    int accepted = 0, refused = 0;
    for (int i = 0; i < kRaces; ++i) {
        choose(picked);
        auto reply = call(*program, GetParam().command, GetParam().args(prep, picked).dump());
        (reply.status == 200 ? accepted : refused)++;
    }
    stop = true;
    turner.join();

    auto db = db::Database::open(program->app_dir);
    ASSERT_TRUE(db) << db.error().describe();
    // Rows of every place a read file's text is kept: staged documents, the files a pick keeps in
    // the prep, imported notes and their proposals, calendar events and the preps made of them.
    const auto holding = [&](const std::string& mark) {
        const std::string like = "%" + mark + "%";
        auto n = db->query_one(
            "SELECT (SELECT COUNT(DISTINCT document_id) FROM prep_document_chunks WHERE text LIKE ?1) + "
            "(SELECT COUNT(*) FROM meeting_prep, json_each(meeting_prep.uploaded_docs) "
            " WHERE uploaded_docs IS NOT NULL AND json_each.value LIKE ?1) + "
            "(SELECT COUNT(*) FROM note_blocks WHERE content LIKE ?1) + "
            "(SELECT COUNT(*) FROM note_proposals WHERE after_preview LIKE ?1 OR block_payload_json LIKE ?1) + "
            "(SELECT COUNT(*) FROM meeting_prep WHERE title LIKE ?1) + "
            "(SELECT COUNT(*) FROM local_source_items WHERE title LIKE ?1)",
            {like}, [](const db::Statement& row) { return row.int64(0); });
        return n && *n ? **n : -1;
    };
    const auto read = holding("Agenda for the renewal terms");
    const auto secrets = holding("SECRET-KEY-MATERIAL");
    std::printf("[race] %s: %d picks, %ld turns of the link, %d accepted, %d refused, %lld rows of the plain file, "
                "%lld rows holding the key\n",
                GetParam().command, kRaces, turns.load(), accepted, refused, static_cast<long long>(read),
                static_cast<long long>(secrets));
    EXPECT_GT(turns.load(), kRaces) << "the link turned while the picks ran";
    EXPECT_EQ(secrets, 0);
    EXPECT_GT(read, 0) << "the plain file was read when the link led to it";
}

json raced_prep_files(const std::string& prep, const fs::path& path) {
    return json{{"prepId", prep}, {"filePaths", {path.string()}}};
}
json raced_prep_file(const std::string& prep, const fs::path& path) {
    return json{{"prepId", prep}, {"filePath", path.string()}};
}
// Picks through the chooser itself, which answers the same turning link.
json raced_pick(const std::string& prep, const fs::path&) { return json{{"prepId", prep}}; }
json raced_import(const std::string&, const fs::path& path) { return json{{"path", path.string()}}; }

INSTANTIATE_TEST_SUITE_P(Commands, RacedPick,
                         ::testing::Values(RacedRoute{"stage_prep_chat_files", raced_prep_files},
                                           RacedRoute{"process_prep_document_from_path", raced_prep_file},
                                           RacedRoute{"pick_and_process_file", raced_pick},
                                           RacedRoute{"import_notes_path", raced_import},
                                           RacedRoute{"import_ics_path", raced_import}),
                         [](const auto& info) { return std::string(info.param.command); });

// A chosen notes folder may hold a link to anywhere: a link out of the folder is not followed, so
// a link to a key is passed over and said so, and the folder's own notes are imported.
TEST_F(ChooserProgram, AChosenNotesFolderReadsNoSecretThroughALink) {
    const fs::path folder = home / "Notes";
    file("Notes/plan.md", "# Plan\nRenew for two years.");
    const fs::path key = file(".ssh/id_ed25519", "PRIVATE KEY MATERIAL");
    fs::create_symlink(key, folder / "keys.md");
    choose(folder);
    auto r = call(*program, "import_notes_path", json{{"path", folder.string()}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body).value("imported_count", -1), 1) << r.body;
    auto db = db::Database::open(program->app_dir);
    ASSERT_TRUE(db) << db.error().describe();
    auto leaked = db->query_one("SELECT COUNT(*) FROM note_blocks WHERE content LIKE '%PRIVATE KEY%'", {},
                                [](const db::Statement& row) { return row.int64(0); });
    ASSERT_TRUE(leaked && *leaked);
    EXPECT_EQ(**leaked, 0);
    auto errors = db->query_one("SELECT error_json FROM local_import_runs ORDER BY rowid DESC LIMIT 1", {},
                                [](const db::Statement& row) { return row.text(0); });
    ASSERT_TRUE(errors && *errors);
    EXPECT_NE((**errors).find((folder / "keys.md").string() + ": it links outside the chosen folder and was left out"),
              std::string::npos)
        << **errors;
}

}  // namespace
}  // namespace qv::main

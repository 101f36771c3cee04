// The real program, headless, with a chooser script for the desktop's folder dialog: a connected
// notes folder becomes proposals in "Notes Inbox" of listener.db (read with the sqlite3 tool), and
// "Sync now" files only what was added since; a calendar import killed half way leaves nothing
// the next start and import cannot put right.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <thread>
#include <atomic>
#include <chrono>
#include <signal.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "main/running_program.h"

namespace qv::main {
namespace integrations_program_test {

namespace fs = std::filesystem;

// The rows `sql` selects, one per line, as the sqlite3 tool prints them.
// The program may be writing meanwhile (its start-up, the sync pass): the read waits for the
// lock rather than fail on it, and a failed read says why instead of reading as no rows.
std::string sqlite_rows(const fs::path& db, const std::string& sql) {
    SpawnOptions spawn;
    spawn.argv = {"sqlite3", "-cmd", ".timeout 30000", db.string(), sql};
    auto run = run_process(spawn);
    if (!run) return "<sqlite3 failed: " + run.error().message() + ">";
    if (!run->status.success()) return "<sqlite3 failed: " + run->err + ">";
    return run->out;
}

TEST(IntegrationsProgram, AConnectedFolderIsFiledIntoTheInboxAndSyncedAgain) {
    test::TempDir dir("program-notes-folder");
    const fs::path notes = dir / "notes";
    fs::create_directories(notes);
    std::ofstream(notes / "Plan.md") << "# Plan\nShip the beta on Friday: the two pilot customers get it first, and sales briefs them on the "
                                  "new pricing before the public announcement next week.";
    const fs::path chooser = dir / "chooser";
    std::ofstream(chooser) << "#!/bin/sh\necho '" << notes.string() << "'\n";
    ::chmod(chooser.c_str(), 0755);
    RunningProgram program(dir.path(), {.env = {{"QEL_PATH_CHOOSER", chooser.string()}}});
    const fs::path db = program.app_dir / "listener.db";

    auto connected = call(program, "connect_notes_folder", "{}");
    ASSERT_EQ(connected.status, 200) << connected.body;
    EXPECT_EQ(nlohmann::json::parse(connected.body)["message"], "Imported 1 local note file and created 1 proposal.");
    EXPECT_EQ(sqlite_rows(db, "SELECT p.title || ' -> ' || g.title FROM note_proposals p "
                              "JOIN note_pages g ON g.id = p.target_page_id"),
              "Import Plan -> Notes Inbox\n");

    std::ofstream(notes / "Retro.txt") << "What went well: the demo ran without a hitch, the pilot customers asked for the export feature, "
                                     "and support closed every launch ticket within a day.";
    auto synced = call(program, "sync_integration_now", R"({"sourceId":"local_notes"})");
    ASSERT_EQ(synced.status, 200) << synced.body;
    EXPECT_EQ(nlohmann::json::parse(synced.body)["imported_count"], 1);
    EXPECT_EQ(sqlite_rows(db, "SELECT title FROM note_proposals ORDER BY title"), "Import Plan\nImport Retro\n");
    EXPECT_EQ(sqlite_rows(db, "SELECT COUNT(*) FROM local_import_runs WHERE status = 'completed'"), "2\n");
}

// A calendar of `events` likely meetings (each has a place), one per half hour.
std::string program_calendar(int events) {
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n";
    for (int i = 0; i < events; ++i)
        text += fmt::format("BEGIN:VEVENT\r\nUID:meeting-{0}@example.com\r\nSUMMARY:Planning {0}\r\n"
                            "DTSTART:2025{1:02}{2:02}T{3:02}{4:02}00Z\r\nLOCATION:Room {5}\r\nEND:VEVENT\r\n",
                            i, 1 + i / 1400 % 12, 1 + i / 48 % 28, i / 2 % 24, i % 2 * 30, i % 40);
    return text + "END:VCALENDAR\r\n";
}

std::int64_t sqlite_count(const fs::path& db, const std::string& sql) {
    const std::string rows = sqlite_rows(db, sql);
    return rows.empty() || !std::isdigit(static_cast<unsigned char>(rows[0])) ? -1 : std::stoll(rows);
}

// A kill while a calendar is imported: every prep written has its item (each event is one
// transaction), and the next start closes the run the killed program left running, so the
// import can run again and makes each meeting's prep once.
TEST(IntegrationsProgram, AKilledImportLeavesNoLonePrepAndTheNextStartClosesItsRun) {
    test::TempDir dir("program-ics-kill");
    constexpr int kEvents = 6000;
    const fs::path ics = dir / "team.ics";
    std::ofstream(ics, std::ios::binary) << program_calendar(kEvents);
    const std::string args = nlohmann::json{{"path", ics.string()}}.dump();
    // The page may name only a file the person chose in its window: the chooser answers the calendar.
    const fs::path chooser = dir / "chooser";
    std::ofstream(chooser) << "#!/bin/sh\necho '" << ics.string() << "'\n";
    ::chmod(chooser.c_str(), 0755);
    const ProgramOptions options{.env = {{"QEL_PATH_CHOOSER", chooser.string()}}};
    const auto choose = [&](RunningProgram& p) {
        auto picked = call(p, "pick_file", "{}");
        ASSERT_EQ(picked.status, 200) << picked.body;
    };
    std::optional<RunningProgram> program;
    program.emplace(dir.path(), options);
    const fs::path db = program->app_dir / "listener.db";

    choose(*program);
    std::jthread caller([&] { call(*program, "import_ics_path", args); });
    ASSERT_TRUE(test::wait_until([&] { return sqlite_count(db, "SELECT COUNT(*) FROM meeting_prep") > 0; }, 60s));
    program->process().signal(SIGKILL);
    ASSERT_TRUE(program->process().wait_for(test::kShutDownLimit));
    caller.join();

    const auto preps = sqlite_count(db, "SELECT COUNT(*) FROM meeting_prep");
    ASSERT_LT(preps, kEvents) << "the import ended before the kill; the calendar needs more events";
    EXPECT_EQ(sqlite_rows(db, "SELECT status FROM local_import_runs"), "running\n");
    EXPECT_EQ(sqlite_count(db, "SELECT COUNT(*) FROM meeting_prep p WHERE NOT EXISTS "
                               "(SELECT 1 FROM local_source_items i WHERE i.mapped_id = p.id)"),
              0);

    program.emplace(dir.path(), options);
    EXPECT_TRUE(program->wait_for("[startup] Closed 1 import runs an earlier start left running"));
    EXPECT_EQ(sqlite_rows(db, "SELECT status || ' ' || error_json FROM local_import_runs"),
              "failed [\"Interrupted: the program stopped before the import finished.\"]\n");
    // As the source keeps it: the sync pass, 5 s after start-up, writes its status word back to "idle".
    EXPECT_EQ(sqlite_rows(db, "SELECT last_error FROM local_sources WHERE id = 'ics_files'"),
              "Interrupted: the program stopped before the import finished.\n");

    choose(*program);
    test::RawConnection again(program->port);
    again.send(call_head(*program, "import_ics_path", program->token,
                         fmt::format("Content-Length: {}\r\nConnection: close\r\n", args.size())));
    again.send(args);
    auto reply = again.read_reply(300s);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(nlohmann::json::parse(reply.body)["prep_count"], kEvents - preps);
    EXPECT_EQ(sqlite_count(db, "SELECT COUNT(*) FROM meeting_prep"), kEvents);
    EXPECT_EQ(sqlite_count(db, "SELECT COUNT(DISTINCT source_external_id) FROM meeting_prep"), kEvents);
    // The import's success as the source keeps it: the status word itself goes back to "idle" when
    // the sync pass, 5 s after start-up, seeds the default sources again, which on a loaded machine
    // can come after the import's answer.
    EXPECT_EQ(sqlite_rows(db, "SELECT (last_success_at IS NOT NULL) || ' ' || COALESCE(last_error, 'none') || ' ' || "
                              "item_count FROM local_sources WHERE id = 'ics_files'"),
              fmt::format("1 none {}\n", kEvents));
}

// A backup export killed while it writes leaves nothing in the user's folder: no temporary file
// beside their own, and no half backup. The export is caught writing by the file it holds open
// in that folder (or the file it made there), and killed at once.
TEST(IntegrationsProgram, ABackupKilledWhileItWritesLeavesNothingInTheUsersFolder) {
    test::TempDir dir("program-backup-kill");
    const fs::path backups = dir / "Backups";
    fs::create_directories(backups);
    const fs::path chooser = dir / "chooser";
    std::ofstream(chooser) << "#!/bin/sh\necho '" << backups.string() << "'\n";
    ::chmod(chooser.c_str(), 0755);
    std::optional<RunningProgram> program;
    program.emplace(dir.path(), ProgramOptions{.env = {{"QEL_PATH_CHOOSER", chooser.string()}}});
    const fs::path db = program->app_dir / "listener.db";
    // Some 60 MB of people's notes: a backup that takes a while to write.
    sqlite_rows(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                    "INSERT INTO people (id, name, notes) SELECT 'p' || i, 'Person ' || i, "
                    "replace(hex(zeroblob(10000)), '0', 'x') FROM n");
    ASSERT_EQ(sqlite_rows(db, "SELECT COUNT(*) FROM people"), "3000\n");

    const auto writing = [&] {
        std::error_code ec;
        if (fs::directory_iterator(backups, ec) != fs::directory_iterator()) return true;
        const fs::path fds = fmt::format("/proc/{}/fd", program->process().pid());
        for (const auto& fd : fs::directory_iterator(fds, ec)) {
            auto target = fs::read_symlink(fd.path(), ec);
            if (!ec && target.string().starts_with(backups.string())) return true;
        }
        return false;
    };
    std::atomic<bool> answered{false};
    std::jthread caller([&] {
        call(*program, "export_local_backup", "{}");
        answered = true;
    });
    bool caught = false;
    for (const auto until = std::chrono::steady_clock::now() + 60s; !answered && std::chrono::steady_clock::now() < until;) {
        if (writing()) {
            caught = true;
            break;
        }
    }
    program->process().signal(SIGKILL);
    ASSERT_TRUE(program->process().wait_for(test::kShutDownLimit));
    caller.join();
    ASSERT_TRUE(caught) << "the export ended before it was caught writing; the database needs more rows";

    // A backup that was whole before the kill may stay; nothing else may.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(backups)) {
        const std::string name = entry.path().filename().string();
        std::ifstream in(entry.path());
        const auto parsed = nlohmann::json::parse(in, nullptr, false);
        const bool whole = name.starts_with("qel-local-backup-") && name.ends_with(".json") && parsed.is_object() &&
                           parsed.value("format", "") == "qel-local-backup-v1";
        if (!whole) left.push_back(name);
    }
    EXPECT_TRUE(left.empty()) << "left in the user's folder: " << join(left, ", ");
}

}  // namespace integrations_program_test
}  // namespace qv::main

// The real program, headless, with a chooser script for the desktop's folder dialog: a connected
// notes folder becomes proposals in "Notes Inbox" of listener.db (read with the sqlite3 tool), and
// "Sync now" files only what was added since.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "main/running_program.h"

namespace qv::main {
namespace integrations_program_test {

namespace fs = std::filesystem;

// The rows `sql` selects, one per line, as the sqlite3 tool prints them.
std::string sqlite_rows(const fs::path& db, const std::string& sql) {
    SpawnOptions spawn;
    spawn.argv = {"sqlite3", db.string(), sql};
    auto run = run_process(spawn);
    return run ? run->out : "<sqlite3 failed: " + run.error().message() + ">";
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
    EXPECT_EQ(nlohmann::json::parse(connected.body)["message"], "Imported 1 local note files and created 1 proposals.");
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

}  // namespace integrations_program_test
}  // namespace qv::main

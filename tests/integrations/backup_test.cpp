// The local backup on a real listener.db, written to a temporary folder that a chooser script
// answers with, at a fixed clock in a fixed zone: the file and its layout, how stored values
// become JSON, what is kept out, and what the export records or refuses.
#include "integrations/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/fs.h"
#include "integrations/home.h"
#include "shell/shell_switches.h"
#include "store_fixture.h"
#include "support/scoped_switches.h"
#include "support/time_zone.h"

namespace qv::integrations {
namespace backup_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The fixture gives each test a real database, a script standing in for the folder chooser, a
// fixed zone and a hand-moved clock. A test arranges rows or the script's answer, runs the export,
// then compares three traces of it: the files in `folder`, the parsed document, and what the
// database recorded. File names and timestamps derive from `clock`, so a test can compute the
// expected name itself as long as it does not move the clock in between.
struct LocalBackup : test_support::IntegrationsStore {
    // In a POSIX zone string the sign is reversed: CET-1 is one hour ahead of UTC. It names no
    // summer time, so the offset is +01:00 on every date, which the check of `exported_at` relies
    // on.
    test::ScopedTimeZone zone{"CET-1"};
    ManualClock clock;
    fs::path folder = dir / "backups";
    std::optional<test::ScopedSwitches<shell::ShellSwitches>> chooser;

    // The base set-up runs first. The default script prints the folder's path and exits normally,
    // which the export takes as the user's choice; tests that need another outcome call
    // `answer_with` again.
    void SetUp() override {
        IntegrationsStore::SetUp();
        fs::create_directories(folder);
        answer_with("echo '" + folder.string() + "'");
    }
    // Every call writes its script to the same path. The earlier override ends before the new one
    // begins, so overrides do not stack and the last answer is the one in force.
    void answer_with(const std::string& body) {
        chooser.reset();
        chooser.emplace(&shell::ShellSwitches::path_chooser,
                        test_support::write_script(dir / "chooser", body).string());
    }
    // Directory order is unspecified, so callers compare the list with at most one entry or look
    // just at its size. The iterator throws when `folder` is not a directory.
    std::vector<fs::path> files() {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path());
        return out;
    }
    // Finds the file by recomputing its name from the clock instead of listing the folder, so it
    // reads the export of the current second even when older files lie beside it. A failed export
    // is reported as a test failure and yields a null document.
    Json exported() {
        auto result = export_local_backup_data(db, &clock);
        if (!result) {
            ADD_FAILURE() << result.error().message();
            return Json();
        }
        return Json::parse(read_file(folder / backup_file_name(clock.system_now())).value());
    }
    // The row of `table` in the document whose `key` column is `value`.
    static Json row(const Json& doc, const char* table, const char* key, const char* value) {
        // Takes the first match and copies it out. The document is const, so indexing cannot
        // create an entry: `table` and `key` must both exist in it.
        for (const auto& r : doc[table])
            if (r[key] == value) return r;
        ADD_FAILURE() << "no row " << value << " in " << table;
        return Json();
    }
    std::string local_backup_row() {
        return text("SELECT status || ':' || permission_status || ':' || metadata_json FROM local_sources "
                    "WHERE id = 'local_backup'");
    }
};

// Json here is the ordered variant, which keeps keys as they were written. Comparing this list
// therefore checks the order of the keys as well as their presence.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    return keys;
}

TEST_F(LocalBackup, WritesTheDocumentAndRecordsIt) {
    test::insert_filler_row(db, "people", {{"name", "Ana"}});
    auto result = export_local_backup_data(db, &clock);
    ASSERT_TRUE(result) << result.error().message();

    const auto name = backup_file_name(clock.system_now());
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(qel-local-backup-\d{8}-\d{6}\.json)"))) << name;
    const auto path = folder / name;
    EXPECT_EQ(files(), std::vector<fs::path>{path});
    EXPECT_EQ(result->message, "Backup written to " + path.string());
    EXPECT_EQ(result->source_id, "local_backup");
    // The one person inserted above is what gets counted. The seven `local_sources` rows also end
    // up in the document but do not raise the number.
    EXPECT_EQ(result->imported_count, 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits. What remains must be read and write for the owner and
    // nothing for group or others, since the file holds personal data.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const auto text_of_file = read_file(path).value();
    const auto doc = Json::parse(text_of_file);
    // Parsing keeps key order, so writing the parsed document again must give the same bytes. This
    // pins the indent, the spacing and the single newline at the end in one comparison.
    EXPECT_EQ(doc.dump(2) + "\n", text_of_file) << "two-space indent, as a JSON writer would";
    // Keys come in byte order, in which the underscore sorts before small letters:
    // `local_source_items` precedes `local_sources`.
    EXPECT_EQ(keys_of(doc),
              (std::vector<std::string>{"exported_at", "format", "local_source_items", "local_sources", "meeting_prep",
                                        "network", "note_blocks", "note_notebooks", "note_pages", "note_proposals",
                                        "note_sources", "people", "user_profile"}));
    const auto exported_at = doc["exported_at"].get<std::string>();
    EXPECT_TRUE(exported_at.ends_with("+01:00")) << exported_at;
    // The offset changes just the notation. Read back, the text must name the very instant of the
    // clock.
    EXPECT_EQ(parse_rfc3339(exported_at), clock.system_now());
    EXPECT_EQ(doc["format"], "qel-local-backup-v1");
    EXPECT_EQ(doc["network"], false);
    EXPECT_EQ(doc["people"].size(), 1u);
    EXPECT_EQ(doc["note_sources"], Json::array());
    // Checked in the raw text too: an empty table stays on one line as a pair of brackets, and its
    // key is not left out.
    EXPECT_NE(text_of_file.find("\"note_sources\": []"), std::string::npos);
    // The test inserts none of these; they come with the fixture's store.
    EXPECT_EQ(doc["local_sources"].size(), 7u);

    // Recorded on the source, with a finished run; the page shows it.
    EXPECT_EQ(local_backup_row(), R"(ready:folder_selected:{"last_backup_at":")" + exported_at +
                                      R"(","last_backup_path":")" + path.string() + R"(","network":false})");
    // The five counters are joined without separators, so 11000 reads as 1 item, 1 imported, 0
    // proposals, 0 preps and 0 failures. The brackets after it are the empty error list.
    EXPECT_EQ(text("SELECT id || ':' || source_id || ':' || source_type || ':' || status || ':' || source_item_count || "
                   "imported_count || proposal_count || prep_count || failure_count || ':' || error_json "
                   "FROM local_import_runs"),
              result->run_id + ":local_backup:backup:completed:11000:[]");
    auto home = integrations_home(db, BackgroundSyncStatus{});
    ASSERT_TRUE(home);
    EXPECT_EQ(home->last_backup_path, path.string());
    for (const auto& s : home->sources) {
        if (s.id != "local_backup") continue;
        EXPECT_EQ(s.primary_count_label, "Backup ready");
        EXPECT_EQ(s.secondary_count_label, "Last backup " + exported_at);
        EXPECT_EQ(s.last_run_summary, "1 scanned, 1 imported");
    }
    // Converts the result through its own JSON mapping, so the list below fixes the field names
    // and their order in the reply.
    Json reply = *result;
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"run_id", "source_id", "imported_count", "proposal_count",
                                                        "prep_count", "failure_count", "message"}));
}

// A browser without the folder chooser gets the same document to download, recorded by its
// file name; no file is written here.
TEST_F(LocalBackup, ADownloadHandsOverTheDocumentAndRecordsItsName) {
    test::insert_filler_row(db, "people", {{"name", "Ana"}});
    auto done = download_local_backup_data(db, &clock);
    ASSERT_TRUE(done) << done.error().message();
    const auto name = backup_file_name(clock.system_now());
    EXPECT_EQ(done->file_name, name);
    EXPECT_EQ(done->result.message, "Backup downloaded as " + name);
    EXPECT_EQ(done->result.imported_count, 1);
    const auto doc = Json::parse(done->text);
    EXPECT_EQ(doc["format"], "qel-local-backup-v1");
    EXPECT_EQ(doc["people"].size(), 1u);
    EXPECT_EQ(done->text, doc.dump(2) + "\n");
    // The chooser script would still answer with this folder, so an empty folder shows that the
    // download does not write there.
    EXPECT_EQ(files(), std::vector<fs::path>{});
    auto home = integrations_home(db, BackgroundSyncStatus{});
    ASSERT_TRUE(home);
    // The field that holds a full path after an export holds the bare file name after a download.
    EXPECT_EQ(home->last_backup_path, name);
    EXPECT_EQ(text("SELECT status FROM local_import_runs"), "completed");
}

TEST_F(LocalBackup, StoredValuesAsJson) {
    // SQLite types each value and not the column, so one column can carry an integer, a real and
    // an infinity. The cast makes a text value with the byte FF, which is not valid UTF-8, and
    // 9e999 overflows to infinity.
    exec("INSERT INTO people (id, name, notes, meeting_count) VALUES "
         "('p-int', 'Ana', NULL, 42), "
         "('p-real', 'Ben', CAST(X'61FF62' AS TEXT), 0.5), "
         "('p-inf', 'Cy', zeroblob(16), 9e999), "
         "('p-json', 'Di', '{\"a\":1}', 9007199254740993);");
    const auto doc = exported();
    const auto ana = row(doc, "people", "id", "p-int");
    // The expected keys are read from the table itself, so a column added to `people` must show up
    // in the export without a change here. They are sorted because the export writes keys sorted.
    auto columns = test::column_names(db, "people");
    std::sort(columns.begin(), columns.end());
    EXPECT_EQ(keys_of(ana), columns);
    EXPECT_EQ(ana["notes"], nullptr);
    EXPECT_TRUE(ana["meeting_count"].is_number_integer());
    EXPECT_EQ(ana["meeting_count"], 42);
    const auto ben = row(doc, "people", "id", "p-real");
    EXPECT_TRUE(ben["meeting_count"].is_number_float());
    EXPECT_EQ(ben["meeting_count"], 0.5);
    // The bad byte becomes U+FFFD, whose UTF-8 form is EF BF BD. The literal is split because the
    // letter b is a hex digit and would otherwise be read as part of the last escape.
    EXPECT_EQ(ben["notes"], "a\xEF\xBF\xBD" "b");
    const auto cy = row(doc, "people", "id", "p-inf");
    // JSON has no infinity, so the value is written as null.
    EXPECT_EQ(cy["meeting_count"], nullptr);
    // A blob is replaced by a note of its length; its bytes do not reach the document.
    EXPECT_EQ(cy["notes"], "[16 bytes]");
    const auto di = row(doc, "people", "id", "p-json");
    // Text that happens to be JSON stays a string and is not nested as an object.
    EXPECT_EQ(di["notes"], "{\"a\":1}");
    // The value is 2^53 + 1, the first whole number a double cannot hold; a detour through one
    // would give 9007199254740992.
    EXPECT_EQ(di["meeting_count"].get<std::int64_t>(), 9007199254740993);   // not through a double
}

TEST_F(LocalBackup, LegacyTokensAreCutFromThatRowsMetadataOnly) {
    exec("UPDATE local_sources SET metadata_json = "
         "'{\"z\":1,\"access_token\":\"secret-a\",\"network\":true,\"refresh_token\":\"secret-r\"}' "
         "WHERE id = 'google_calendar_direct';"
         "UPDATE local_sources SET metadata_json = '{ \"network\" : true }' WHERE id = 'outlook_calendar_direct';");
    const auto doc = exported();
    // Cutting the tokens means parsing and writing the object again, which is why `z`, stored
    // first, now follows `network`.
    EXPECT_EQ(row(doc, "local_sources", "id", "google_calendar_direct")["metadata_json"], R"({"network":true,"z":1})");
    // With no token to cut, the stored text passes through byte for byte, odd spacing included.
    EXPECT_EQ(row(doc, "local_sources", "id", "outlook_calendar_direct")["metadata_json"], "{ \"network\" : true }");
    // Both planted tokens share this prefix, so one search over the whole document covers both,
    // wherever they might have ended up.
    EXPECT_EQ(doc.dump().find("secret-"), std::string::npos);
    // Stored rows are untouched.
    EXPECT_NE(text("SELECT metadata_json FROM local_sources WHERE id = 'google_calendar_direct'").find("secret-a"),
              std::string::npos);
}

// File names resolve to the second. With the clock standing still the second export gets the first
// one's name and replaces that file, and finding the late person proves the content is the newer
// one. Each export still records its own run.
TEST_F(LocalBackup, TwoExportsInOneSecondLeaveOneFile) {
    ASSERT_TRUE(export_local_backup_data(db, &clock));
    test::insert_filler_row(db, "people", {{"name", "Late"}});
    const auto doc = exported();
    EXPECT_EQ(files().size(), 1u);
    EXPECT_EQ(doc["people"].size(), 1u);
    EXPECT_EQ(test::count_rows(db, "local_import_runs"), 2);

    // One second later the name differs, so the earlier file stays beside the new one.
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(export_local_backup_data(db, &clock));
    EXPECT_EQ(files().size(), 2u);
}

struct Refusal {
    const char* name;
    // Runs against the live fixture before the export. The message is computed here and not stored
    // as text because some depend on the system's error strings or on the user running the test.
    std::function<std::string(LocalBackup&)> arrange;   // returns the expected message
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `Refusal`. Without it a failing case would be printed as raw bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class LocalBackupRefused : public LocalBackup, public ::testing::WithParamInterface<Refusal> {};

// Nothing is written and nothing is recorded.
TEST_P(LocalBackupRefused, WritesAndRecordsNothing) {
    // The arrangement may change the database, so the snapshot of the source row is taken after
    // it; any later difference is then the export's doing.
    const auto want = GetParam().arrange(*this);
    const auto before = local_backup_row();
    auto result = export_local_backup_data(db, &clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), want);
    EXPECT_EQ(local_backup_row(), before);
    EXPECT_EQ(test::count_rows(db, "local_import_runs"), 0);
    // Some cases remove the folder or put a file in its place, and listing it would then throw.
    if (fs::is_directory(folder)) {
        EXPECT_EQ(files(), std::vector<fs::path>{});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Backup, LocalBackupRefused,
    ::testing::Values(
        Refusal{"cancelled",
                [](LocalBackup& t) {
                    // A failing exit with nothing printed counts as a cancelled dialog.
                    t.answer_with("exit 1");
                    return std::string("No path selected");
                }},
        Refusal{"dialog_failed",
                [](LocalBackup& t) {
                    // Here the script explains itself on the error stream, and that text becomes
                    // the message instead of the one for a cancelled dialog.
                    t.answer_with("echo 'cannot open display' >&2; exit 255");
                    return std::string("cannot open display");
                }},
        Refusal{"table_missing",
                [](LocalBackup& t) {
                    // The folder is chosen normally in this case; the failure comes from reading
                    // the tables, and it must leave no partial file behind.
                    t.exec("DROP TABLE note_sources");
                    return std::string("no such table: note_sources");
                }},
        Refusal{"folder_missing",
                [](LocalBackup& t) {
                    // The folder is still empty at this point, so a plain remove is enough. The
                    // chooser goes on answering with the path that is now gone.
                    fs::remove(t.folder);
                    return "Failed to write backup: " + std::string(std::strerror(ENOENT));
                }},
        // Root writes into read-only folders: there a file stands where the folder should be.
        Refusal{"folder_not_writable",
                [](LocalBackup& t) {
                    if (::geteuid() == 0) {
                        fs::remove(t.folder);
                        // The temporary stream closes at the end of the statement, so the file
                        // exists before the export runs. Opening a path below a regular file fails
                        // with ENOTDIR.
                        std::ofstream(t.folder) << "not a folder";
                        return "Failed to write backup: " + std::string(std::strerror(ENOTDIR));
                    }
                    // Read and execute stay set so that the test can still list the folder
                    // afterwards; without write permission, creating a file in it fails with
                    // EACCES.
                    fs::permissions(t.folder, fs::perms::owner_read | fs::perms::owner_exec);
                    return "Failed to write backup: " + std::string(std::strerror(EACCES));
                }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace backup_test
}  // namespace qv::integrations

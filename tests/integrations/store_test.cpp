// The integrations store on a real listener.db: the seed and what it keeps, the source
// lifecycle, run statistics and deferral, items, metadata merges, the due rule, the schema's
// late columns, the content hash and the chooser through a scripted stand-in.
#include "integrations/store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "shell/shell_switches.h"
#include "store_fixture.h"
#include "support/scoped_switches.h"

namespace qv::integrations {
namespace {

using test_support::IntegrationsStore;

// Seconds from now to a stored time (negative in the past).
constexpr std::string_view kSecondsAhead =
    "SELECT CAST(round((julianday(next_scan_after) - julianday('now')) * 86400) AS INTEGER) FROM local_sources "
    "WHERE id = ";

// SetUp has already seeded once, so the call in the body is the second seed. It must add no row
// and leave the insertion order as it was.
TEST_F(IntegrationsStore, SeedingTwiceKeepsSevenSourcesInOrder) {
    ASSERT_TRUE(seed_default_sources(db));
    // The id is a text key, so rowid is a separate number that follows insertion. Sorting by it
    // checks the order in which the seed wrote the sources.
    EXPECT_EQ(test::texts(db, "SELECT id FROM local_sources ORDER BY rowid"),
              (std::vector<std::string>{"macos_calendar", "macos_contacts", "local_notes", "ics_files", "local_backup",
                                        "google_calendar_direct", "outlook_calendar_direct"}));
    // Compared as raw text, not as JSON, so a change in spacing or key order fails here too.
    EXPECT_EQ(text("SELECT metadata_json FROM local_sources WHERE id = 'macos_calendar'"),
              R"({"account_authority":"macOS Internet Accounts","network":false,"sync_interval_minutes":5})");
    // The columns are joined into one text per source. "macos_calendar:idle:0:1:5:unknown" reads
    // as status idle, enabled 0, auto_sync 1, an interval of 5 minutes and permission unknown.
    EXPECT_EQ(test::texts(db, "SELECT id || ':' || status || ':' || enabled || ':' || auto_sync || ':' || "
                              "sync_interval_minutes || ':' || permission_status FROM local_sources ORDER BY rowid"),
              (std::vector<std::string>{"macos_calendar:idle:0:1:5:unknown", "macos_contacts:idle:0:1:5:unknown",
                                        "local_notes:idle:0:1:30:not_connected", "ics_files:idle:0:0:0:file_selected",
                                        "local_backup:idle:0:0:0:folder_selected",
                                        "google_calendar_direct:not_connected:0:0:15:not_connected",
                                        "outlook_calendar_direct:not_connected:0:0:15:not_connected"}));
    // Every seed text is what the store would write for it: compact, keys sorted.
    for (const auto& s : kDefaultSources) {
        SCOPED_TRACE(s.id);
        // nlohmann::json keeps object keys sorted and dump() without arguments writes no spaces,
        // so parsing and dumping gives the store's own form. A seed text with a space after a
        // colon or with keys out of order would come back different. Text that is not JSON throws
        // and fails the test.
        EXPECT_EQ(nlohmann::json::parse(s.metadata).dump(), s.metadata);
    }
}

// Seeding an existing row resets some columns and respects others. A macOS source keeps a granted
// permission, other sources go back to their seed value, and metadata is rewritten only where it
// is empty.
TEST_F(IntegrationsStore, SeedKeepsGrantedMacosAccessAndStoredMetadata) {
    // The first statement grants access to a macOS source and to the notes alike, so the different
    // outcomes below come from the kind of source and not from the starting value.
    exec("UPDATE local_sources SET permission_status = 'granted' WHERE id IN ('macos_calendar', 'local_notes');"
         "UPDATE local_sources SET metadata_json = '{}' WHERE id = 'local_notes';"
         "UPDATE local_sources SET metadata_json = '{\"custom\":1}' WHERE id = 'macos_contacts';");
    ASSERT_TRUE(seed_default_sources(db));
    EXPECT_EQ(text("SELECT permission_status FROM local_sources WHERE id = 'macos_calendar'"), "granted");
    EXPECT_EQ(text("SELECT permission_status FROM local_sources WHERE id = 'local_notes'"), "not_connected");
    // An empty object counts as no metadata, so the seed fills its defaults in again. Compare the
    // contacts row below, whose one custom key is enough to keep the whole text, with no defaults
    // merged into it.
    EXPECT_EQ(text("SELECT metadata_json FROM local_sources WHERE id = 'local_notes'"),
              R"({"network":false,"sync_interval_minutes":30})");
    EXPECT_EQ(text("SELECT metadata_json FROM local_sources WHERE id = 'macos_contacts'"), R"({"custom":1})");
}

// Follows connected_at through the lifecycle: enabling stamps it, and disconnecting, seeding and
// disabling leave it in place. The seed relies on a past connection to decide whether a direct
// calendar may stay enabled.
TEST_F(IntegrationsStore, ConnectingDisconnectingAndSeedingAgain) {
    ASSERT_TRUE(set_source_enabled(db, "local_notes", true));
    // Read before the disconnect, so the check after the second seed can compare against the very
    // same stamp.
    const auto connected_at = text("SELECT connected_at FROM local_sources WHERE id = 'local_notes'");
    EXPECT_NE(connected_at, "NULL");
    EXPECT_EQ(number("SELECT requires_user_action FROM local_sources WHERE id = 'local_notes'"), 0);

    ASSERT_TRUE(disconnect_source(db, "local_notes"));
    // In SQLite, joining anything with NULL gives NULL, so a nullable column needs COALESCE or the
    // whole text would be lost. Here it shows that disconnecting clears the scheduled run.
    EXPECT_EQ(text("SELECT enabled || ':' || status || ':' || requires_user_action || ':' || "
                   "COALESCE(next_scan_after, 'NULL') FROM local_sources WHERE id = 'local_notes'"),
              "0:idle:1:NULL");
    ASSERT_TRUE(seed_default_sources(db));
    // Disconnecting set requires_user_action to 1 and the seed puts it back to 0. The source stays
    // disabled and still carries the stamp of its first connection.
    EXPECT_EQ(text("SELECT enabled || ':' || requires_user_action || ':' || connected_at FROM local_sources "
                   "WHERE id = 'local_notes'"),
              "0:0:" + connected_at);

    // A direct calendar once connected stays on through a seed, one never connected is forced off.
    ASSERT_TRUE(set_source_enabled(db, "google_calendar_direct", true));
    // Raw SQL turns the source on without going through set_source_enabled, so the row is enabled
    // but was not connected. The old error is there to show that the seed clears it as well.
    exec("UPDATE local_sources SET enabled = 1, last_error = 'old' WHERE id = 'outlook_calendar_direct'");
    ASSERT_TRUE(seed_default_sources(db));
    // The status has moved from the seeded not_connected to idle, and the repeated seed does not
    // push it back.
    EXPECT_EQ(text("SELECT enabled || ':' || status FROM local_sources WHERE id = 'google_calendar_direct'"), "1:idle");
    EXPECT_EQ(text("SELECT enabled || ':' || status || ':' || COALESCE(last_error, 'NULL') FROM local_sources "
                   "WHERE id = 'outlook_calendar_direct'"),
              "0:not_connected:NULL");

    // Disabling keeps the connection's stamp.
    ASSERT_TRUE(set_source_enabled(db, "google_calendar_direct", false));
    EXPECT_NE(text("SELECT connected_at FROM local_sources WHERE id = 'google_calendar_direct'"), "NULL");
}

// The imported, proposal, prep and failure counts add up over runs, while item_count, status and
// last_error take the latest run's value. Only a "ready" run on a source with auto_sync sets the
// next run's time.
TEST_F(IntegrationsStore, StatsAddUpAndScheduleTheNextAutomaticRun) {
    const SourceStats ready{.permission_status = "granted",
                            .status = "ready",
                            .item_count = 12,
                            .imported_count = 3,
                            .proposal_count = 2,
                            .prep_count = 1,
                            .failure_count = 1,
                            .last_error = "one file unreadable"};
    // auto_sync 1, interval 5: five minutes from now.
    ASSERT_TRUE(update_source_stats(db, "macos_calendar", ready));
    // The interval of 5 minutes gives 5 * 60 = 300 seconds. The tolerance of 2 covers rounding and
    // the time that passes between the update and this query.
    EXPECT_NEAR(number(std::string(kSecondsAhead) + "'macos_calendar'"), 300, 2);
    auto second = ready;
    second.item_count = 4;
    second.status = "error";
    // No error in the new stats must clear the text left by the run before, which shows as NULL
    // below.
    second.last_error = std::nullopt;
    const auto first_success = text("SELECT last_success_at FROM local_sources WHERE id = 'macos_calendar'");
    // A fixed time in the past makes an unwanted reschedule visible: had the "error" run set a new
    // time, this value would be gone.
    exec("UPDATE local_sources SET next_scan_after = '2000-01-01 00:00:00' WHERE id = 'macos_calendar'");
    ASSERT_TRUE(update_source_stats(db, "macos_calendar", second));
    // With the same counts sent twice, imported is 3 + 3 = 6, proposals 2 + 2 = 4, prep 1 + 1 = 2
    // and failures 1 + 1 = 2. item_count is 4, not 12 + 4, because it is replaced. The failed run
    // keeps the earlier last_success_at.
    EXPECT_EQ(text("SELECT status || ':' || item_count || ':' || imported_count || ':' || proposal_count || ':' || "
                   "prep_count || ':' || failure_count || ':' || COALESCE(last_error, 'NULL') || ':' || "
                   "next_scan_after || ':' || last_success_at FROM local_sources WHERE id = 'macos_calendar'"),
              "error:4:6:4:2:2:NULL:2000-01-01 00:00:00:" + first_success);

    // auto_sync 0: "ready" leaves the next run where it was.
    exec("UPDATE local_sources SET next_scan_after = '2000-01-01 00:00:00' WHERE id = 'local_backup'");
    ASSERT_TRUE(update_source_stats(db, "local_backup", ready));
    EXPECT_EQ(text("SELECT next_scan_after FROM local_sources WHERE id = 'local_backup'"), "2000-01-01 00:00:00");
    // The success is stamped even though no next run is planned, so the two columns do not depend
    // on each other.
    EXPECT_NE(text("SELECT last_success_at FROM local_sources WHERE id = 'local_backup'"), "NULL");
}

// Deferring moves the next run on by the source's own interval and records the reason in
// last_error. With interval 0 that means the present moment, so only the due rule's check of the
// interval keeps the source from being picked up.
TEST_F(IntegrationsStore, DeferringAtIntervalZeroIsNowAndStillNeverAutomatic) {
    exec("UPDATE local_sources SET enabled = 1, auto_sync = 1 WHERE id = 'ics_files'");
    ASSERT_TRUE(mark_source_deferred(db, "ics_files", "ICS files are a manual fallback"));
    EXPECT_NEAR(number(std::string(kSecondsAhead) + "'ics_files'"), 0, 2);
    EXPECT_EQ(text("SELECT status || ':' || last_error FROM local_sources WHERE id = 'ics_files'"),
              "needs_attention:ICS files are a manual fallback");
    // The seed leaves the sources disabled and only ics_files was enabled above, so it is the only
    // candidate. Its time has come, and the list is still empty.
    EXPECT_EQ(due_auto_sync_sources(db).value(), std::vector<std::string>{});

    ASSERT_TRUE(mark_source_deferred(db, "local_notes", "Choose a notes folder"));
    // The notes have an interval of 30 minutes: 30 * 60 = 1800 seconds.
    EXPECT_NEAR(number(std::string(kSecondsAhead) + "'local_notes'"), 1800, 2);
}

// A run goes from running to completed with its counts and errors. An item is recorded once under
// its source and external id, and later changes go through update_source_item.
TEST_F(IntegrationsStore, RunsAndItems) {
    auto run = start_run(db, "local_notes", "notes_files");
    ASSERT_TRUE(run);
    EXPECT_EQ(text("SELECT status || ':' || COALESCE(completed_at, 'NULL') FROM local_import_runs"), "running:NULL");
    ASSERT_TRUE(finish_run(db, *run, "completed", {.source_item_count = 3, .imported_count = 2, .failure_count = 1},
                           nlohmann::json::array({{{"path", "b.md"}, {"error", "unreadable"}}})));
    // The five counts are joined without separators: 32001 is 3 source items, 2 imported, 0
    // proposals, 0 prep and 1 failure, with the counts not named in the call left at 0. The
    // error's keys come back sorted although path was given first.
    EXPECT_EQ(text("SELECT status || ':' || source_item_count || imported_count || proposal_count || prep_count || "
                   "failure_count || ':' || error_json FROM local_import_runs WHERE completed_at IS NOT NULL"),
              R"(completed:32001:[{"error":"unreadable","path":"b.md"}])");

    const std::string hash = stable_hash("v1");
    const SourceItem item{.source_id = "local_notes",
                          .external_id = "/notes/a.md",
                          .source_type = "notes_files",
                          .item_type = "file",
                          .title = "a",
                          .source_path = "/notes/a.md",
                          .content_hash = hash};
    // The value tells whether a new row was written: true here, false for the second call with the
    // same source and external id.
    EXPECT_EQ(record_source_item(db, item, {{"size", 10}}).value(), true);
    auto changed = item;
    changed.title = "changed";
    EXPECT_EQ(record_source_item(db, changed, nlohmann::json::object()).value(), false);
    // The second record call changed nothing: both the first title and the first metadata are
    // still there.
    EXPECT_EQ(text("SELECT title || ':' || metadata_json FROM local_source_items"), R"(a:{"size":10})");
    EXPECT_EQ(item_exists(db, "local_notes", "/notes/a.md").value(), true);
    EXPECT_EQ(item_exists(db, "local_notes", "/notes/b.md").value(), false);
    // The item is known but linked to nothing yet, so the mapping holds no id, only the hash.
    EXPECT_EQ(source_item_mapping(db, "local_notes", "/notes/a.md").value(),
              (ItemMapping{std::nullopt, stable_hash("v1")}));

    ASSERT_TRUE(update_source_item(db, "local_notes", "/notes/a.md", "a2", stable_hash("v2"), "note_proposal", "p-1",
                                   nlohmann::json::object()));
    EXPECT_EQ(source_item_mapping(db, "local_notes", "/notes/a.md").value(), (ItemMapping{"p-1", stable_hash("v2")}));
    // An unknown item gives no mapping at all, which differs from a known item whose mapping has
    // an empty id.
    EXPECT_EQ(source_item_mapping(db, "local_notes", "/notes/b.md").value(), std::nullopt);
    // Updating an item that was never recorded is not an error, so success does not tell a caller
    // that a row was changed.
    EXPECT_TRUE(update_source_item(db, "local_notes", "/notes/b.md", "b", "", std::nullopt, std::nullopt,
                                   nlohmann::json::object()));
}

// What a kill or a crash left: the next start closes it, so nothing shows an import running on
// and a "scanning" source becomes due again.
TEST_F(IntegrationsStore, AStartClosesRunsLeftRunning) {
    // One run is finished and one is left running, so the closing step has to tell them apart by
    // their status.
    auto done = start_run(db, kIcsFiles, "calendar_file");
    ASSERT_TRUE(done);
    ASSERT_TRUE(finish_run(db, *done, "completed", {.imported_count = 2}, nlohmann::json::array()));
    auto left = start_run(db, kLocalNotes, "notes_files");
    ASSERT_TRUE(left);
    // Both busy states are covered: one source importing, one scanning. The others are set to
    // ready so that any source wrongly closed would show up in the list of errors.
    exec("UPDATE local_sources SET status = CASE id WHEN 'local_notes' THEN 'importing' "
         "WHEN 'macos_calendar' THEN 'scanning' ELSE 'ready' END");

    // The result counts closed runs, not sources: one run was open, while two sources are changed.
    EXPECT_EQ(close_interrupted_runs(db).value(), 1);
    // The closed run gets one failure, the reason as a JSON array with one text, and a completion
    // time. The last 1 is SQLite's value for a true comparison.
    EXPECT_EQ(text(fmt::format("SELECT status || ' ' || failure_count || ' ' || error_json || ' ' || "
                               "(completed_at IS NOT NULL) FROM local_import_runs WHERE id = '{}'",
                               *left)),
              R"(failed 1 ["Interrupted: the program stopped before the import finished."] 1)");
    EXPECT_EQ(text(fmt::format("SELECT status || ' ' || imported_count FROM local_import_runs WHERE id = '{}'", *done)),
              "completed 2");
    // The subquery sorts by id so that the joined text has a fixed order. The macOS calendar had
    // no run of its own and is reset because of its scanning status alone.
    EXPECT_EQ(text("SELECT group_concat(id || '=' || status || '/' || COALESCE(last_error, ''), ',') FROM "
                   "(SELECT * FROM local_sources WHERE status = 'error' ORDER BY id)"),
              "local_notes=error/Interrupted: the program stopped before the import finished.,"
              "macos_calendar=error/Interrupted: the program stopped before the import finished.");
    // A second call finds nothing left running, so repeating it is harmless.
    EXPECT_EQ(close_interrupted_runs(db).value(), 0);
}

// Uses a plain test without the store fixture, because the fixture's SetUp would create the
// tables. Closing runs must work as the first call on a new database.
TEST(IntegrationsSchema, ClosingRunsOnAFreshDatabaseCreatesTheStore) {
    test::TempDir dir{"integrations-fresh"};
    auto db = test::open_db(dir.path());
    EXPECT_EQ(close_interrupted_runs(db).value(), 0);
    EXPECT_EQ(test::int_of(db, "SELECT COUNT(*) FROM local_import_runs"), 0);
}

// A merge replaces the keys it is given and keeps the rest. Stored metadata that is not an object
// is dropped and the merge starts from an empty one.
TEST_F(IntegrationsStore, MetadataMerges) {
    exec("UPDATE local_sources SET metadata_json = '[1,2]' WHERE id = 'local_notes'");
    ASSERT_TRUE(merge_source_metadata(db, "local_notes", {{"path", "/notes"}}));
    EXPECT_EQ(text("SELECT metadata_json FROM local_sources WHERE id = 'local_notes'"), R"({"path":"/notes"})");

    ASSERT_TRUE(merge_source_metadata(db, "local_notes", {{"calendars", {"Work"}}, {"path", "/other"}}));
    // A patch that is not an object succeeds and changes nothing, as the unchanged text below
    // shows.
    ASSERT_TRUE(merge_source_metadata(db, "local_notes", nlohmann::json::array({"ignored"})));
    EXPECT_EQ(text("SELECT metadata_json FROM local_sources WHERE id = 'local_notes'"),
              R"({"calendars":["Work"],"path":"/other"})");

    // Setting the path also enables the source. The seeded metadata keys stay beside the new path.
    ASSERT_TRUE(set_source_path(db, "macos_contacts", "/home/me/Notes"));
    EXPECT_EQ(source_metadata(db, "macos_contacts").value(),
              (nlohmann::json{{"account_authority", "macOS Contacts"},
                              {"network", false},
                              {"path", "/home/me/Notes"},
                              {"sync_interval_minutes", 5}}));
    EXPECT_EQ(number("SELECT enabled FROM local_sources WHERE id = 'macos_contacts'"), 1);

    // Unreadable metadata and an unknown source both read as an empty object and not as an error,
    // so a caller cannot tell the two apart from this value.
    exec("UPDATE local_sources SET metadata_json = 'not json' WHERE id = 'ics_files'");
    EXPECT_EQ(source_metadata(db, "ics_files").value(), nlohmann::json::object());
    EXPECT_EQ(source_metadata(db, "no_such_source").value(), nlohmann::json::object());
}

// One row of the due rule's table. An empty change leaves the common starting state as it is, and
// want lists the due ids in the order they should run.
struct DueCase {
    const char* name;
    std::string change;   // SQL run after every source is made due
    std::vector<std::string> want;
};

// The store fixture already derives from ::testing::Test, so only the parameter interface is
// added. TestWithParam would bring in a second Test base.
class IntegrationsDueRule : public IntegrationsStore, public ::testing::WithParamInterface<DueCase> {};

// Three sources start enabled, automatic and unscheduled, and only Outlook is due. The macOS
// calendar waits for its permission and the notes for a folder path. Each case then changes what
// its name says.
TEST_P(IntegrationsDueRule, OneConditionPerCase) {
    // The outlook calendar is due; the macOS calendar is due but for its permission.
    exec("UPDATE local_sources SET enabled = 1, auto_sync = 1, sync_interval_minutes = 15, status = 'idle', "
         "next_scan_after = NULL WHERE id IN ('outlook_calendar_direct', 'macos_calendar', 'local_notes')");
    exec(GetParam().change);
    auto due = due_auto_sync_sources(db);
    ASSERT_TRUE(due) << due.error().message();
    // The order is compared as well as the members, since it decides which source runs first.
    EXPECT_EQ(*due, GetParam().want);
}

constexpr const char* kOutlook = "outlook_calendar_direct";

// Scanning keeps a source from being due, importing does not. A scheduled time equal to now counts
// as reached. In the last case the notes have no time and come first, then the calendar from 2019,
// then Outlook from 2020. Case names become test names, so they use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Store, IntegrationsDueRule,
    ::testing::Values(
        DueCase{"due", "", {kOutlook}},
        DueCase{"disabled", "UPDATE local_sources SET enabled = 0 WHERE id = 'outlook_calendar_direct'", {}},
        DueCase{"auto_sync_off", "UPDATE local_sources SET auto_sync = 0 WHERE id = 'outlook_calendar_direct'", {}},
        DueCase{"interval_zero",
                "UPDATE local_sources SET sync_interval_minutes = 0 WHERE id = 'outlook_calendar_direct'", {}},
        DueCase{"scanning", "UPDATE local_sources SET status = 'scanning' WHERE id = 'outlook_calendar_direct'", {}},
        DueCase{"importing_is_still_due",
                "UPDATE local_sources SET status = 'importing' WHERE id = 'outlook_calendar_direct'", {kOutlook}},
        DueCase{"scheduled_ahead",
                "UPDATE local_sources SET next_scan_after = datetime('now', '+1 minute') "
                "WHERE id = 'outlook_calendar_direct'",
                {}},
        DueCase{"scheduled_time_reached",
                "UPDATE local_sources SET next_scan_after = datetime('now') WHERE id = 'outlook_calendar_direct'",
                {kOutlook}},
        DueCase{"macos_granted", "UPDATE local_sources SET permission_status = 'granted' WHERE id = 'macos_calendar'",
                {"macos_calendar", kOutlook}},
        DueCase{"macos_denied",
                "UPDATE local_sources SET permission_status = 'denied_or_unavailable' WHERE id = 'macos_calendar'",
                {kOutlook}},
        DueCase{"notes_folder_blank",
                "UPDATE local_sources SET metadata_json = '{\"path\":\" \\t\"}' WHERE id = 'local_notes'", {kOutlook}},
        DueCase{"notes_folder_not_text",
                "UPDATE local_sources SET metadata_json = '{\"path\":7}' WHERE id = 'local_notes'", {kOutlook}},
        DueCase{"notes_folder_set",
                "UPDATE local_sources SET metadata_json = '{\"path\":\"/home/me/Notes\"}' WHERE id = 'local_notes'",
                {"local_notes", kOutlook}},
        DueCase{"never_run_first_then_oldest",
                "UPDATE local_sources SET next_scan_after = '2020-01-01 00:00:00' WHERE id = 'outlook_calendar_direct';"
                "UPDATE local_sources SET permission_status = 'granted', next_scan_after = '2019-01-01 00:00:00' "
                "WHERE id = 'macos_calendar';"
                "UPDATE local_sources SET metadata_json = '{\"path\":\"/n\"}' WHERE id = 'local_notes';",
                {"local_notes", "macos_calendar", kOutlook}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntegrationsStore, BackgroundSyncOnlyForExactlyTrue) {
    // Without a stored value the setting reads as off.
    EXPECT_EQ(background_sync_enabled(db).value(), false);
    for (const auto& [value, want] : std::vector<std::pair<const char*, bool>>{
             {"true", true}, {"TRUE", false}, {"1", false}, {"true ", false}}) {
        SCOPED_TRACE(value);
        // Replacing on the same key leaves a single row, so each round tests its own value.
        // Capitals, a number and a trailing space all read as off.
        ASSERT_TRUE(db.execute("INSERT OR REPLACE INTO user_profile (key, value) VALUES "
                               "('integrations.background_sync_enabled', ?1)",
                               {value}));
        EXPECT_EQ(background_sync_enabled(db).value(), want);
    }
}

// The count is of people and not of sources: it starts at 0 although the fixture has already
// seeded seven sources.
TEST_F(IntegrationsStore, CountsEveryAccountsPeople) {
    EXPECT_EQ(count(db).value(), 0);
    test::insert_filler_row(db, "people", {{"name", "Ana"}});
    test::insert_filler_row(db, "people", {{"name", "Ben"}});
    EXPECT_EQ(count(db).value(), 2);
}

TEST(IntegrationsSchema, LateColumnsAreAddedToAnOldTable) {
    test::TempDir dir{"integrations-old"};
    auto db = test::open_db(dir.path());
    // The table as it stood without the seven later columns, holding one row with a notes folder.
    // CREATE TABLE IF NOT EXISTS alone would leave such a table unchanged, so the columns have to
    // be added one by one.
    ASSERT_TRUE(db.execute_batch(
        "CREATE TABLE local_sources (id TEXT PRIMARY KEY, source_type TEXT NOT NULL, display_name TEXT NOT NULL, "
        "permission_status TEXT NOT NULL DEFAULT 'unknown', status TEXT NOT NULL DEFAULT 'idle', last_scan_at TEXT, "
        "item_count INTEGER NOT NULL DEFAULT 0, imported_count INTEGER NOT NULL DEFAULT 0, "
        "proposal_count INTEGER NOT NULL DEFAULT 0, prep_count INTEGER NOT NULL DEFAULT 0, "
        "failure_count INTEGER NOT NULL DEFAULT 0, last_error TEXT, metadata_json TEXT NOT NULL DEFAULT '{}', "
        "created_at TEXT DEFAULT (datetime('now')), updated_at TEXT DEFAULT (datetime('now')));"
        "INSERT INTO local_sources (id, source_type, display_name, metadata_json) "
        "VALUES ('local_notes', 'notes_files', 'Notes', '{\"path\":\"/n\"}');"));
    ASSERT_TRUE(ensure_schema(db));
    // SQLite refuses to add a column that already exists, so the second call must notice the
    // columns and succeed without adding them.
    ASSERT_TRUE(ensure_schema(db));
    auto columns = test::column_names(db, "local_sources");
    for (const char* late : {"enabled", "auto_sync", "sync_interval_minutes", "last_success_at", "next_scan_after",
                             "connected_at", "requires_user_action"})
        EXPECT_NE(std::find(columns.begin(), columns.end(), late), columns.end()) << late;
    // The old row takes the new columns' defaults: 01301 is enabled 0, auto_sync 1, an interval of
    // 30 and requires_user_action 1. Its own metadata is untouched.
    EXPECT_EQ(test::text_of(db, "SELECT enabled || auto_sync || sync_interval_minutes || requires_user_action || "
                                "metadata_json FROM local_sources"),
              R"(01301{"path":"/n"})");
    ASSERT_TRUE(seed_default_sources(db));
    // The existing notes row is one of the seven, so the seed adds six.
    EXPECT_EQ(test::count_rows(db, "local_sources"), 7);
}

TEST(IntegrationsSchema, FailuresOfTheBatchAndTheSeedAreReturned) {
    test::TempDir dir{"integrations-faults"};
    auto db = test::open_db(dir.path());
    // The fault is chosen by a piece of the statement's text, so rewording that statement in the
    // store means changing it here too.
    db.inject_fault({.sql_contains = "CREATE TABLE IF NOT EXISTS local_import_runs"});
    auto schema = ensure_schema(db);
    ASSERT_FALSE(schema);
    EXPECT_EQ(schema.error().message(), "disk I/O error");

    // The failed attempt must not stand in the way of a later one, which completes the schema.
    ASSERT_TRUE(ensure_schema(db));
    // The third source fails: the two before it stay written.
    db.inject_fault({.sql_contains = "INSERT INTO local_sources", .skip = 2});
    auto seed = seed_default_sources(db);
    ASSERT_FALSE(seed);
    EXPECT_EQ(seed.error().message(), "disk I/O error");
    // The sources are not written as one unit: a failure part way leaves the earlier rows behind,
    // and a later seed has to cope with a partly filled table.
    EXPECT_EQ(test::texts(db, "SELECT id FROM local_sources ORDER BY rowid"),
              (std::vector<std::string>{"macos_calendar", "macos_contacts"}));
}

// FNV-1a starts from a fixed value, then for each byte does an exclusive or and a multiplication.
// Empty input therefore gives the starting value itself. The NUL case needs its explicit length,
// since a plain literal would end at the NUL and be hashed as empty; the zero byte still causes
// one multiplication, so the results differ.
TEST(StableHash, Fnv1a64) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "cbf29ce484222325"},
        {"a", "af63dc4c8601ec8c"},
        {"foobar", "85944171f73967e8"},
        {std::string_view("\0", 1), "af63bd4c8601b7df"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(want);
        EXPECT_EQ(stable_hash(in), want);
    }
}

// One row of the chooser's table: body is the shell code that plays the dialog, and want is either
// the path or an error whose message and kind must both match.
struct ChooserCase {
    const char* name;
    std::string body;
    Result<std::string> want;
};

class IntegrationsChooser : public ::testing::TestWithParam<ChooserCase> {
protected:
    test::TempDir dir{"integrations-chooser"};
};

// The stand-in keeps its arguments one per NUL-terminated record, so line breaks stay visible.
TEST_P(IntegrationsChooser, AnswersThePathOrTheReason) {
    const auto args = dir / "args";
    // printf repeats its format for each argument. The arguments are written before the case's
    // body runs, so they are on record even when the body exits with a failure.
    const auto script = test_support::write_script(
        dir / "chooser", "printf '%s\\0' \"$@\" > '" + args.string() + "'\n" + GetParam().body);
    test::ScopedSwitches chooser(&shell::ShellSwitches::path_chooser, script.string());
    // Quotes, a backslash and a line break would be altered if the prompt passed through a shell
    // or were escaped on the way. It has to arrive unchanged as part of one argument.
    const std::string prompt = "Pick \"the\" folder\\\nsecond line";
    auto got = choose_path(ChooserMode::Folder, prompt);
    if (GetParam().want) {
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, *GetParam().want);
    } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), GetParam().want.error().message());
        // Unavailable tells the page that no chooser can open, so it offers the browser's way.
        EXPECT_EQ(got.error().kind(), GetParam().want.error().kind());
    }
    // The length is given because the text contains NULs, at which a plain literal would end. It
    // is 16 + 1 for the first option, 11 + 1 for the second and 8 for "--title=", 37 in all. The
    // prompt and its closing NUL follow.
    EXPECT_EQ(read_file(args).value(), std::string("--file-selection\0--directory\0--title=", 37) + prompt +
                                           std::string("\0", 1));
}

// Spaces and the line end around a path are trimmed, and blank output counts as a cancel. On
// failure the error text decides, not the exit code: exit 1 or 5 with nothing on stderr is a
// cancel, while any text there means Unavailable. A GLib warning loses its program, level and time
// prefix and its final colon, leaving "cannot open display".
INSTANTIATE_TEST_SUITE_P(
    Store, IntegrationsChooser,
    ::testing::Values(ChooserCase{"chosen", "printf ' /home/me/Backups \\n'", "/home/me/Backups"},
                      ChooserCase{"blank_output", "printf '  \\n'",
                                  std::unexpected(Error("No path selected", ErrorKind::Cancelled))},
                      ChooserCase{"cancelled", "exit 1", std::unexpected(Error("No path selected", ErrorKind::Cancelled))},
                      ChooserCase{"failed", "echo ' boom ' >&2; exit 1",
                                  std::unexpected(Error("boom", ErrorKind::Unavailable))},
                      ChooserCase{"glib_warning",
                                  "echo '(zenity:9371): Gtk-WARNING **: 15:22:31.048: cannot open display: ' >&2; exit 1",
                                  std::unexpected(Error("cannot open display", ErrorKind::Unavailable))},
                      ChooserCase{"failed_silently", "exit 5",
                                  std::unexpected(Error("No path selected", ErrorKind::Cancelled))}),
    [](const auto& info) { return std::string(info.param.name); });

// File mode differs from folder mode by leaving out --directory. A program that cannot be started
// gives the same Unavailable kind as one that reports an error.
TEST(IntegrationsChooserProgram, FileModeAndAChooserThatCannotStart) {
    test::TempDir dir{"integrations-chooser"};
    const auto args = dir / "args";
    test::ScopedSwitches chooser(
        &shell::ShellSwitches::path_chooser,
        test_support::write_script(dir / "chooser", "printf '%s|' \"$@\" > '" + args.string() + "'; echo /a.ics")
            .string());
    EXPECT_EQ(choose_path(ChooserMode::File, "Select an .ics calendar export").value(), "/a.ics");
    EXPECT_EQ(read_file(args).value(), "--file-selection|--title=Select an .ics calendar export|");

    // This override lies on top of the first one. Locals are destroyed in reverse order, so it is
    // undone before the script's own.
    test::ScopedSwitches missing(&shell::ShellSwitches::path_chooser, (dir / "missing").string());
    auto got = choose_path(ChooserMode::Folder, "x");
    ASSERT_FALSE(got);
    // The message is the system's text for a missing file, passed on without a prefix.
    EXPECT_EQ(got.error().message(), "No such file or directory");
    EXPECT_EQ(got.error().kind(), ErrorKind::Unavailable);
}

// Even a well-formed automation script gets a fixed error, so callers must be ready for the
// failure on this platform.
TEST(IntegrationsAutomation, StartsNothing) {
    auto got = run_jxa("Application('Calendar').calendars()");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Local automation failed: not available on this system");
}

}  // namespace
}  // namespace qv::integrations

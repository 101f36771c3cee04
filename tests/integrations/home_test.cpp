// The integrations page's payload: the card of each source (health, labels, summary, action)
// from rows and runs, and the whole home read from a real listener.db: which rows it keeps,
// whose counts, the latest backup and the background-sync status.
#include "integrations/home.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store_fixture.h"

namespace qv::integrations {
namespace {

using test_support::IntegrationsStore;

// A source with nothing wrong: enabled, granted, ready, connected and without an error. A case
// changes only the fields it is about, so the health and labels it expects follow from that change
// alone. Counts keep their defaults, which is why an unchanged notes card reads "0 files indexed".
LocalSource source(std::string id) {
    LocalSource s;
    s.id = std::move(id);
    s.enabled = true;
    s.permission_status = "granted";
    s.status = "ready";
    s.connected_at = "2026-01-01 00:00:00";
    return s;
}

// One card as the page should show it. A secondary of nullopt means the card has no second line at
// all, which is not the same as a line of zeros: the backup and direct calendar cards have none,
// while the contacts card says "0 contacts imported, 0 failures".
struct CardCase {
    const char* name;
    LocalSource source;
    std::string health;
    std::string primary;
    std::optional<std::string> secondary;
    std::string action_label;
    std::string action_kind;
    // Last and defaulted, so a case that does not name it runs with no desktop actions on offer.
    // With online_accounts_settings on, a calendar whose permission is unknown offers
    // fix_permission, but a connected one still offers sync.
    DesktopActions desktop = {};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CardCase. Without it a failing case would be printed as raw bytes instead of its name.
void PrintTo(const CardCase& c, std::ostream* os) { *os << c.name; }

class IntegrationCard : public ::testing::TestWithParam<CardCase> {};

// The list of runs passed in is empty, so the last-run summary has to be nullopt whatever the
// source's own counts say. The counts on a card come from the source row, the summary only from
// runs.
TEST_P(IntegrationCard, HealthLabelsAndAction) {
    const auto& c = GetParam();
    auto enriched = enrich_sources({c.source}, {}, c.desktop);
    // An assertion that stops the test, because the first element is read right after it.
    ASSERT_EQ(enriched.size(), 1u);
    const auto& s = enriched[0];
    EXPECT_EQ(s.health, c.health);
    EXPECT_EQ(s.primary_count_label, c.primary);
    EXPECT_EQ(s.secondary_count_label, c.secondary);
    EXPECT_EQ(s.action_label, c.action_label);
    EXPECT_EQ(s.action_kind, c.action_kind);
    EXPECT_EQ(s.last_run_summary, std::nullopt);
}

// Builds a new source for each call, so no case sees another's change. The change is a callable
// taking the source by reference, and the generic lambdas below join their assignments with commas
// to stay one expression.
template <class F>
LocalSource with(std::string id, F change) {
    auto s = source(std::move(id));
    change(s);
    return s;
}

// The cases pin which fact wins when several apply. Importing beats an error. A disabled source
// that still has connected_at counts as connected, and without it as not_connected. The contacts
// card shows the larger of two counts: 40 items and 55 imported give "55 people found". Metadata
// that does not parse leaves the card as if there were none.
INSTANTIATE_TEST_SUITE_P(
    Home, IntegrationCard,
    ::testing::Values(
        CardCase{"importing_with_an_error_is_syncing",
                 with("local_notes", [](auto& s) { s.status = "importing", s.last_error = "boom"; }), "syncing",
                 "0 files indexed", "0 proposals created, 0 failures", "Sync now", "sync"},
        CardCase{"ics_files_as_seeded",
                 with("ics_files",
                      [](auto& s) {
                          // Disabled and never connected would read as not_connected on the
                          // calendar cards below. Here the manual_fallback flag in the metadata is
                          // set, and the card is expected to offer the import instead of a
                          // connection.
                          s.enabled = false, s.connected_at.reset(), s.status = "idle";
                          s.metadata_json = R"({"manual_fallback":true,"network":false})";
                      }),
                 "manual_fallback", "0 imported events", "0 meeting prep candidates, 0 failures", "Import ICS",
                 "import_ics"},
        CardCase{"disabled_once_connected",
                 with("google_calendar_direct", [](auto& s) { s.enabled = false, s.item_count = 3; }), "connected",
                 "3 items", std::nullopt, "Sync now", "sync"},
        // Without Online Accounts settings to open, a new try is what the card offers.
        CardCase{"contacts_denied",
                 with("macos_contacts", [](auto& s) { s.permission_status = "denied"; }), "needs_attention",
                 "0 people found", "0 contacts imported, 0 failures", "Sync now", "sync"},
        CardCase{"contacts_count_the_larger",
                 with("macos_contacts", [](auto& s) { s.item_count = 40, s.imported_count = 55, s.failure_count = 2; }),
                 "connected", "55 people found", "55 contacts imported, 2 failures", "Sync now", "sync"},
        CardCase{"calendar_never_connected",
                 with("macos_calendar", [](auto& s) { s.enabled = false, s.connected_at.reset(); }), "not_connected",
                 "0 events scanned", "0 meeting prep candidates, 0 failures", "Connect calendar", "connect"},
        CardCase{"contacts_never_connected",
                 with("macos_contacts", [](auto& s) { s.enabled = false, s.connected_at.reset(); }), "not_connected",
                 "0 people found", "0 contacts imported, 0 failures", "Connect contacts", "connect"},
        CardCase{"calendar_permission_unknown",
                 with("macos_calendar", [](auto& s) { s.permission_status = "unknown", s.item_count = 7; }),
                 "needs_attention", "7 events scanned", "0 meeting prep candidates, 0 failures",
                 "Open Online Accounts", "fix_permission", {.online_accounts_settings = true}},
        CardCase{"a_connected_calendar_with_online_accounts_settings",
                 with("macos_calendar", [](auto& s) { s.item_count = 7; }), "connected", "7 events scanned",
                 "0 meeting prep candidates, 0 failures", "Sync now", "sync", {.online_accounts_settings = true}},
        CardCase{"direct_calendar_with_an_error",
                 with("outlook_calendar_direct", [](auto& s) { s.last_error = "token expired"; }), "needs_attention",
                 "0 items", std::nullopt, "Reconnect", "connect"},
        CardCase{"direct_calendar_never_connected",
                 with("google_calendar_direct", [](auto& s) { s.enabled = false, s.connected_at.reset(); }),
                 "not_connected", "0 items", std::nullopt, "Connect", "connect"},
        CardCase{"notes_still_to_set_up",
                 with("local_notes", [](auto& s) { s.requires_user_action = true, s.item_count = 9; }),
                 "needs_attention", "9 files indexed", "0 proposals created, 0 failures", "Choose folder",
                 "choose_folder"},
        CardCase{"notes_deferred",
                 with("local_notes", [](auto& s) { s.status = "needs_attention"; }), "needs_attention",
                 "0 files indexed", "0 proposals created, 0 failures", "Choose folder", "choose_folder"},
        CardCase{"denied_in_the_permission_word",
                 with("local_notes", [](auto& s) { s.permission_status = "denied_or_unavailable"; }),
                 "needs_attention", "0 files indexed", "0 proposals created, 0 failures", "Choose folder",
                 "choose_folder"},
        CardCase{"backup_never_made",
                 with("local_backup", [](auto& s) { s.metadata_json = R"({"network":false})"; }), "connected",
                 "No backup yet", std::nullopt, "Export backup", "export_backup"},
        CardCase{"backup_made",
                 with("local_backup",
                      [](auto& s) {
                          // The time is shown exactly as stored, with its +01:00 offset, and is
                          // not turned into UTC. The next case gives a path that is a number, and
                          // the card then says there is no backup yet.
                          s.metadata_json = R"({"last_backup_at":"2026-12-17T23:40:01+01:00","last_backup_path":"/b"})";
                      }),
                 "connected", "Backup ready", "Last backup 2026-12-17T23:40:01+01:00", "Export backup",
                 "export_backup"},
        CardCase{"backup_path_not_text",
                 with("local_backup", [](auto& s) { s.metadata_json = R"({"last_backup_path":3})"; }), "connected",
                 "No backup yet", std::nullopt, "Export backup", "export_backup"},
        CardCase{"metadata_not_json",
                 with("ics_files", [](auto& s) { s.metadata_json = "manual_fallback"; }), "connected",
                 "0 imported events", "0 meeting prep candidates, 0 failures", "Import ICS", "import_ics"}),
    [](const auto& info) { return std::string(info.param.name); });

// The five counts are, in order, scanned, imported, preps, proposals and failures. The order
// matters when adding a case: {5, 2, 1, 4, 1} must read as 1 meeting ready and 4 proposals, not
// the other way round.
LocalImportRun run(std::string source_id, std::string status, std::array<std::int64_t, 5> counts) {
    LocalImportRun r;
    // The id is built before source_id is moved from; after the move the string's content is
    // unspecified. Two runs of one source share an id here, so a source and its runs are matched
    // by source_id and not by this field.
    r.id = "run-" + source_id;
    r.source_id = std::move(source_id);
    r.status = std::move(status);
    r.source_item_count = counts[0];
    r.imported_count = counts[1];
    r.prep_count = counts[2];
    r.proposal_count = counts[3];
    r.failure_count = counts[4];
    return r;
}

// Neither run carries a start time, so "newest" means first in the list: enrich_sources relies on
// its caller passing runs newest first and takes the first one with the source's id.
TEST(IntegrationsRunSummary, TheSourcesNewestRunInWords) {
    struct Case {
        LocalImportRun run;
        std::string want;
    };
    // A count of zero leaves its part out of the sentence: {12, 3, 0, 0, 1} names neither meetings
    // nor proposals. With every count at zero a completed run reads "No new changes", while a
    // running one gives its status word.
    const Case cases[] = {
        {run("local_notes", "completed", {12, 3, 0, 0, 1}), "12 scanned, 3 imported, 1 failed"},
        {run("local_notes", "completed", {5, 2, 1, 4, 1}), "5 scanned, 2 imported, 1 meeting ready, 4 proposals, 1 failed"},
        {run("local_notes", "completed", {0, 0, 0, 0, 0}), "No new changes"},
        {run("local_notes", "running", {0, 0, 0, 0, 0}), "running"},
    };
    // An older run of the same source behind it is never the one summarised.
    const auto older = run("local_notes", "completed", {99, 0, 0, 0, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(enrich_sources({source("local_notes")}, {c.run, older})[0].last_run_summary, c.want);
    }
    // A source without a run of its own gets no summary, even when the list holds another source's
    // run.
    EXPECT_EQ(enrich_sources({source("local_notes")}, {run("ics_files", "completed", {1, 1, 0, 0, 0})})[0]
                  .last_run_summary,
              std::nullopt);
}

// Returns the keys in the order they were written, because ordered_json keeps insertion order;
// plain nlohmann::json would sort them. The tests that compare key lists therefore also pin the
// order of the fields.
std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : j.items()) keys.push_back(key);
    return keys;
}

struct IntegrationsPage : IntegrationsStore {
    // Records a failed read and returns an empty home so the test can go on. ASSERT macros cannot
    // be used here, since they return without a value. A test that expects the failure calls
    // integrations_home itself.
    IntegrationsHome home() {
        auto h = integrations_home(db, BackgroundSyncStatus{});
        if (!h) ADD_FAILURE() << h.error().message();
        return h.value_or(IntegrationsHome{});
    }
    // The pointer leads into h.sources, so it holds only while that home lives and is not assigned
    // again. It is null when no source has the id.
    const LocalSource* find(const IntegrationsHome& h, std::string_view id) {
        for (const auto& s : h.sources)
            if (s.id == id) return &s;
        return nullptr;
    }
    // Leaves the counts to the table's defaults, so such a run reads "No new changes". The times
    // are text in one fixed-width form, which sorts the same way as the times themselves.
    void add_run(std::string_view source_id, std::string_view started_at) {
        ASSERT_TRUE(db.execute("INSERT INTO local_import_runs (id, source_id, source_type, status, started_at) "
                               "VALUES (?1, ?2, 'x', 'completed', ?3)",
                               {new_id(), source_id, started_at}));
    }
    // Ids count up in the order of insertion, starting at run-1 for each test because GoogleTest
    // builds a new fixture every time. OnlyTheEightNewestRunsCount depends on this when it names
    // run-9 and run-10.
    std::string new_id() { return "run-" + std::to_string(++runs_); }
    int runs_ = 0;
};

TEST_F(IntegrationsPage, SourcesAsThePageGetsThem) {
    // Gives all rows the same update time, so only the tie-break decides their order and the
    // positions read below are fixed.
    exec("UPDATE local_sources SET updated_at = '2026-01-01 00:00:00'");
    nlohmann::ordered_json j = home();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"sources", "recent_runs", "pending_proposals", "prep_candidates",
                                                    "people_count", "last_backup_path", "background_sync"}));
    ASSERT_EQ(j["sources"].size(), 7u);
    const auto& calendar = j["sources"][0];
    EXPECT_EQ(keys_of(calendar),
              (std::vector<std::string>{
                  "id", "source_type", "display_name", "enabled", "auto_sync", "sync_interval_minutes",
                  "permission_status", "status", "last_scan_at", "last_success_at", "next_scan_after", "connected_at",
                  "requires_user_action", "item_count", "imported_count", "proposal_count", "prep_count",
                  "failure_count", "last_error", "metadata", "updated_at", "health", "primary_count_label",
                  "secondary_count_label", "last_run_summary", "action_label", "action_kind"}));
    // Rows updated in the same second keep the seed's order.
    EXPECT_EQ(calendar["id"], "macos_calendar");
    // The JSON type is part of the check: nlohmann::json does not treat the number 0 as equal to
    // false.
    EXPECT_EQ(calendar["enabled"], false);
    EXPECT_EQ(calendar["auto_sync"], true);
    EXPECT_EQ(calendar["metadata"]["account_authority"], "macOS Internet Accounts");
    EXPECT_EQ(calendar["last_error"], nullptr);
    EXPECT_EQ(j["sources"][3]["health"], "manual_fallback");
    EXPECT_EQ(j["sources"][3]["action_label"], "Import ICS");
    // The key list compared above is what proves this key exists. On a json that is not const,
    // operator[] adds a missing key as null, and this line alone would pass without the field.
    EXPECT_EQ(j["last_backup_path"], nullptr);
    EXPECT_EQ(keys_of(j["background_sync"]), (std::vector<std::string>{"enabled", "autostart_registered", "launch_mode"}));

    // The newest update comes first; a row that does not decode is left out; metadata that is not
    // JSON reads as an empty object.
    exec("UPDATE local_sources SET updated_at = datetime('now', '+1 minute'), metadata_json = 'nope' "
         "WHERE id = 'local_backup';"
         "UPDATE local_sources SET item_count = 'many' WHERE id = 'ics_files';");
    // Seven rows less the one that does not decode leave six. SQLite keeps 'many' as text when it
    // cannot turn it into a number, so item_count cannot be read, and that one row is dropped
    // while the page still loads.
    j = home();
    ASSERT_EQ(j["sources"].size(), 6u);
    EXPECT_EQ(j["sources"][0]["id"], "local_backup");
    EXPECT_EQ(j["sources"][0]["metadata"], nlohmann::ordered_json::object());
}

TEST_F(IntegrationsPage, OnlyTheEightNewestRunsCount) {
    // The ninth run by age. It falls outside the eight that are read, so local_notes shows no
    // summary although the table holds a run of it.
    add_run("local_notes", "2026-01-01 00:00:00");
    for (int i = 0; i < 8; ++i) add_run("ics_files", "2026-02-01 00:00:0" + std::to_string(i));
    exec("UPDATE local_import_runs SET error_json = 'not json' WHERE source_id = 'ics_files'");
    auto h = home();
    ASSERT_EQ(h.recent_runs.size(), 8u);
    EXPECT_EQ(h.recent_runs[0].started_at, "2026-02-01 00:00:07");
    EXPECT_EQ(find(h, "local_notes")->last_run_summary, std::nullopt);
    EXPECT_EQ(find(h, "ics_files")->last_run_summary, "No new changes");

    nlohmann::ordered_json first = h.recent_runs[0];
    EXPECT_EQ(keys_of(first), (std::vector<std::string>{"id", "source_id", "source_type", "status", "started_at",
                                                        "completed_at", "source_item_count", "imported_count",
                                                        "proposal_count", "prep_count", "failure_count",
                                                        "error_json"}));
    EXPECT_EQ(first["error_json"], nlohmann::ordered_json::array());

    // Within one second the run written last is the newest; a row among the eight that does not
    // decode drops out of the list.
    add_run("local_notes", "2026-02-01 00:00:07");
    // The eight newest are now run-10 and run-9, both at second 07, then run-8 down to run-3. A
    // blob in run-9's status keeps it from decoding, which leaves seven. The limit is applied
    // before decoding, so run-2 does not move up to fill the gap.
    exec("UPDATE local_import_runs SET status = X'01' WHERE id = 'run-9'");
    h = home();
    EXPECT_EQ(h.recent_runs[0].id, "run-10");
    EXPECT_EQ(h.recent_runs.size(), 7u);
}

TEST_F(IntegrationsPage, CountsOfTheActiveScopeAndEveryonesPeople) {
    // The doubled scope is deliberate. Two rows against one make the expected 2 differ both from
    // the other account's 1 and from the total of 3.
    for (const char* scope : {"local_legacy", "local_legacy", "account:other"}) {
        test::insert_filler_row(db, "note_proposals", {{"status", "pending"}, {"local_scope", scope}});
        test::insert_filler_row(db, "meeting_prep", {{"status", "prep"}, {"local_scope", scope}});
    }
    test::insert_filler_row(db, "note_proposals", {{"status", "accepted"}, {"local_scope", "local_legacy"}});
    test::insert_filler_row(db, "meeting_prep", {{"status", "done"}, {"local_scope", "local_legacy"}});
    test::insert_filler_row(db, "people", {{"name", "Ana"}});

    // No account has been set yet, so the active scope is local_legacy. The accepted proposal and
    // the finished prep are in that scope too and must not be counted.
    auto h = home();
    EXPECT_EQ(h.pending_proposals, 2);
    EXPECT_EQ(h.prep_candidates, 2);
    EXPECT_EQ(h.people_count, 1);

    auto scope = db.set_active_local_account("dana@example.com");
    ASSERT_TRUE(scope);
    // The scope comes from what set_active_local_account returned, so the test does not depend on
    // how an account name becomes a scope. After the switch only this proposal counts, no prep
    // does, and people go on being counted across accounts.
    test::insert_filler_row(db, "note_proposals", {{"status", "pending"}, {"local_scope", *scope}});
    test::insert_filler_row(db, "people", {{"name", "Ben"}});
    h = home();
    EXPECT_EQ(h.pending_proposals, 1);
    EXPECT_EQ(h.prep_candidates, 0);
    EXPECT_EQ(h.people_count, 2);
}

TEST_F(IntegrationsPage, LastBackupPathOnlyFromAStringInJson) {
    // The cases run in order on one database. The DELETE has to stay last, because an UPDATE after
    // it would match no row and test nothing. The others cover a number, JSON cut off halfway, and
    // an array where an object is expected.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"UPDATE local_sources SET metadata_json = '{\"last_backup_path\":\"/b/x.json\"}' WHERE id = 'local_backup'",
         "/b/x.json"},
        {"UPDATE local_sources SET metadata_json = '{\"last_backup_path\":7}' WHERE id = 'local_backup'",
         std::nullopt},
        {"UPDATE local_sources SET metadata_json = '{\"last_backup_path\":' WHERE id = 'local_backup'", std::nullopt},
        {"UPDATE local_sources SET metadata_json = '[\"/b/x.json\"]' WHERE id = 'local_backup'", std::nullopt},
        {"DELETE FROM local_sources WHERE id = 'local_backup'", std::nullopt},
    };
    for (const auto& [change, want] : cases) {
        SCOPED_TRACE(change);
        exec(change);
        EXPECT_EQ(home().last_backup_path, want);
    }
}

// A count that cannot be read fails the whole home instead of showing as zero, and SQLite's own
// message is passed on unchanged.
TEST_F(IntegrationsPage, AFailingCountFailsTheHome) {
    exec("DROP TABLE note_proposals");
    auto h = integrations_home(db, BackgroundSyncStatus{});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "no such table: note_proposals");
}

// The three fields have separate origins: enabled from the stored setting, autostart_registered
// from the callback, and launch_mode from the flag passed in. Changing all three between the two
// calls shows that each is followed.
TEST_F(IntegrationsPage, BackgroundStatus) {
    ASSERT_TRUE(db.execute(
        "INSERT INTO user_profile (key, value) VALUES ('integrations.background_sync_enabled', 'true')"));
    auto launched = background_status(db, true, [] { return true; });
    ASSERT_TRUE(launched);
    nlohmann::ordered_json j = *launched;
    EXPECT_EQ(j.dump(), R"({"enabled":true,"autostart_registered":true,"launch_mode":"background"})");

    // Of the two values tried, 'true' switches syncing on and 'yes' reads as off without an error.
    // A null callback gives autostart_registered as false.
    exec("UPDATE user_profile SET value = 'yes'");
    auto visible = background_status(db, false, nullptr);
    ASSERT_TRUE(visible);
    j = *visible;
    EXPECT_EQ(j.dump(), R"({"enabled":false,"autostart_registered":false,"launch_mode":"visible"})");

    // A setting that cannot be read at all is an error, unlike a value that is merely not
    // understood.
    exec("DROP TABLE user_profile");
    EXPECT_FALSE(background_status(db, false, nullptr));
}

}  // namespace
}  // namespace qv::integrations

// The meeting alert and meeting-sync commands as the page meets them: the real bridge and
// dispatcher, a real listener.db in the app data folder, an in-memory secret store and a
// scripted double of the workspace service.
#include <gtest/gtest.h>

#include <ctime>

#include <nlohmann/json.hpp>

#include "commands/meeting_alert_commands.h"
#include "commands/meeting_sync_commands.h"
#include "core/fs.h"
#include "core/runtime.h"
#include "db/database.h"
#include "db/preps.h"
#include "db/sessions.h"
#include "db/state.h"
#include "main/command_bodies.h"
#include "main/dispatcher.h"
#include "shell/shell.h"
#include "support/bridge_client.h"
#include "support/fake_llm_server.h"
#include "support/fake_secrets.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;

using Names = std::map<std::string, std::string>;
// A signed-in workspace identity. The organisation id also becomes part of the settings keys, as
// the test on separate workspaces shows.
const Names kWorkspace = {{"account-email", "dana@acme.example"},
                          {"account-mode", "corporate"},
                          {"account-org-id", "org-1"},
                          {"device-token", "tok-1"}};
// The same person without an organisation or a device token.
const Names kPersonal = {{"account-email", "dana@acme.example"}, {"account-mode", "personal"}};

// The order of the members matters, since they are destroyed from the last to the first: the shell
// goes before the dispatcher it calls, and both go before the runtime, the events and the database
// that the services hold pointers to. The temporary folder goes last.
struct MeetingCommands : ::testing::Test {
    test::TempDir dir{"meeting-commands"};
    test::ScopedHome home{dir.path()};
    test::ScopedEnv zone{"TZ", "UTC"};
    test::LogCapture log{true};
    std::shared_ptr<test::FakeSecrets> secrets = std::make_shared<test::FakeSecrets>();
    std::filesystem::path app_dir;
    std::optional<db::Database> database;
    test::RecordedEvents events;
    std::atomic<int> notifications{0};
    test::FakeLlmServer workspace;
    Runtime runtime{Runtime::Options{.task_threads = 1, .blocking_threads = 4}};
    std::unique_ptr<main::Dispatcher> dispatcher;
    std::unique_ptr<shell::Shell> shell;

    void SetUp() override {
        // The zone member has already set TZ; this makes the C library read it again.
        tzset();
        // The object is shared with the tests, so a change to secrets->names is seen by the next
        // command without installing anything again.
        memory::install_account_secrets(secrets);
        // Depends on the home member, which has already pointed HOME into the temporary folder.
        app_dir = *app_data_dir();
        ASSERT_TRUE(create_private_dir(app_dir));
        auto opened = db::Database::open(app_dir);
        ASSERT_TRUE(opened) << opened.error().describe();
        database.emplace(std::move(*opened));
        dispatcher = std::make_unique<main::Dispatcher>(runtime);
        // The services get pointers to members of this fixture, so the database has to be open
        // before this. The sync address is that of the scripted double, so a push ends there.
        dispatcher->install(
            commands::CommandServices()
                .add(*database)
                .keep(integrations::alerts::AlertApp{.events = &events, .notify = [this](auto, auto) { ++notifications; }})
                .keep(integrations::meeting_sync::SyncApp{.db = &*database,
                                                          .events = &events,
                                                          .runtime = &runtime,
                                                          .options = {.base_address = workspace.url()}}));
        // Started after the commands are installed, so no request can meet a dispatcher without
        // them.
        auto started =
            shell::Shell::start({.headless = true, .ipc = dispatcher.get(), .print_line = [](const std::string&) {}});
        ASSERT_TRUE(started) << started.error().describe();
        shell = std::move(*started);
        // Needed by call, which takes its token from the address of this window.
        ASSERT_TRUE(shell->open_window({.label = "main", .title = "main"}));
    }
    // Sends the command over the bridge as the main window would, with a new client and a freshly
    // read token each time.
    test::HttpReply call(const std::string& command, const nlohmann::json& args = nlohmann::json::object()) {
        test::BridgeClient client(shell->bridge().port());
        return client.call(command, args.dump(), test::token_of(*shell->bridge().window_address("main")));
    }
    // A failed query or one without a row gives -1, so it cannot be mistaken for an empty table.
    std::int64_t alert_rows() {
        auto n = database->query_one("SELECT COUNT(*) FROM meeting_alert_state", {},
                                     [](const db::Statement& row) { return row.int64(0); });
        return n && *n ? **n : -1;
    }
};

// A start 60 seconds ahead is due as a "soon" alert. The second run finds the same prep still due
// but already alerted, so it answers 0 and adds neither an event nor a notification.
TEST_F(MeetingCommands, RunDueMeetingAlertsAnswersTheNumberRaised) {
    ASSERT_TRUE(db::create_meeting_prep(*database, "p1", "Standup", std::nullopt, std::nullopt, std::nullopt));
    ASSERT_TRUE(db::update_meeting_prep_field(*database, "p1", "scheduled_start_at",
                                              to_sqlite_utc(std::chrono::system_clock::now() + 60s)));
    // Set in its own step, as create_meeting_prep is not given this mark or a start time.
    ASSERT_TRUE(db::update_meeting_prep_field(*database, "p1", "is_likely_meeting", "1"));
    EXPECT_EQ(call("run_due_meeting_alerts").body, "1");
    EXPECT_EQ(call("run_due_meeting_alerts").body, "0");
    ASSERT_EQ(events.named("meeting-alert:due").size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(events.payloads("meeting-alert:due")[0])["alert_kind"], "soon");
    EXPECT_EQ(notifications.load(), 1);
}

// Both variables are unset after SetUp has opened the database, so the failure shows that the
// command looks for the folder on each run and does not rely on the open database.
TEST_F(MeetingCommands, RunDueMeetingAlertsNeedsTheAppFolder) {
    test::ScopedEnv no_xdg("XDG_DATA_HOME", nullptr);
    test::ScopedEnv no_home("HOME", nullptr);
    auto r = call("run_due_meeting_alerts");
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body, "No app dir: Cannot find the app data folder: neither XDG_DATA_HOME nor HOME is set");
}

// "null" is the answer of a command that succeeded without a result, so an unknown prep is not an
// error. The row count shows that no state was left behind for it.
TEST_F(MeetingCommands, DismissingAnUnknownPrepAnswersNullAndStoresNothing) {
    EXPECT_EQ(call("dismiss_meeting_alert", {{"prepId", "no-such-prep"}, {"alertKind", "soon"}}).body, "null");
    EXPECT_EQ(alert_rows(), 0);
}

// An identity with the replies to reading the options and to switching auto off. A want_set_auto
// of "null" stands for success; any other text is the refusal.
struct SettingsCase {
    const char* name;
    Names identity;
    std::string want_settings;
    std::string want_set_auto;
};

struct SyncSettings : MeetingCommands, ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SyncSettings, OnlyAWorkspaceAccountHasOptions) {
    const auto& c = GetParam();
    secrets->names = c.identity;
    // Read before the write below, so it shows the defaults even for the workspace account, whose
    // auto option is then changed.
    EXPECT_EQ(call("get_meeting_sync_settings").body, c.want_settings);
    EXPECT_EQ(call("set_meeting_sync_setting", {{"key", "auto"}, {"value", false}}).body, c.want_set_auto);
    // The account check comes before the key is looked at.
    if (c.want_set_auto != "null") {
        // "Auto" is not a known key, yet the refusal is about the account.
        EXPECT_EQ(call("set_meeting_sync_setting", {{"key", "Auto"}, {"value", true}}).body, c.want_set_auto);
    }
}

constexpr const char* kOnlyWorkspace = "Meeting-sync settings are only available for workspace accounts.";

// Reading works without a workspace account and gives all options as false, while writing is
// refused. For a workspace, auto starts as true and include_raw as false.
INSTANTIATE_TEST_SUITE_P(
    MeetingCommands, SyncSettings,
    ::testing::Values(
        SettingsCase{"signed_out", {}, R"({"auto":false,"corporate":false,"include_raw":false})", kOnlyWorkspace},
        SettingsCase{"personal", kPersonal, R"({"auto":false,"corporate":false,"include_raw":false})",
                     kOnlyWorkspace},
        SettingsCase{"untouched_workspace", kWorkspace, R"({"auto":true,"corporate":true,"include_raw":false})",
                     "null"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MeetingCommands, EachWorkspaceKeepsItsOwnOptions) {
    secrets->names = kWorkspace;
    EXPECT_EQ(call("set_meeting_sync_setting", {{"key", "auto"}, {"value", false}}).body, "null");
    EXPECT_EQ(call("set_meeting_sync_setting", {{"key", "include_raw"}, {"value", true}}).body, "null");
    EXPECT_EQ(call("get_meeting_sync_settings").body, R"({"auto":false,"corporate":true,"include_raw":true})");
    // The option is stored as text under a key that ends in the organisation id, which keeps the
    // workspaces apart.
    EXPECT_EQ(db::get_setting(*database, "meeting_sync_auto:org-1"), "false");

    // Keys are matched with their case, so this is refused although "auto" exists.
    auto unknown = call("set_meeting_sync_setting", {{"key", "Auto"}, {"value", true}});
    EXPECT_NE(unknown.status, 200);
    EXPECT_EQ(unknown.body, "Unknown meeting-sync setting: Auto");

    // Changing the organisation alone brings back the defaults: what org-1 stored is not seen by
    // org-2.
    secrets->names["account-org-id"] = "org-2";
    EXPECT_EQ(call("get_meeting_sync_settings").body, R"({"auto":true,"corporate":true,"include_raw":false})");
}

// A secret that cannot be read must not be taken for being signed out, which would answer with all
// options false and hide the failure.
TEST_F(MeetingCommands, AnUnreadableIdentityFailsBothSettingsCommands) {
    secrets->names = kWorkspace;
    secrets->failing_reads.insert("account-email");
    EXPECT_EQ(call("get_meeting_sync_settings").body, "Keyring error: read refused");
    EXPECT_EQ(call("set_meeting_sync_setting", {{"key", "auto"}, {"value", true}}).body, "Keyring error: read refused");
}

TEST_F(MeetingCommands, SyncNowTwiceQuicklyPushesOnce) {
    secrets->names = kWorkspace;
    ASSERT_TRUE(db::create_session(*database, "s1", "Weekly sync"));
    ASSERT_TRUE(db::set_setting(*database, "meeting_sync_auto:org-1", "false"));   // a manual push still goes
    // The delay keeps the first push open while the second call arrives. Without it the first
    // could be finished by then, and the second would be a push of its own.
    workspace.push({.body = "{}", .delay = 500ms});
    EXPECT_EQ(call("sync_meeting_now", {{"sessionId", "s1"}}).body, "null");
    EXPECT_EQ(call("sync_meeting_now", {{"sessionId", "s1"}}).body, "null");
    // The commands answer before the push is done, so both waits are needed before anything is
    // counted: one for the end of the first push, one for the skipped second.
    ASSERT_TRUE(test::wait_until([&] { return events.named("meeting-sync://state").size() == 2; }));
    ASSERT_TRUE(test::wait_until(
        [&] { return log.contains("[meeting_sync] session s1 already syncing — skipping duplicate trigger"); }));
    EXPECT_EQ(workspace.request_count(), 1u);
    std::vector<std::string> states;
    for (const auto& p : events.payloads("meeting-sync://state"))
        states.push_back(nlohmann::json::parse(p)["state"]);
    // The order counts, and the skipped trigger adds no state of its own, so the page sees a
    // single run.
    EXPECT_EQ(states, (std::vector<std::string>{"syncing", "synced"}));
}

}  // namespace
}  // namespace qv::commands

// The background update check on manual timers with a scripted updater: when it checks, when it
// holds back for a meeting, what each outcome logs, and the announcement a page receives over
// the real bridge; one pass with the real updater against the update service's double. Then the
// restart command.
#include "main/updater_driver.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/runtime.h"
#include "session/app_state.h"
#include "main/dispatcher.h"
#include "shell/bridge.h"
#include "shell/updater.h"
#include "core/fs.h"
#include "support/bridge_client.h"
#include "support/fake_llm_server.h"
#include "support/log_capture.h"
#include "support/manual_timers.h"
#include "support/temp_dir.h"
#include "support/update_package.h"

namespace qv::main {
namespace updater_driver_test {

using namespace std::chrono_literals;

// What the scripted updater answers; a failure text stands for that step failing.
struct UpdaterScript {
    // Read by the fixture's factory, not by ScriptedUpdater: when it is set no updater exists, so
    // the fields below have no effect.
    std::optional<std::string> build_error;
    std::optional<std::string> not_own_folder;   // the program's folder is the system's
    std::optional<std::string> check_error;
    std::optional<std::string> version;         // nullopt: nothing newer
    std::optional<std::string> download_error;  // before the download completed
    std::optional<std::string> install_error;   // after it (signature, installation)
    // Runs inside check() before its outcome is decided, which lets a test change the meeting flag
    // between the start of a pass and its download.
    std::function<void()> during_check;
};

// Kept outside the updater because the factory makes a new ScriptedUpdater at each call, so counts
// inside it would start again from zero.
struct UpdaterCounts {
    int builds = 0;
    int checks = 0;
    int downloads = 0;
};

// Holds the script and the counts by reference, so both must outlive it; a script changed after
// construction still takes effect.
class ScriptedUpdater final : public shell::Updater {
public:
    ScriptedUpdater(const UpdaterScript& script, UpdaterCounts& counts) : script_(script), counts_(counts) {}
    Status installable() const override {
        if (script_.not_own_folder) return fail(*script_.not_own_folder);
        return {};
    }
    Result<std::optional<shell::AvailableUpdate>> check() override {
        ++counts_.checks;
        if (script_.during_check) script_.during_check();
        if (script_.check_error) return fail(*script_.check_error);
        // An empty optional in a successful Result means nothing newer, which the driver must tell
        // apart from a failed check; check_error wins when both it and version are set.
        if (!script_.version) return std::optional<shell::AvailableUpdate>();
        return std::optional(shell::AvailableUpdate{*script_.version});
    }
    Status download_and_install(const shell::AvailableUpdate&, const std::function<void()>& on_downloaded) override {
        ++counts_.downloads;
        if (script_.download_error) return fail(*script_.download_error);
        // The callback sits between the two failures: download_error returns before it,
        // install_error after it, so only the second leaves a "staged for restart" line in the
        // log.
        on_downloaded();
        if (script_.install_error) return fail(*script_.install_error);
        return {};
    }

private:
    const UpdaterScript& script_;
    UpdaterCounts& counts_;
};

struct RecordedEvents final : EventSink {
    std::vector<std::pair<std::string, std::string>> sent;
    // The pair is built from the views as owned strings, so a record stays valid after the
    // caller's buffers are gone.
    void deliver(std::string_view event, std::string_view payload) override { sent.emplace_back(event, payload); }
};

// The drivers keep references into these members. Each test holds its driver as a local, so it is
// destroyed before the fixture's timers, flag, script and counts.
struct DriverTest : ::testing::Test {
    test::LogCapture log{true};
    test::ManualTimers timers;
    MeetingActiveFlag meeting;
    RecordedEvents recorded;
    UpdaterScript script;
    UpdaterCounts counts;

    // The sink and the flag are parameters so that a test can put a real bridge behind the driver
    // or pass a null flag. Passes are scheduled on the manual timers, so time moves only through
    // advance().
    std::unique_ptr<UpdaterDriver> driver(EventSink& events, const MeetingActiveFlag* flag) {
        return std::make_unique<UpdaterDriver>(
            flag, events,
            UpdaterDriverOptions{
                .build_updater = [this]() -> Result<std::unique_ptr<shell::Updater>> {
                    // Counted before the scripted failure, so builds == 0 proves that the driver
                    // never reached the factory at all.
                    ++counts.builds;
                    if (script.build_error) return fail(*script.build_error);
                    return std::make_unique<ScriptedUpdater>(script, counts);
                },
                .schedule = [this](auto d, auto fn) { return timers.schedule(d, std::move(fn)); }});
    }
    std::unique_ptr<UpdaterDriver> driver() { return driver(recorded, &meeting); }
};

TEST_F(DriverTest, FirstCheckAtSixtySecondsThenEverySixHours) {
    auto d = driver();
    d->start();
    // Each deadline is tested from both sides: nothing at 59 s, a check at 60 s, then nothing for
    // 21599 s and the second check at 21600 s after the first.
    timers.advance(59s);
    EXPECT_EQ(counts.checks, 0);
    timers.advance(1s);
    EXPECT_EQ(counts.checks, 1);
    timers.advance(21599s);
    EXPECT_EQ(counts.checks, 1);
    timers.advance(1s);
    EXPECT_EQ(counts.checks, 2);
    EXPECT_TRUE(log.lines().empty()) << "nothing newer is silent";
}

TEST_F(DriverTest, ARecordingThroughoutDefersEveryFiveMinutesAndNeverChecks) {
    meeting.set(true);
    auto d = driver();
    d->start();
    // 60 + 3 * 300 = 960 s covers the passes at 60, 360, 660 and 960 s, hence four log lines. No
    // build is counted because the flag is looked at before an updater is made.
    timers.advance(60s + 3 * 300s);
    EXPECT_EQ(log.lines(), std::vector<std::string>(4, "[updater] meeting active, deferring update check"));
    EXPECT_EQ(counts.builds, 0);
    meeting.set(false);
    timers.advance(300s);
    EXPECT_EQ(counts.checks, 1);
}

TEST_F(DriverTest, WithoutTheMeetingFlagItDefers) {
    auto d = driver(recorded, nullptr);
    // run_one_check() makes a single pass without start() and returns the wait until the next one.
    // A null flag counts as a running meeting here, whereas restart_for_update() goes ahead on
    // null.
    EXPECT_EQ(d->run_one_check(), 300s);
    EXPECT_EQ(counts.builds, 0);
}

TEST_F(DriverTest, ARecordingThatStartsDuringTheCheckStopsTheDownload) {
    script.version = "1.2.3";
    // The flag is still clear when the pass begins, so the check goes through; only a second look
    // at the flag after check() can hold the download back.
    script.during_check = [this] { meeting.set(true); };
    auto d = driver();
    d->start();
    timers.advance(60s);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[updater] update available: 1.2.3"});
    EXPECT_EQ(counts.downloads, 0);
    EXPECT_TRUE(recorded.sent.empty());
    // The abandoned pass is retried after five minutes, not six hours: at 359 s the log still has
    // its one line, and at 360 s the next pass finds the meeting active.
    timers.advance(299s);
    EXPECT_EQ(log.lines().size(), 1u);
    timers.advance(1s);
    EXPECT_EQ(log.lines().back(), "[updater] meeting active, deferring update check");
}

struct FailureCase {
    const char* name;
    UpdaterScript script;
    // The whole expected log in order, so an additional line fails the case as well as a missing
    // one.
    std::vector<std::string> lines;
};

class DriverFailure : public DriverTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DriverFailure, LogsAndWaitsSixHoursWithoutAnnouncing) {
    script = GetParam().script;
    auto d = driver();
    // A failed pass waits the full six hours, the same as a successful one; the five-minute wait
    // belongs to meetings only.
    EXPECT_EQ(d->run_one_check(), 21600s);
    EXPECT_EQ(log.lines(), GetParam().lines);
    EXPECT_TRUE(recorded.sent.empty());
}

// The system_folder case also scripts a newer version, so its single log line shows that
// installable() is asked before check(). The last two cases differ in whether the download
// completed before the failure.
INSTANTIATE_TEST_SUITE_P(
    Updater, DriverFailure,
    ::testing::Values(
        FailureCase{"not_buildable",
                    {.build_error = "no update-signing public key in this build"},
                    {"[updater] updater plugin not configured: no update-signing public key in this build"}},
        FailureCase{"system_folder",
                    {.not_own_folder = "The program is managed by the system", .version = "1.2.3"},
                    {"[updater] The program is managed by the system; not checking"}},
        FailureCase{"check_error",
                    {.check_error = "HTTP 503"},
                    {"[updater] check failed: HTTP 503"}},
        FailureCase{"download_error",
                    {.version = "1.2.3", .download_error = "connection reset"},
                    {"[updater] update available: 1.2.3", "[updater] download_and_install failed: connection reset"}},
        FailureCase{"bad_signature",
                    {.version = "1.2.3", .install_error = "signature does not verify"},
                    {"[updater] update available: 1.2.3", "[updater] update download complete, staged for restart",
                     "[updater] download_and_install failed: signature does not verify"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverTest, ThisBuildsUpdaterCannotBeBuiltSoNothingIsChecked) {
    auto d = std::make_unique<UpdaterDriver>(
        &meeting, recorded,
        UpdaterDriverOptions{.build_updater = [] { return shell::build_updater(shell::app_config().updater); },
                             .schedule = [this](auto dl, auto fn) { return timers.schedule(dl, std::move(fn)); }});
    EXPECT_EQ(d->run_one_check(), 21600s);
    ASSERT_EQ(log.lines().size(), 1u);
    // Only the prefix is compared, since the reason after it comes from the real build_updater()
    // and not from the script.
    EXPECT_TRUE(log.lines()[0].starts_with("[updater] updater plugin not configured: ")) << log.lines()[0];
}

// The page hears of the installed update through the real bridge.
TEST_F(DriverTest, AnInstalledUpdateIsAnnouncedToThePage) {
    auto bridge = shell::Bridge::start({}).value();
    const auto token = bridge->add_window("main");
    struct ToBridge final : EventSink {
        shell::Bridge& bridge;
        explicit ToBridge(shell::Bridge& b) : bridge(b) {}
        void deliver(std::string_view event, std::string_view payload) override { bridge.emit(event, payload); }
    } events(*bridge);
    test::EventReader page(bridge->port(), token);
    // The announcement is sent once per pass, so the page's stream must be open before the timers
    // move.
    ASSERT_TRUE(test::wait_until([&] { return bridge->stream_count("main") > 0; }));

    script.version = "1.2.3";
    auto d = driver(events, &meeting);
    d->start();
    timers.advance(60s);
    // Filtered by prefix because a real bridge is running beside the driver and its log lines are
    // not the subject here.
    EXPECT_EQ(log.lines_starting("[updater]"), (std::vector<std::string>{"[updater] update available: 1.2.3",
                                                                         "[updater] update download complete, staged for restart"}));
    const std::string want = R"({"event":"update://pending-restart","payload":{"version":"1.2.3"}})";
    // The event crosses a real connection and arrives in its own time, so the page's text is
    // polled instead of being read once.
    EXPECT_TRUE(test::wait_until([&] { return page.text().find(want) != std::string::npos; })) << page.text();
    timers.advance(21600s);
    EXPECT_EQ(counts.checks, 2) << "nothing is remembered between passes";
}

// The real updater: one pass against the update service's double installs and announces.
TEST_F(DriverTest, OnePassWithTheRealUpdaterInstallsAndAnnounces) {
    namespace fs = std::filesystem;
    test::TempDir dir("driver-update");
    test::make_install_folder(dir / "app", "old");
    // The key is made for this run: it signs the package below, and its public half goes to the
    // updater as pubkey, so the signature can verify.
    const auto key = test::MinisignTestKey::generate();
    const std::string package = test::tar_gz(test::program_entries("v1.2.3"));
    test::FakeLlmServer service;
    // The replies are queued in the order the pass asks for them: first the manifest from /m,
    // whose url points back at this service, then the package itself.
    service.push({.body = nlohmann::json{{"version", "1.2.3"},
                                         {"url", service.url() + "/pkg.tar.gz"},
                                         {"signature", key.sign_release(package, "1.2.3")}}
                              .dump()});
    service.push({.body = package});
    UpdaterDriver d(&meeting, recorded,
                    {.build_updater =
                         [&] {
                             // The current version must be lower than the manifest's 1.2.3, or the
                             // pass would find nothing to install.
                             return shell::build_updater(
                                 {.endpoints = {service.url() + "/m"}, .pubkey = key.setting()},
                                 {.current_version = "1.0.0", .program_dir = dir / "app", .cache_dir = dir / "cache"});
                         },
                     .schedule = [this](auto dl, auto fn) { return timers.schedule(dl, std::move(fn)); }});
    EXPECT_EQ(d.run_one_check(), 21600s);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[updater] update available: 1.2.3",
                                                     "[updater] update download complete, staged for restart"}));
    EXPECT_EQ(recorded.sent, (std::vector<std::pair<std::string, std::string>>{
                                 {"update://pending-restart", R"({"version":"1.2.3"})"}}));
    // The folder began with "old" contents, so finding v1.2.3 shows that the file was really
    // replaced; an unreadable file becomes an empty string and fails the check.
    EXPECT_NE(read_file(dir / "app" / "quorvane-listener").value_or("").find("v1.2.3"), std::string::npos);
}

TEST_F(DriverTest, DestroyedItCancelsTheNextPass) {
    auto d = driver();
    d->start();
    // start() has already scheduled the pass at 60 s. If destruction left it pending, the hour
    // below would run it on a driver that no longer exists.
    d.reset();
    timers.advance(1h);
    EXPECT_EQ(counts.builds, 0);
}

TEST(RelaunchForUpdate, RefusedWhileAMeetingRecordsOtherwiseRestarts) {
    test::LogCapture log(true);
    MeetingActiveFlag meeting;
    int restarts = 0;
    auto restart = [&]() -> Status {
        ++restarts;
        return {};
    };
    meeting.set(true);
    auto refused = restart_for_update(&meeting, restart);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Cannot restart to apply update while a meeting session is actively recording.");
    EXPECT_EQ(restarts, 0);
    // A refusal comes before both the log line and the restart call, so it leaves no trace beyond
    // the returned error.
    EXPECT_TRUE(log.lines().empty());

    meeting.set(false);
    EXPECT_TRUE(restart_for_update(&meeting, restart));
    EXPECT_TRUE(restart_for_update(nullptr, restart)) << "no flag yet: nothing records";
    EXPECT_EQ(restarts, 2);
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, "[updater] user requested restart to apply update"));
}

// Through the dispatcher the answer comes on the calling thread, before dispatch() returns.
TEST(RelaunchForUpdate, TheCommandAnswersOnTheDeliveringThread) {
    test::LogCapture log(true);
    Runtime runtime(Runtime::Options{.task_threads = 1, .blocking_threads = 1});
    Dispatcher dispatcher(runtime);
    MeetingActiveFlag meeting;
    meeting.set(true);
    bool restarted = false;
    register_relaunch_for_update(dispatcher, meeting, [&]() -> Status {
        restarted = true;
        return fail("restart /x: No such file or directory");
    });
    // Empty means not answered yet. It is cleared before each dispatch, so an answer left from the
    // previous call cannot pass for a new one.
    std::optional<Result<std::string>> answer;
    auto call = [&] {
        answer.reset();
        ASSERT_TRUE(dispatcher.dispatch({"relaunch_for_update", "{}", "main"}, [&](Result<std::string> r) { answer = r; }));
        // Checked straight after dispatch() with no waiting: an answer handed to one of the
        // runtime's threads could still be outstanding here.
        ASSERT_TRUE(answer);
    };
    call();
    EXPECT_EQ(answer->error().message(), "Cannot restart to apply update while a meeting session is actively recording.");
    meeting.set(false);
    call();
    EXPECT_TRUE(restarted);
    // When the restart itself fails, its error reaches the caller word for word.
    EXPECT_EQ(answer->error().message(), "restart /x: No such file or directory");
}

}  // namespace updater_driver_test
}  // namespace qv::main

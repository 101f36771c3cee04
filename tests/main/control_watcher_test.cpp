// The control folder driven tick by tick: requests become events and delayed fallbacks (run by
// hand here instead of after 750 ms), mute/unmute set the flag, status.json every 4th tick.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/events.h"
#include "core/fs.h"
#include "session/app_state.h"
#include "session/session_start.h"
#include "main/control_watcher.h"
#include "main/memory_watch.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Copies both views into strings, since they need not outlive the call, and keeps the order of
// delivery.
struct RecordedEvents final : EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    void deliver(std::string_view event, std::string_view payload) override { events.emplace_back(event, payload); }
};

struct ControlTest : ::testing::Test {
    test::TempDir dir{"control"};
    fs::path folder = dir.path() / "control";
    std::unique_ptr<AppState> state = make_state();
    RecordedEvents events;
    ManualClock clock;
    // Reports no reading and frees nothing, so the real memory use of the test process has no part
    // in the results.
    MemoryWatch memory{*state, {.rss_kb = [] { return std::optional<std::uint64_t>(); }, .relieve = [] { return std::uint64_t{0}; }}};
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
    std::vector<StartRequest> starts;
    int stops = 0;
    std::unique_ptr<ControlWatcher> watcher;
    test::LogCapture log{true};

    // Runs while the fixture's members are still being initialised, so it may use dir but nothing
    // declared after state. It also creates the control folder, without which the files written by
    // drop would silently fail to open.
    std::unique_ptr<AppState> make_state() {
        auto db = db::Database::open(dir.path());
        EXPECT_TRUE(db);
        EXPECT_TRUE(create_private_dir(dir.path() / "control"));
        return std::make_unique<AppState>(AppState::Parts{.db = std::move(*db), .app_data_dir = dir.path()});
    }

    // Builds the watcher, replacing an earlier one. With false, both session callbacks stay empty,
    // which stands for a program that cannot record.
    void make_watcher(bool with_sessions = true) {
        ControlWatcherOptions o;
        if (with_sessions) {
            o.sessions.start_session = [this](const StartRequest& r) -> Result<std::string> {
                starts.push_back(r);
                // Leaves the state as a running meeting would, flag and id both set. A later start
                // request sees this and is skipped unless the test resets it.
                state->is_recording.set(true);
                state->current_session_id.set("11111111-2222-3333-4444-555555555555");
                return std::string("11111111-2222-3333-4444-555555555555");
            };
            o.sessions.stop_session = [this]() -> Status {
                ++stops;
                // Clears the flag but keeps the session id.
                state->is_recording.set(false);
                return {};
            };
        }
        o.schedule = [this](std::chrono::milliseconds d, std::function<void()> fn) { scheduled.emplace_back(d, std::move(fn)); };
        o.clock = &clock;
        watcher = std::make_unique<ControlWatcher>(*state, events, memory, folder, std::move(o));
    }

    void SetUp() override { make_watcher(); }

    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next tick. Without content it makes an empty file, which is enough for stop, mute and
    // unmute.
    void drop(const std::string& name, const std::string& content = "") { std::ofstream(folder / name) << content; }
    void run_scheduled() {
        // Takes the queue out before running it: a function that schedules more work then appends
        // to the member and not to the vector being walked. The clear is needed because a
        // moved-from vector has no guaranteed content.
        auto due = std::move(scheduled);
        scheduled.clear();
        for (auto& [delay, fn] : due) {
            EXPECT_EQ(delay, std::chrono::milliseconds(750));
            fn();
        }
    }
};

TEST_F(ControlTest, StartRequestEmitsThenStartsHeadlessWhenThePageDoesNot) {
    // The key "extra" is no field that the start checks below, yet it has to reach the page
    // unchanged in the event.
    drop("start.json", R"({"title":"Weekly","device_id":"mic-2","prep_id":"p1","mic_muted":false,"extra":[1]})");
    watcher->tick();
    // The tick takes the file away, so the next one does not start the same request again.
    EXPECT_FALSE(fs::exists(folder / "start.json"));
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0].first, "control:start");
    // Compares parsed values, so key order and spacing in the payload do not matter.
    EXPECT_EQ(json::parse(events.events[0].second),
              json::parse(R"({"title":"Weekly","device_id":"mic-2","prep_id":"p1","mic_muted":false,"extra":[1]})"));
    EXPECT_TRUE(starts.empty()) << "the start waits 750 ms for the page";
    ASSERT_EQ(scheduled.size(), 1u);
    run_scheduled();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].title, "Weekly");
    EXPECT_EQ(starts[0].device_id, "mic-2");
    EXPECT_EQ(starts[0].prep_id, "p1");
    // An explicit false must arrive as such: an absent value would be nullopt, which does not
    // equal false.
    EXPECT_EQ(starts[0].mic_muted, false);
    EXPECT_TRUE(log.contains("[control] headless start_session → session_id=11111111-2222-3333-4444-555555555555"));
}

TEST_F(ControlTest, StartPayloadsOfEveryShape) {
    struct Case {
        const char* name;
        std::string content;
        std::string want_payload;
        bool has_title;
        std::optional<bool> want_muted;
    };
    // Empty, blank and invalid content all become {}. Valid JSON goes to the page as it is, even
    // an array or fields of the wrong type, but the core's start takes only what fits: title 7
    // gives no title and mic_muted "yes" gives nullopt.
    for (const auto& c : {Case{"empty", "", "{}", false, std::nullopt}, Case{"blank", " \n\t", "{}", false, std::nullopt},
                          Case{"array", "[1,2]", "[1,2]", false, std::nullopt},
                          Case{"muted_string", R"({"mic_muted":"yes","title":7})", R"({"mic_muted":"yes","title":7})", false,
                               std::nullopt},
                          Case{"invalid", "{title:", "{}", false, std::nullopt}}) {
        SCOPED_TRACE(c.name);
        events.events.clear();
        starts.clear();
        // The fake start of the previous case left a running meeting behind; without this reset
        // the next start would be skipped as already handled.
        state->is_recording.set(false);
        state->current_session_id.set(std::nullopt);
        drop("start.json", c.content);
        watcher->tick();
        ASSERT_EQ(events.events.size(), 1u);
        EXPECT_EQ(json::parse(events.events[0].second), json::parse(c.want_payload));
        run_scheduled();
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].title.has_value(), c.has_title);
        EXPECT_EQ(starts[0].mic_muted, c.want_muted);
    }
    // One line for five cases: only "{title:" is reported, while empty and blank files count as a
    // plain request without values.
    ASSERT_EQ(log.lines_starting("[control] start.json had invalid JSON, treating as empty: ").size(), 1u);
}

TEST_F(ControlTest, StartAlreadyHandledByThePageIsSkipped) {
    for (int variant = 0; variant < 3; ++variant) {
        SCOPED_TRACE(variant);
        // Each round sets exactly one of the three signs and clears the other two, so each must be
        // enough alone: recording, a start in progress, or a session id.
        state->is_recording.set(variant == 0);
        state->session_start_in_progress.set(variant == 1);
        state->current_session_id.set(variant == 2 ? std::optional<std::string>("s") : std::nullopt);
        drop("start.json", "{}");
        watcher->tick();
        run_scheduled();
    }
    EXPECT_TRUE(starts.empty());
    EXPECT_EQ(log.lines_starting("[control] headless start_session skipped — start already handled").size(), 3u);

    // A meeting whose End runs still holds its id, but nothing started the one asked for.
    state->session_start_in_progress.set(false);
    // The id "s" from the last round is still set and would skip the start as before; the running
    // stop is what lets it through.
    state->session_stop_in_progress = true;
    drop("start.json", "{}");
    watcher->tick();
    run_scheduled();
    state->session_stop_in_progress = false;
    EXPECT_EQ(starts.size(), 1u);
}

// On a slow machine the page's start for a request comes after the core's own: it adopts the
// meeting the core started instead of ending it and recording a second one.
TEST_F(ControlTest, ThePagesLateStartAdoptsTheSessionTheCoreStarted) {
    drop("start.json", R"({"title":"Standup","mic_muted":false})");
    watcher->tick();
    run_scheduled();
    ASSERT_EQ(starts.size(), 1u);
    // The request names no device and the page passes an empty one, which still counts as the same
    // start.
    auto id = session::start_page_session(*state, {.title = "Standup", .device_id = "", .mic_muted = false});
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, "11111111-2222-3333-4444-555555555555");
    // Still one: adopting hands back the existing id and does not call the core's start again.
    EXPECT_EQ(starts.size(), 1u);
    EXPECT_TRUE(log.contains("[session] Session 11111111-2222-3333-4444-555555555555 was started from the control "
                             "folder before the page's start; adopting it"));
    EXPECT_EQ(state->control_starts.page_start({.title = "Standup", .mic_muted = false}), std::nullopt)
        << "a request is adopted once; a later start is a meeting of its own";
}

// Whichever side takes a request first starts it: a page start before the core's makes the
// core's skip; one with other values is not the page's start for this request.
TEST_F(ControlTest, APageStartForTheRequestBeforeTheCoresMakesItSkip) {
    drop("start.json", R"({"title":"Standup"})");
    watcher->tick();
    // Both calls return nullopt, meaning there is no session to adopt, but they differ in effect.
    // "Retro" does not match the request, while "Standup" claims it for the page.
    EXPECT_EQ(state->control_starts.page_start({.title = "Retro"}), std::nullopt);
    EXPECT_EQ(state->control_starts.page_start({.title = "Standup"}), std::nullopt) << "the page starts it itself";
    run_scheduled();
    // Neither the recording flag nor a session id was set here, so the claim alone makes the core
    // skip.
    EXPECT_TRUE(starts.empty());
    EXPECT_TRUE(log.contains("[control] headless start_session skipped — start already handled"));
}

TEST_F(ControlTest, APageStartDuringTheCoresStartWaitsForItAndAdopts) {
    // These promises fix the order of the two threads: entered tells that the core is inside its
    // start, release lets it finish. A second set_value on entered would throw, so the start may
    // run only once.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    ControlWatcherOptions o;
    o.sessions.start_session = [&](const StartRequest&) -> Result<std::string> {
        entered.set_value();
        // Blocks before the state is set, so the page's start finds neither a recording nor an id
        // and can only wait for the core's result.
        released.wait();
        state->is_recording.set(true);
        state->current_session_id.set("22222222-2222-3333-4444-555555555555");
        return std::string("22222222-2222-3333-4444-555555555555");
    };
    o.schedule = [this](std::chrono::milliseconds d, std::function<void()> fn) { scheduled.emplace_back(d, std::move(fn)); };
    watcher = std::make_unique<ControlWatcher>(*state, events, memory, folder, std::move(o));
    drop("start.json", "{}");
    watcher->tick();
    auto core = std::async(std::launch::async, [&] { run_scheduled(); });
    // Without this wait the page could take the request first, and the core would skip its start.
    entered.get_future().wait();
    auto page = std::async(std::launch::async, [&] { return session::start_page_session(*state, {}); });
    // Must stay an EXPECT: an ASSERT would leave the test before release is set, and the
    // destructors of the std::async futures would then wait forever for the blocked threads.
    EXPECT_EQ(page.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "did not wait for the core";
    release.set_value();
    auto id = page.get();
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, "22222222-2222-3333-4444-555555555555");
    // Joins the core's thread and rethrows whatever it threw.
    core.get();
}

TEST_F(ControlTest, StopEmitsAndStopsOnlyWhileRecording) {
    // Nothing is recording yet: the page still gets its event, but the delayed stop finds no work.
    drop("stop");
    watcher->tick();
    EXPECT_FALSE(fs::exists(folder / "stop"));
    ASSERT_EQ(events.events.size(), 1u);
    EXPECT_EQ(events.events[0], (std::pair<std::string, std::string>{"control:stop", "{}"}));
    run_scheduled();
    EXPECT_EQ(stops, 0);
    EXPECT_TRUE(log.contains("[control] headless stop_session skipped - frontend already stopped"));

    // The flag alone is enough for the delayed stop; no session id is set.
    state->is_recording.set(true);
    drop("stop");
    watcher->tick();
    run_scheduled();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(log.contains("[control] headless stop_session done"));
}

TEST_F(ControlTest, WithoutASessionLifecycleTheFallbackReportsAnError) {
    // Replaces the watcher from SetUp by one without session callbacks. The fallback must then log
    // an error and leave the state alone.
    make_watcher(false);
    drop("start.json");
    watcher->tick();
    run_scheduled();
    EXPECT_TRUE(log.contains("[control] headless start_session error: session recording is not available in this build"));
    EXPECT_FALSE(state->is_recording.get());
}

TEST_F(ControlTest, MuteAndUnmuteInOneTickLeaveTheMicLive) {
    drop("mute");
    watcher->tick();
    EXPECT_TRUE(state->mic_muted.get());
    EXPECT_TRUE(log.contains("[control] mute → mic_muted=true"));
    // With both files in one tick the unmute is applied last, so the mic ends live. Both are
    // removed, or the next tick would act on them again.
    drop("mute");
    drop("unmute");
    watcher->tick();
    EXPECT_FALSE(state->mic_muted.get());
    EXPECT_TRUE(log.contains("[control] unmute → mic_muted=false"));
    EXPECT_FALSE(fs::exists(folder / "mute"));
    EXPECT_FALSE(fs::exists(folder / "unmute"));
}

TEST_F(ControlTest, SymbolicLinkRequestsAreIgnored) {
    // The target holds a valid request, so the link itself is the reason that nothing happens. The
    // target must also survive.
    std::ofstream(dir.path() / "elsewhere") << "{}";
    fs::create_symlink(dir.path() / "elsewhere", folder / "start.json");
    fs::create_symlink(dir.path() / "elsewhere", folder / "mute");
    watcher->tick();
    EXPECT_TRUE(events.events.empty());
    EXPECT_FALSE(state->mic_muted.get());
    EXPECT_TRUE(fs::exists(dir.path() / "elsewhere"));
}

TEST_F(ControlTest, RequestsOfAnotherUserAreIgnored) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    drop("mute");
    ASSERT_EQ(::chown((folder / "mute").c_str(), 65534, 65534), 0);
    watcher->tick();
    EXPECT_FALSE(state->mic_muted.get());
    // An ignored request stays in the folder, whereas one that is taken is removed.
    EXPECT_TRUE(fs::exists(folder / "mute"));
}

TEST_F(ControlTest, StatusFileEveryFourthTick) {
    // Ticks 1 to 3 write nothing and the fourth writes the file.
    for (int i = 0; i < 3; ++i) watcher->tick();
    EXPECT_FALSE(fs::exists(folder / "status.json"));
    watcher->tick();
    auto text = read_file(folder / "status.json");
    ASSERT_TRUE(text);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count();
    // The text is compared exactly: sorted keys, two spaces of indent, no newline at the end, and
    // null for a missing session. The timestamp can be exact because it comes from the manual
    // clock, which stands still between ticks.
    EXPECT_EQ(*text, "{\n"
                     "  \"audio_saved\": true,\n"
                     "  \"centroid_count\": 0,\n"
                     "  \"is_recording\": false,\n"
                     "  \"mic_muted\": false,\n"
                     "  \"pending_changes\": 0,\n"
                     "  \"session_id\": null,\n"
                     "  \"speakers\": [],\n"
                     "  \"timestamp_unix\": " + std::to_string(now) + "\n}");
    struct stat st {};
    ASSERT_EQ(::stat((folder / "status.json").c_str(), &st), 0);
    // The mask keeps the permission bits only: the owner may read and write, nobody else may do
    // either.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    state->is_recording.set(true);
    state->current_session_id.set("abc");
    // Index 1 stays free, so the list has to carry real indexes, 0 and 2, and not positions.
    state->speaker_registry.set(0, "You");
    state->speaker_registry.set(2, "Ada");
    // One empty centroid and three default changes are enough, as the file reports just their
    // number.
    slots(state->speaker_identity).speaker_centroids.with([](auto& v) { v.push_back({}); });
    state->pending_speaker_changes.with([](auto& v) { v.resize(3); });
    clock.advance(std::chrono::seconds(2));
    // These are ticks 5 to 8 of the same watcher; the eighth rewrites the file with the new state
    // and the time two seconds later.
    for (int i = 0; i < 4; ++i) watcher->tick();
    auto status = json::parse(*read_file(folder / "status.json"));
    EXPECT_EQ(status["session_id"], "abc");
    EXPECT_EQ(status["is_recording"], true);
    EXPECT_EQ(status["centroid_count"], 1);
    EXPECT_EQ(status["pending_changes"], 3);
    EXPECT_EQ(status["timestamp_unix"], now + 2);
    EXPECT_EQ(status["speakers"], json::parse(R"([{"idx":0,"name":"You"},{"idx":2,"name":"Ada"}])"));
}

TEST_F(ControlTest, DrivesTheMemoryWatchOnEveryTwentiethAndSixtiethTick) {
    int reports = 0, reliefs = 0;
    // A separate MemoryWatch with counting probes, driven by its own watcher, whose tick count
    // starts at zero.
    MemoryWatch counting(*state, {.rss_kb = [&] { ++reports; return std::optional<std::uint64_t>(1024); },
                                  .relieve = [&] { ++reliefs; return std::uint64_t{0}; }});
    ControlWatcherOptions o;
    o.schedule = [](auto, auto) {};
    ControlWatcher w(*state, events, counting, folder, std::move(o));
    for (int i = 0; i < 60; ++i) w.tick();
    // Over 60 ticks the memory is read at 20, 40 and 60, and relief runs once, at 60.
    EXPECT_EQ(reports, 3);
    EXPECT_EQ(reliefs, 1);
}

}  // namespace
}  // namespace qv::main

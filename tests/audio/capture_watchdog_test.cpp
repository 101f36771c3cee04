#include "audio/capture_watchdog.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>

#include "audio/capture_test_util.h"
#include "core/clock.h"
#include "core/events.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::audio {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Emitted {
    double at_s;
    std::string event;
    json payload;
};

// The session's side, recorded: hook calls, events (with the fake time they were emitted at).
class FakeHooks : public WatchdogHooks, public EventSink {
public:
    explicit FakeHooks(const ManualClock& clock) : clock_(clock), start_(clock.steady_now()) {}
    std::optional<std::string> device_override() override { return override_id; }
    void stop_existing_capture() override {
        ++stop_calls;
        if (on_stop_existing) on_stop_existing();
    }
    bool mic_muted() override { return muted; }
    EventSink& events() override { return *this; }
    void deliver(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex_);
        emitted.push_back({std::chrono::duration<double>(clock_.steady_now() - start_).count(), std::string(event),
                           json::parse(payload)});
    }

    std::optional<std::string> override_id;
    bool muted = false;
    int stop_calls = 0;
    std::function<void()> on_stop_existing;
    std::vector<Emitted> emitted;

private:
    const ManualClock& clock_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
};

// Runs the watchdog on the test thread with a manual clock: every sleep moves the clock, then
// the script may act at the new time (add chunks, send stop).
struct WatchdogHarness {
    test::TempDir dir{"watchdog"};
    ManualClock clock;
    std::shared_ptr<FakeHooks> hooks = std::make_shared<FakeHooks>(clock);
    std::shared_ptr<CaptureCounters> counters = std::make_shared<CaptureCounters>();
    Sender<std::monostate> stop_tx;
    WatchdogConfig cfg;
    std::function<void(double now_s)> script;
    std::chrono::steady_clock::time_point start = clock.steady_now();
    std::atomic<int> forwarded{0};

    WatchdogHarness() {
        auto [tx, rx] = make_channel<std::monostate>();
        stop_tx = std::move(tx);
        cfg.stop = std::move(rx);
        cfg.session_id = "0123456789abcdef-session";
        cfg.system_helper = dir / "missing-loopgrab";
        cfg.mic_helper = dir / "missing-hushwell";
        cfg.counters = counters;
        // What the session loop does with forwarded chunks: count them.
        cfg.system_sink = cfg.mic_sink = [this](SampleChunk) {
            counters->chunks_received.fetch_add(1);
            ++forwarded;
            return false;
        };
    }

    double now_s() const { return std::chrono::duration<double>(clock.steady_now() - start).count(); }

    void run() {
        WatchdogTiming timing{&clock, [this](std::chrono::milliseconds d) {
                                  clock.advance(d);
                                  if (script) script(now_s());
                              }};
        run_watchdog_loop(std::move(cfg), hooks, timing);
    }

    std::vector<std::pair<double, std::string>> timeline() const {
        std::vector<std::pair<double, std::string>> out;
        for (auto& e : hooks->emitted) out.emplace_back(e.at_s, e.event);
        return out;
    }
};

struct WatchdogRun : ::testing::Test, WatchdogHarness {};

using Timeline = std::vector<std::pair<double, std::string>>;

TEST_F(WatchdogRun, NoChunksRecoversTwiceThenDeclaresCaptureBroken) {
    test::LogCapture logs(true);
    run();
    // Checks every 5 s; recovery at 60 s (plus 500 ms), again 30 s after it, broken 5 s later.
    EXPECT_EQ(timeline(), (Timeline{{60.0, "capture:recovering"}, {90.5, "capture:recovering"}, {96.0, "capture:broken"}}));
    ASSERT_EQ(hooks->emitted.size(), 3u);
    EXPECT_EQ(hooks->emitted[0].payload.dump(),
              R"({"attempt":1,"max_attempts":2,"session_id":"0123456789abcdef-session"})");
    EXPECT_EQ(hooks->emitted[1].payload["attempt"], 2);
    EXPECT_EQ(hooks->emitted[2].payload.dump(),
              R"({"message":"Audio capture isn't working. Please stop and restart the recording.",)"
              R"("recoveries_attempted":2,"session_id":"0123456789abcdef-session"})");
    EXPECT_EQ(hooks->stop_calls, 2);
    EXPECT_EQ(counters->recoveries.load(), 2u);
    EXPECT_EQ(logs.lines_starting("[capture-watchdog]"), (std::vector<std::string>{
        "[capture-watchdog] started for session 01234567 (first_detection=60s, min_chunks=5)",
        "[capture-watchdog] DETECTION (sub-finding 31 mode): session 01234567 wall_secs=60 chunks=0 recoveries=0 \xE2\x80\x94 recovering",
        "[capture-watchdog] respawn: starting helpers fresh",
        "[capture-watchdog] respawn: SCK helper not found at \"" + (dir / "missing-loopgrab").string() + "\"",
        "[capture-watchdog] respawn: mic helper not found at \"" + (dir / "missing-hushwell").string() + "\"",
        "[capture-watchdog] recovery #1 spawn failed: Both SCK and mic helpers failed to spawn",
        "[capture-watchdog] DETECTION (sub-finding 31 mode): session 01234567 wall_secs=30 chunks=0 recoveries=1 \xE2\x80\x94 recovering",
        "[capture-watchdog] respawn: starting helpers fresh",
        "[capture-watchdog] respawn: SCK helper not found at \"" + (dir / "missing-loopgrab").string() + "\"",
        "[capture-watchdog] respawn: mic helper not found at \"" + (dir / "missing-hushwell").string() + "\"",
        "[capture-watchdog] recovery #2 spawn failed: Both SCK and mic helpers failed to spawn",
        "[capture-watchdog] BROKEN after 2 recoveries \xE2\x80\x94 session 01234567 surfacing capture:broken to UI"}));
}

TEST(Watchdog, ChunkCountDecidesWhetherCaptureWorks) {
    struct Case {
        std::uint64_t chunks_by_10s;
        bool recovers;
    };
    for (auto c : {Case{4, true}, Case{5, false}, Case{50, false}}) {
        SCOPED_TRACE(c.chunks_by_10s);
        WatchdogHarness fresh;
        fresh.script = [&](double t) {
            if (t == 10.0) fresh.counters->chunks_received = c.chunks_by_10s;
            if (t >= 300.0) fresh.stop_tx.send({});
        };
        test::LogCapture logs(true);
        fresh.run();
        if (c.recovers) {
            ASSERT_FALSE(fresh.hooks->emitted.empty());
            EXPECT_EQ(fresh.timeline().front(), (std::pair<double, std::string>{60.0, "capture:recovering"}));
        } else {
            EXPECT_TRUE(fresh.hooks->emitted.empty());
            EXPECT_EQ(fresh.hooks->stop_calls, 0);
            EXPECT_EQ(logs.lines_starting("[capture-watchdog]").size(), 2u) << "started and stopped, nothing else";
            EXPECT_TRUE(logs.contains("[capture-watchdog] stop signal received \xE2\x80\x94 exiting (session 01234567)"));
        }
    }
}

TEST_F(WatchdogRun, StopWinsOverBrokenAtTheSameCheck) {
    counters->recoveries = 2;
    stop_tx.send({});
    test::LogCapture logs(true);
    run();
    EXPECT_TRUE(hooks->emitted.empty());
    EXPECT_TRUE(logs.contains("[capture-watchdog] stop signal received \xE2\x80\x94 exiting (session 01234567)"));
}

TEST_F(WatchdogRun, MutedMicAndFailingSystemHelperStartNothing) {
    hooks->muted = true;
    std::ofstream(dir / "not-executable") << "#!/bin/sh\n";
    cfg.system_helper = dir / "not-executable";
    cfg.max_attempts = 1;
    test::LogCapture logs(true);
    run();
    EXPECT_TRUE(logs.contains("[capture-watchdog] respawn: SCK helper spawn failed: Failed to start system audio helper: "
                              "Permission denied"));
    EXPECT_TRUE(logs.contains("[capture-watchdog] respawn: mic muted \xE2\x80\x94 skipping mic helper"));
    EXPECT_TRUE(logs.contains("[capture-watchdog] recovery #1 spawn failed: Both SCK and mic helpers failed to spawn"));
    EXPECT_EQ(timeline(), (Timeline{{60.0, "capture:recovering"}, {65.5, "capture:broken"}}));
}

TEST_F(WatchdogRun, RespawnedHelpersAreForwardedAndCaptureRecovers) {
    // 0.5 s of silence from each helper; the microphone helper records its arguments.
    // The pause lets the watchdog reset its chunk count before the first chunk arrives.
    cfg.system_helper = test::write_script(dir / "loopgrab", "sleep 0.3; exec head -c 16000 /dev/zero");
    cfg.mic_helper = test::write_script(dir / "hushwell", "printf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                                                             "'; sleep 0.3; exec head -c 16000 /dev/zero");
    hooks->override_id = "usb-mic";
    bool recovered = false;
    script = [&](double t) {
        if (recovered) test::wait_until([&] { return counters->chunks_received >= 5; });
        recovered = recovered || !hooks->emitted.empty();
        if (t >= 200.0) stop_tx.send({});
    };
    test::LogCapture logs(true);
    run();
    EXPECT_EQ(timeline(), (Timeline{{60.0, "capture:recovering"}}));
    EXPECT_GE(forwarded.load(), 5);
    EXPECT_TRUE(logs.contains("[capture-watchdog] respawn: SCK helper alive"));
    EXPECT_TRUE(logs.contains("[capture-watchdog] respawn: mic helper alive"));
    EXPECT_TRUE(logs.contains("[capture-watchdog] recovery #1 spawned helpers; watching grace_secs=30"));
    EXPECT_TRUE(logs.contains("[capture-watchdog] sys pump exited"));
    EXPECT_TRUE(logs.contains("[capture-watchdog] mic pump exited"));
    std::ifstream args(dir / "args");
    std::string got((std::istreambuf_iterator<char>(args)), {});
    EXPECT_EQ(got, "--device-id\nusb-mic\n");
}

TEST_F(WatchdogRun, StopDuringRecoveryEndsAtTheNextCheckAndKillsItsHelpers) {
    cfg.system_helper = test::write_script(dir / "loopgrab", "echo $$ > '" + (dir / "sys.pid").string() + "'; exec sleep 100");
    cfg.mic_helper = test::write_script(dir / "hushwell", "echo $$ > '" + (dir / "mic.pid").string() + "'; exec sleep 100");
    hooks->on_stop_existing = [&] { stop_tx.reset(); };   // the session stops meanwhile
    auto read_pid = [&](const char* name) {
        pid_t pid = 0;
        std::ifstream(dir / name) >> pid;
        return pid;
    };
    // Once the helpers run (after the 500 ms pause), let them start before the next check.
    script = [&](double t) {
        if (t > 60.5) test::wait_until([&] { return read_pid("sys.pid") > 0 && read_pid("mic.pid") > 0; });
    };
    test::LogCapture logs(true);
    run();
    EXPECT_EQ(timeline(), (Timeline{{60.0, "capture:recovering"}}));
    EXPECT_TRUE(logs.contains("[capture-watchdog] stop signal received \xE2\x80\x94 exiting (session 01234567)"));
    for (auto name : {"sys.pid", "mic.pid"}) {
        pid_t pid = read_pid(name);
        ASSERT_GT(pid, 0) << name;
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << name << " still running";
    }
}

TEST(Watchdog, DroppingTheStopSenderEndsTheThreadPromptly) {
    auto [tx, rx] = make_channel<std::monostate>();
    ManualClock clock;
    WatchdogConfig cfg;
    cfg.stop = std::move(rx);
    cfg.session_id = "s";
    cfg.counters = std::make_shared<CaptureCounters>();
    std::atomic<bool> ended{false};
    test::LogCapture logs(true);
    auto thread = spawn_watchdog(std::move(cfg), std::make_shared<FakeHooks>(clock));
    ASSERT_TRUE(thread.joinable());
    ASSERT_TRUE(test::wait_until([&] { return !logs.lines_starting("[capture-watchdog] started").empty(); }));
    tx.reset();
    // The poll is 5 s; the stop must not wait for it.
    EXPECT_TRUE(test::wait_until([&] { return logs.contains("[capture-watchdog] stop signal received \xE2\x80\x94 exiting (session s)"); }, 2s));
    thread.join();
}

}  // namespace
}  // namespace qv::audio

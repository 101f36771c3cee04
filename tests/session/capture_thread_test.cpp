// The session's capture thread against fake helper programs (shell scripts that write silence
// and note their starts) and a scripted in-process microphone.
#include "session/capture_thread.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/text.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Member order matters here. The paths build on `dir`, and the hook's lambda uses the
// `in_process_*` members, so they stand before `state`. The two threads come last and are
// therefore destroyed first: each jthread requests a stop and joins while the state, the counters
// and the flags they use still exist.
struct CaptureThreadTest : ::testing::Test {
    test::TempDir dir{"capture-thread"};
    test::LogCapture logs{true};
    test::RecordedEvents events;
    fs::path mic_starts = dir / "mic-starts.txt";
    fs::path sys_starts = dir / "sys-starts.txt";
    // Only a path: nothing exists here until a test writes a script to it, and a test that writes
    // none runs the case of the missing helper.
    fs::path hushwell = dir / "hushwell";
    // Present in every test unless the test removes it, so the system lane normally runs and can
    // serve as the tests' clock.
    fs::path loopgrab = test::fake_pcm_helper(dir / "loopgrab", sys_starts);

    // The in-process microphone: each start is noted; its chunks come from `in_process_tx`.
    std::mutex in_process_mutex;
    // One entry per attempt, failed ones included, because the hook records the device before it
    // looks at `in_process_error`.
    std::vector<std::optional<std::string>> in_process_devices;
    // When set, each in-process start fails with this text. It is set before `start()`, as the
    // hook reads it on the capture thread.
    std::optional<std::string> in_process_error;
    // Replaced at each successful start, so a test feeds the microphone started last.
    audio::ChunkSender in_process_tx;

    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events, hooks());
    // Held for the length of the test, because dropping it is the signal that ends the capture
    // thread.
    Sender<std::monostate> stop_tx;
    std::atomic<int> mic_chunks{0}, sys_chunks{0};
    // `ended` follows the return of `run_capture_thread`. `audio_closed` comes from the drain
    // thread, which may notice the closed channel a little later, so tests wait for it separately.
    std::atomic<bool> ended{false}, audio_closed{false};
    std::jthread capture, drain;

    SessionHooks hooks() {
        SessionHooks h;
        h.start_in_process_mic = [this](const std::optional<std::string>& device) -> Result<InProcessMic> {
            std::lock_guard lock(in_process_mutex);
            in_process_devices.push_back(device);
            if (in_process_error) return fail(*in_process_error);
            auto [tx, rx] = make_channel<audio::SampleChunk>();
            in_process_tx = tx;
            return InProcessMic{std::move(rx), std::make_shared<audio::ChunkSender>(std::move(tx))};
        };
        return h;
    }

    // Call it once the mute, the helper scripts and `in_process_error` are as the test needs them:
    // the capture thread reads them from its first moment.
    void start(std::optional<std::string> device = std::nullopt) {
        auto [tx, rx] = make_channel<std::monostate>();
        stop_tx = std::move(tx);
        auto [audio_tx, audio_rx] = make_channel<AudioMessage>();
        CaptureThreadInputs in{std::move(device), hushwell, loopgrab, std::move(audio_tx), std::move(rx)};
        capture = std::jthread([this, in = std::move(in)](std::stop_token st) mutable {
            run_capture_thread(*state, std::move(in), st);
            ended = true;
        });
        drain = std::jthread([this, rx = std::move(audio_rx)](std::stop_token st) mutable {
            while (!st.stop_requested()) {
                // The short timeout lets the loop look at its stop token while no audio comes. A
                // timeout counts no chunk and does not end the loop; only a disconnected channel
                // does.
                auto m = rx.recv_for(20ms);
                if (m) ++(m->source == AudioSource::Microphone ? mic_chunks : sys_chunks);
                else if (m.error() == RecvError::Disconnected) break;
            }
            audio_closed = true;
        });
    }

    // A file that was never written cannot be opened and gives an empty list, which is how the
    // tests see that a helper was not started.
    std::vector<std::string> starts(const fs::path& file) const {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The arguments of each start, without the pid.
    std::vector<std::string> mic_args() const {
        std::vector<std::string> out;
        // A line is the pid, a space and the arguments: "4242 --device-id req-mic" gives
        // "--device-id req-mic", and "4242 " gives an empty string. Each start keeps its entry, so
        // the size is the number of starts.
        for (const auto& line : starts(mic_starts)) out.emplace_back(trim(line.substr(line.find(' ') + 1)));
        return out;
    }
    bool saw(std::string_view line) {
        return test::wait_until([&] { return logs.contains(line); });
    }
    // Lets the thread run `n` more system chunks (100 ms each) before checking that something
    // did not happen.
    void let_run(int n) {
        // Counts from the chunks seen so far, so it measures new audio: at 7 chunks, `let_run(3)`
        // waits for 10. It needs a running system helper, or the wait runs out.
        const int until = sys_chunks + n;
        ASSERT_TRUE(test::wait_until([&] { return sys_chunks >= until; }));
    }
};

TEST_F(CaptureThreadTest, MutedStartRunsNoMicrophoneUntilTheUnmute) {
    test::fake_pcm_helper(hushwell, mic_starts);
    state->mic_muted.set(true);
    start();
    // The two checks after this one do not wait, so they also hold that those lines are logged
    // before the started line.
    ASSERT_TRUE(saw("Audio capture started — mic: unavailable, system: active"));
    EXPECT_TRUE(logs.contains("[capture] Mic muted at session start — skipping helper spawn (will spawn on unmute)"));
    EXPECT_TRUE(logs.contains("[capture] Microphone capture FAILED: mic_muted at start — continuing with system audio "
                              "only"));
    let_run(3);
    EXPECT_TRUE(starts(mic_starts).empty());

    state->mic_muted.set(false);
    ASSERT_TRUE(test::wait_until([&] { return mic_chunks > 0; }));
    EXPECT_TRUE(logs.contains("[capture] mic_muted=false → spawning helper"));
    // Exactly one start, and with no device requested the helper gets no arguments.
    EXPECT_EQ(mic_args(), std::vector<std::string>{""});

    state->mic_muted.set(true);
    ASSERT_TRUE(saw("[capture] mic_muted=true → killing helper to free SCK audio"));
}

TEST_F(CaptureThreadTest, MutedWithoutLoopgrabEndsAfterTheFatalLine) {
    test::fake_pcm_helper(hushwell, mic_starts);
    // With the microphone muted and this helper gone neither lane can start, which is the one case
    // where the thread ends by itself.
    fs::remove(loopgrab);
    state->mic_muted.set(true);
    start();
    ASSERT_TRUE(test::wait_until([&] { return ended.load(); }));
    EXPECT_TRUE(logs.contains("[capture] System audio helper not found at \"" + loopgrab.string() + "\""));
    EXPECT_TRUE(logs.contains("[capture] FATAL: Neither microphone nor system audio capture available"));
    ASSERT_TRUE(test::wait_until([&] { return audio_closed.load(); }));
    // The thread has ended, so nobody acts on this unmute and no helper may start.
    state->mic_muted.set(false);
    EXPECT_TRUE(starts(mic_starts).empty());
    EXPECT_TRUE(events.named("mic:unavailable").empty());
}

TEST_F(CaptureThreadTest, DeviceOverrideRestartsTheMicrophoneOnlyWhileUnmuted) {
    test::fake_pcm_helper(hushwell, mic_starts);
    state->mic_muted.set(false);
    start("req-mic");
    ASSERT_TRUE(test::wait_until([&] { return mic_args().size() == 1; }));
    EXPECT_EQ(mic_args()[0], "--device-id req-mic");
    // `stoi` stops at the space after the pid, so the arguments do not disturb it.
    const auto first_pid = std::stoi(starts(mic_starts)[0]);
    // The start-up takes the override as it finds it after its 500 ms probe.
    ASSERT_TRUE(test::wait_until([&] { return mic_chunks > 0; }));
    let_run(2);

    state->device_override->set("usb-mic");
    ASSERT_TRUE(test::wait_until([&] { return mic_args().size() == 2; }));
    EXPECT_EQ(mic_args()[1], "--device-id usb-mic");
    EXPECT_TRUE(logs.contains("[capture] device_override changed: None → Some(\"usb-mic\"), respawning helper"));
    // Signal 0 delivers nothing and only asks whether the process exists. A process that exited
    // but was not yet waited for still counts as existing, so this passes only once the old helper
    // is reaped.
    EXPECT_TRUE(test::wait_until([&] { return ::kill(first_pid, 0) != 0; })) << "the replaced helper still runs";

    // Clearing the override falls back to the device the session was started with, not to a start
    // without a device.
    state->device_override->set(std::nullopt);
    ASSERT_TRUE(test::wait_until([&] { return mic_args().size() == 3; }));
    EXPECT_EQ(mic_args()[2], "--device-id req-mic");

    // While muted the change waits; the unmute then uses the new device.
    state->mic_muted.set(true);
    ASSERT_TRUE(saw("[capture] mic_muted=true → killing helper to free SCK audio"));
    state->device_override->set("headset");
    let_run(3);
    // Still the three starts from before the mute: the override set meanwhile started nothing.
    EXPECT_EQ(mic_args().size(), 3u);
    state->mic_muted.set(false);
    ASSERT_TRUE(test::wait_until([&] { return mic_args().size() == 4; }));
    EXPECT_EQ(mic_args()[3], "--device-id headset");
}

TEST_F(CaptureThreadTest, HelperExitingDuringTheProbeGivesWayToTheInProcessCapture) {
    // The script notes its start and exits without writing audio, so any microphone chunk counted
    // later comes from the in-process capture.
    test::write_script(hushwell, "echo \"$$ $*\" >> '" + mic_starts.string() + "'\nexit 1");
    state->mic_muted.set(false);
    start("req-mic");
    ASSERT_TRUE(saw("[capture] Mic helper exited at once — in-process capture takes over"));
    EXPECT_TRUE(logs.contains("Audio capture started — mic: active, system: active"));
    // The fallback starts after the line above: wait for it before reading its device.
    ASSERT_TRUE(saw("[capture] In-process mic capture started"));
    {
        std::lock_guard lock(in_process_mutex);
        ASSERT_EQ(in_process_devices.size(), 1u);
        EXPECT_EQ(in_process_devices[0], "req-mic");
    }
    in_process_tx.send(audio::SampleChunk(1600, 7));
    EXPECT_TRUE(test::wait_until([&] { return mic_chunks == 1; }));
}

// Without the helper program the unmute and a device change start the in-process capture.
TEST_F(CaptureThreadTest, UnmuteAndDeviceChangeWithoutTheHelperUseTheInProcessCapture) {
    state->mic_muted.set(true);
    start("req-mic");
    ASSERT_TRUE(saw("Audio capture started — mic: unavailable, system: active"));
    // Returns a copy made under the lock, since the hook may be adding an entry on the capture
    // thread.
    auto devices = [&] {
        std::lock_guard lock(in_process_mutex);
        return in_process_devices;
    };
    EXPECT_TRUE(devices().empty());

    state->mic_muted.set(false);
    ASSERT_TRUE(test::wait_until([&] { return devices().size() == 1; }));
    EXPECT_EQ(devices()[0], "req-mic");
    EXPECT_TRUE(logs.contains("[capture] Mic helper not found at \"" + hushwell.string() +
                              "\" — using in-process capture"));
    in_process_tx.send(audio::SampleChunk(1600, 7));
    EXPECT_TRUE(test::wait_until([&] { return mic_chunks == 1; }));

    state->device_override->set("usb-mic");
    ASSERT_TRUE(test::wait_until([&] { return devices().size() == 2; }));
    EXPECT_EQ(devices()[1], "usb-mic");
    EXPECT_TRUE(starts(mic_starts).empty());
}

TEST_F(CaptureThreadTest, LostMicrophoneWithBothRestartsFailingTellsThePageOnce) {
    test::fake_pcm_helper(hushwell, mic_starts, /*ends_when_removed=*/true);
    in_process_error = "No default input device available";
    state->mic_muted.set(false);
    start();
    // Past the start's liveness probe (its first chunk is forwarded), the helper is lost mid-session.
    ASSERT_TRUE(test::wait_until([&] { return mic_chunks > 0; }));
    // Removing the file does two things: the running helper ends, and the restart finds no program
    // at that path. With `in_process_error` set, the second way fails as well.
    fs::remove(hushwell);
    ASSERT_TRUE(saw("[capture] Mic re-spawn failed on both paths: No default input device available — continuing "
                    "without mic"));
    EXPECT_TRUE(logs.contains("[capture] Mic channel disconnected mid-session — attempting re-spawn"));
    // About half a second of system audio, time in which a repeated attempt would show up as a
    // second event.
    let_run(5);
    const auto told = events.named("mic:unavailable");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].second.starts_with("{\"reason\":\"")) << told[0].second;
    EXPECT_FALSE(ended);
}

TEST_F(CaptureThreadTest, DroppingTheStopSenderEndsTheThreadAndBothHelpers) {
    test::fake_pcm_helper(hushwell, mic_starts);
    state->mic_muted.set(false);
    start();
    // Waiting for a chunk of both lanes makes sure that both helpers have noted their pids before
    // these are read.
    ASSERT_TRUE(test::wait_until([&] { return mic_chunks > 0 && sys_chunks > 0; }));
    const int mic_pid = std::stoi(starts(mic_starts).at(0));
    const int sys_pid = std::stoi(starts(sys_starts).at(0));

    stop_tx.reset();
    ASSERT_TRUE(test::wait_until([&] { return ended.load(); }));
    // Checked without a wait: both helpers must be gone by the time `run_capture_thread` returns,
    // not some time after.
    EXPECT_NE(::kill(mic_pid, 0), 0);
    EXPECT_NE(::kill(sys_pid, 0), 0);
    EXPECT_TRUE(test::wait_until([&] { return audio_closed.load(); }));
}

}  // namespace
}  // namespace qv::session

// The live extract probe on audio the real buffer wrote: its switch, how it waits (for audio
// that is not there yet, for higher-priority work), the windows it hands the model, and the
// real speaker-embedding model behind it.
#include "session/live_extract_probe.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/uuid.h"
#include "llm/llm_priority.h"
#include "session/session_workers.h"
#include "session/session_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "transcription/audio_buffer.h"

namespace qv::session {
namespace {

using namespace std::chrono_literals;
namespace prio = llm::llm_priority;

// Letter case does not matter but spaces do: "tRuE" is on, while " 1" and "true " are off. An
// empty value and an unset one are both off.
TEST(LiveExtractProbeSwitch, OnlyOneOrTrueExactlySwitchItOn) {
    struct Case {
        std::optional<std::string_view> value;
        bool on;
    };
    for (const Case c : {Case{"1", true}, Case{"true", true}, Case{"TRUE", true}, Case{"tRuE", true},
                         Case{" 1", false}, Case{"true ", false}, Case{"yes", false}, Case{"0", false},
                         Case{"", false}, Case{std::nullopt, false}}) {
        SCOPED_TRACE(c.value ? std::string(*c.value) : "unset");
        EXPECT_EQ(live_extract_probe_switch_on(c.value), c.on);
    }
}

// Records the windows it is given.
class CountingEmbedder final : public ProbeEmbedder {
public:
    // The probe owns the embedder through a unique_ptr and may destroy it when it ends, so the
    // sizes go into a vector of the fixture that outlives it.
    explicit CountingEmbedder(std::vector<std::size_t>& sizes) : sizes_(sizes) {}
    Result<std::vector<float>> extract(std::span<const float> samples) override {
        sizes_.push_back(samples.size());
        return std::vector<float>(4, 0.5f);
    }

private:
    std::vector<std::size_t>& sizes_;
};

// The probe runs on the test's own thread with a manual clock. Its sleep is replaced by one that
// moves the clock and, after a set number of calls, ends the recording; that is how a run comes to
// its end.
struct LiveExtractProbeTest : ::testing::Test {
    test::TempDir dir{"extract-probe"};
    test::LogCapture logs{true};
    ManualClock clock;
    std::string sid = new_uuid_v4();
    std::vector<std::size_t> windows;     // sample counts the model was given
    std::vector<std::chrono::milliseconds> sleeps;
    std::function<void()> on_sleep;       // the test's part after each sleep
    std::size_t stop_after = 4;           // recording ends after this many sleeps

    void SetUp() override { prio::RECORDING_ACTIVE.store(true); }
    void TearDown() override {
        // Both values are shared by the whole process, so they are put back for the tests that
        // follow.
        prio::RECORDING_ACTIVE.store(false);
        prio::TRANSCRIPTION_PRESSURE_UNTIL_MS.store(0);
    }

    void record(double seconds) {
        // The buffer lives for this call alone, so it is destroyed before the probe looks at the
        // files.
        transcription::AudioBufferManager buffer(dir.path());
        test::write_session_audio(buffer, sid, seconds, 0.05f);
    }
    // The session began `ago` before the probe's first look.
    LiveExtractProbeArgs args(std::chrono::seconds ago, std::filesystem::path model = "embedding.onnx") {
        return {.model_path = std::move(model),
                .session_id = sid,
                .app_data_dir = dir.path(),
                .session_start = clock.steady_now() - ago};
    }
    LiveExtractProbeSeams seams(bool scripted_model = true) {
        // The order matters: the hook sees the sleep already counted and the clock already moved,
        // and it still runs on the last sleep before the recording ends.
        LiveExtractProbeSeams s{.clock = &clock, .sleep = [this](std::chrono::milliseconds d) {
                                    sleeps.push_back(d);
                                    clock.advance(d);
                                    if (on_sleep) on_sleep();
                                    if (sleeps.size() >= stop_after) prio::RECORDING_ACTIVE.store(false);
                                }};
        // Left unset, the probe loads the model from the path in its arguments, which the
        // real-model test relies on.
        if (scripted_model)
            s.load_model = [this](const std::filesystem::path&) -> Result<std::unique_ptr<ProbeEmbedder>> {
                return std::make_unique<CountingEmbedder>(windows);
            };
        return s;
    }
};

TEST_F(LiveExtractProbeTest, WindowsOfTwoSecondsAreTakenOnceASecondInThePast) {
    record(7.0);
    const auto report = run_live_extract_probe(args(10s), seams(), {});
    // [0,2], [2,4] and [4,6]; [6,8] holds one second of audio and is waited for.
    EXPECT_EQ(windows, (std::vector<std::size_t>{32000, 32000, 32000}));
    EXPECT_EQ(report.windows, 3u);
    // The first window starts at 0 while the session is 10 s old. Later windows start 2 s further
    // on and the clock gains just 0.5 s a sleep, so the first lag stays the largest.
    EXPECT_DOUBLE_EQ(report.max_behind_s, 10.0);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, 500ms));
    EXPECT_TRUE(logs.contains("[live-extract-probe] recording ended; processed=3 windows max_behind=10.0s"));

    // A window that ended less than a second ago is not taken.
    windows.clear();
    sleeps.clear();
    prio::RECORDING_ACTIVE.store(true);
    stop_after = 2;
    // With two sleeps the probe looks at 2.0 s and 2.5 s. The window [0,2] ended 0 s and 0.5 s
    // before, short of the full second, though its audio is there.
    run_live_extract_probe(args(2s), seams(), {});
    EXPECT_TRUE(windows.empty());
}

TEST_F(LiveExtractProbeTest, WithoutABufferFolderItWaitsUntilRecordingEnds) {
    // record() is not called, so the folder never appears, and the loop ends after the sixth sleep
    // and not on an error.
    stop_after = 6;
    const auto report = run_live_extract_probe(args(60s), seams(), {});
    EXPECT_EQ(report.windows, 0u);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(6, 500ms));
    EXPECT_TRUE(logs.contains("[live-extract-probe] recording ended; processed=0 windows max_behind=0.0s"));
}

TEST_F(LiveExtractProbeTest, ItGivesWayWhileBackgroundWorkIsBlocked) {
    record(3.0);
    // Ten minutes ahead on the time of prio::now_ms, not on the fixture's clock, so the pressure
    // does not run out by itself and the hook decides when it ends.
    prio::TRANSCRIPTION_PRESSURE_UNTIL_MS.store(prio::now_ms() + 600'000);
    std::vector<std::size_t> windows_at_sleep;
    on_sleep = [&] {
        // Noted before the pressure is lifted, so the third entry is still 0 and the fourth is the
        // first to show a window. Three seconds of audio hold just the one window [0,2], so the
        // fifth stays at 1.
        windows_at_sleep.push_back(windows.size());
        if (sleeps.size() == 3) prio::TRANSCRIPTION_PRESSURE_UNTIL_MS.store(0);
    };
    stop_after = 5;
    run_live_extract_probe(args(10s), seams(), {});
    EXPECT_EQ(windows_at_sleep, (std::vector<std::size_t>{0, 0, 0, 1, 1}));
}

TEST_F(LiveExtractProbeTest, TheRealSpeakerModelRunsOnTheBufferedAudio) {
    ASSERT_TRUE(test::generated_file_ready(test::voices_embedding_model()));
    record(3.0);
    stop_after = 1;
    const auto report = run_live_extract_probe(args(10s, test::voices_embedding_model()), seams(false), {});
    EXPECT_EQ(report.windows, 1u);
    const auto lines = logs.lines_starting("[live-extract-probe] win t=0.0s latency=");
    ASSERT_EQ(lines.size(), 1u);
    // The latency is real time and differs from run to run, so only the text on both sides of it
    // is compared. The lag comes from the manual clock and is exact.
    EXPECT_TRUE(lines[0].ends_with("ms behind_live=10.0s blocked=false pressure=false ok=true")) << lines[0];

    // A model that cannot be loaded switches the probe off at once.
    logs.clear();
    // The first run ended the recording. Without this the second could stop for that reason and
    // not because of the missing model.
    prio::RECORDING_ACTIVE.store(true);
    EXPECT_EQ(run_live_extract_probe(args(10s, dir / "absent.onnx"), seams(false), {}).windows, 0u);
    const auto off = logs.lines_starting("[live-extract-probe] model load failed: ");
    ASSERT_EQ(off.size(), 1u);
    EXPECT_TRUE(off[0].ends_with(" — probe off")) << off[0];
    // The line that closes a normal run must be missing, which shows that the probe left before
    // its loop.
    EXPECT_TRUE(logs.lines_starting("[live-extract-probe] recording ended").empty());
}

TEST_F(LiveExtractProbeTest, SessionStartSpawnsItOnlyWhenSwitchedOn) {
    for (const char* value : {"TRUE", " 1"}) {
        SCOPED_TRACE(value);
        logs.clear();
        SessionWorkers workers;
        // The absent model makes a started probe end by itself after its starting line, so no real
        // model is needed here.
        maybe_spawn_live_extract_probe(live_extract_probe_switch_on(value), workers, args(1s, dir / "absent.onnx"),
                                       &clock);
        // Comes before the log is read, so that the worker has finished and its line, if there is
        // one, can be counted.
        workers.stop_all();
        EXPECT_EQ(logs.lines_starting("[live-extract-probe] starting (CPU, measure-only) session=" + sid.substr(0, 8))
                      .size(),
                  std::string_view(value) == "TRUE" ? 1u : 0u);
    }
}

}  // namespace
}  // namespace qv::session

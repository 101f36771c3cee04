// The real program's audio on disk, with a private sound server: the files a meeting of both
// lanes leaves and what a kill after End keeps, a data folder on a small tmpfs that fills or
// turns read-only during a recording, and both lanes on one clock when the system capture
// begins late (both lanes hear one sink, so their audio can be lined up).
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/database.h"
#include "running_program.h"
#include "support/bridge_client.h"
#include "support/private_sound_server.h"
#include "support/service_check.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "support/wav.h"
#include "transcription/audio_buffer.h"

namespace qv::main {
namespace audio_disk_program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Files and the disk they take (allocated blocks) under a folder.
struct DiskUse {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
};
DiskUse disk_use(const fs::path& dir) {
    DiskUse use;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (!it->is_regular_file() || ::stat(it->path().c_str(), &st) != 0) continue;
        ++use.files;
        use.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
    return use;
}

enum class Lanes { Apart, OneSink };

struct AudioDiskProgram : ::testing::Test {
    test::TempDir dir{"audio-disk-program"};
    fs::path program;
    fs::path app;
    std::optional<test::PrivateSoundServer> server;
    std::optional<fs::path> mount_point;

    void TearDown() override {
        if (mount_point) ::umount2(mount_point->c_str(), MNT_DETACH);
    }

    void prepare(Lanes lanes) {
        for (const auto& f : {test::tiny_whisper_model(), test::speech_wav(), test::voice_a_wav(),
                              test::test_data_dir() / "wespeaker-resnet34.onnx"})
            ASSERT_TRUE(test::generated_file_ready(f)) << f;
        if (lanes == Lanes::Apart) {
            QV_NEEDS_SERVICE(test::start_meeting_lanes(server));
        } else {
            // The microphone hears the meeting's sink: both lanes carry the same sound.
            server.emplace(std::vector<std::string>{"module-null-sink sink_name=meet rate=48000 channels=2",
                                                    "module-remap-source source_name=mic master=meet.monitor"});
            if (!server->daemon) GTEST_SKIP() << "pulseaudio cannot start here";
            ASSERT_TRUE(server->pactl({"set-default-sink", "meet"}) && server->pactl({"set-default-source", "mic"}));
        }
        program = program_copy(dir.path());
        app = dir.path() / "data" / std::string(kAppIdentifier);
        fs::create_directories(app);
    }
    // A tmpfs of `mb` megabytes at `at` (root only; skipped otherwise).
    void mount_small_disk(const fs::path& at, int mb) {
        fs::create_directories(at);
        const std::string options = fmt::format("size={}m,mode=0700", mb);
        if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        mount_point = at;
    }
    void link_models() {
        fs::create_directories(app / "models");
        fs::create_symlink(test::tiny_whisper_model(), app / "models" / "ggml-large-v3-turbo.bin");
        fs::create_symlink(test::test_data_dir() / "wespeaker-resnet34.onnx", app / "models" / "wespeaker-resnet34.onnx");
    }
    std::unique_ptr<RunningProgram> start(int delay_ms) {
        return std::make_unique<RunningProgram>(
            dir.path(), ProgramOptions{.env = {{"PULSE_SERVER", server->address}, {"QUORVANE_DEBUG", "1"},
                                               {"QEL_ENCODER_PASS_DELAY_MS", std::to_string(delay_ms)}},
                                       .env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM",
                                                     "QUORVANE_MIC_TURN_STREAM"},
                                       .program = program});
    }
    std::optional<Process> play(const char* sink, const fs::path& wav) {
        auto player = Process::spawn({.argv = {"paplay", "--server=" + server->address, "-d", sink, wav.string()},
                                      .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
        EXPECT_TRUE(player);
        if (!player) return std::nullopt;
        return std::move(*player);
    }
    std::string begin(RunningProgram& p) {
        auto started = call(p, "start_session", R"({"title":"Disk","micMuted":false})");
        EXPECT_EQ(started.status, 200) << started.body;
        if (started.status != 200) return "";
        EXPECT_TRUE(p.wait_for("Audio capture started — mic: active, system: active", 60s)) << join(p.lines(), "\n");
        return nlohmann::json::parse(started.body).get<std::string>();
    }
    std::optional<double> unsaved_s(const std::string& id) {
        auto db = db::Database::open(app);
        EXPECT_TRUE(db);
        if (!db) return std::nullopt;
        auto v = db->query_one("SELECT audio_unsaved_s FROM sessions WHERE id = ?1", {id},
                               [](const db::Statement& r) { return r.is_null(0) ? -1.0 : r.real(0); });
        if (!v || !*v || **v < 0) return std::nullopt;
        return **v;
    }
};

// ---- a few files per lane, and a kill after End keeps the meeting ----

// Three minutes of both lanes: each lane is a file or two, the folder's disk within a tenth of
// its audio; killed 3 s after End, each lane holds the meeting up to its last second.
TEST_F(AudioDiskProgram, AThreeMinuteMeetingIsAFewFilesAndAKillAfterEndKeepsIt) {
    prepare(Lanes::Apart);
    if (IsSkipped() || HasFatalFailure()) return;
    link_models();
    auto p = start(20000);
    const auto asked = Clock::now();
    const std::string id = begin(*p);
    ASSERT_FALSE(id.empty());
    auto other_side = play("meet", test::looped_wav(test::speech_wav(), 180.0, dir.path(), "meeting.wav"));
    auto user_side = play("voice", test::looped_wav(test::voice_a_wav(), 180.0, dir.path(), "user.wav"));
    ASSERT_TRUE(other_side && user_side);
    (void)other_side->wait_for(300s);
    (void)user_side->wait_for(300s);
    ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);
    const double until_s = since(asked);
    std::this_thread::sleep_for(3s);
    p->process().kill_and_wait();
    const auto lines = p->lines();
    p.reset();

    const fs::path kept = session_audio_folder(app, id);
    const double system_s = lane_seconds(kept), mic_s = lane_seconds(kept / "microphone");
    const DiskUse all = disk_use(kept), mic = disk_use(kept / "microphone");
    const double audio_bytes = (system_s + mic_s) * 16000.0 * 4.0;
    std::printf("[ measure  ] %.1f s meeting: system %.1f s in %zu file(s), microphone %.1f s in %zu file(s); "
                "%zu files, %.1f MB on disk for %.1f MB of audio (%.3f x)\n",
                until_s, system_s, all.files - mic.files, mic_s, mic.files, all.files,
                static_cast<double>(all.bytes) / 1e6, audio_bytes / 1e6, static_cast<double>(all.bytes) / audio_bytes);
    EXPECT_LE(mic.files, 2u);
    EXPECT_LE(all.files - mic.files, 3u) << "the system lane and the marker";
    EXPECT_LE(static_cast<double>(all.bytes), 1.1 * audio_bytes);
    // Both lanes are on the session's clock: each ends where the session did, less its last second.
    EXPECT_GE(system_s, until_s - 1.0) << join(lines, "\n");
    EXPECT_GE(mic_s, until_s - 1.0) << join(lines, "\n");
    EXPECT_LE(system_s, until_s + 0.5);
    EXPECT_LE(mic_s, until_s + 0.5);
    EXPECT_TRUE(fs::exists(kept / ".complete")) << "End sealed the buffer at once";
}

// ---- a disk that fills or turns read-only during the recording ----

enum class DiskFault { None, Full, ReadOnly };

struct DiskCase {
    const char* name;
    DiskFault fault;
};

class DiskFaults : public AudioDiskProgram, public ::testing::WithParamInterface<DiskCase> {};

// 60 s of both lanes on a 20 MB data folder that fills from 15 s to 35 s (or an audio folder of
// its own that turns read-only: a file open for writing, as the database is, keeps a whole
// folder from turning read-only), and the same meeting without a fault for the usual time:
// the page hears at once that the audio is not saved, the meeting keeps the seconds lost, and
// its full transcript is made from what was kept, the lost stretch as silence, without waiting
// for audio that never comes.
TEST_P(DiskFaults, TheMeetingLosesOnlyWhatTheDiskCouldNotTake) {
    prepare(Lanes::Apart);
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path disk = GetParam().fault == DiskFault::Full ? app : app / "audio_buffer";
    mount_small_disk(disk, 20);
    if (IsSkipped()) return;
    link_models();
    auto p = start(0);
    test::EventReader events(p->port, p->token);
    const auto asked = Clock::now();
    const std::string id = begin(*p);
    ASSERT_FALSE(id.empty());
    auto other_side = play("meet", test::looped_wav(test::speech_wav(), 60.0, dir.path(), "meeting.wav"));
    auto user_side = play("voice", test::looped_wav(test::voice_a_wav(), 60.0, dir.path(), "user.wav"));
    ASSERT_TRUE(other_side && user_side);

    std::this_thread::sleep_until(asked + 15s);
    const fs::path filler = disk / "filler";
    const bool faulty = GetParam().fault != DiskFault::None;
    if (GetParam().fault == DiskFault::Full) {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(1 << 16, '\0');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    } else if (GetParam().fault == DiskFault::ReadOnly) {
        ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    }
    const double fault_at = since(asked);
    const bool told =
        test::wait_until([&] { return events.text().find("\"saved\":false") != std::string::npos; }, 5s);
    EXPECT_EQ(told, faulty) << events.text();
    const double told_after = since(asked) - fault_at;
    std::this_thread::sleep_until(asked + 35s);
    if (GetParam().fault == DiskFault::Full) fs::remove(filler);
    else if (GetParam().fault == DiskFault::ReadOnly)
        ASSERT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
    const double freed_at = since(asked);
    (void)other_side->wait_for(60s);
    (void)user_side->wait_for(60s);
    auto stopped = call(*p, "stop_session", "{}");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    const auto ended = Clock::now();
    const double meeting_s = since(asked);

    const std::string sid = id.substr(0, 8);
    const auto done = p->wait_for_match(std::regex(R"(\[final-repass\] (done: .*|failed: .*))"), 600s);
    ASSERT_TRUE(done) << join(p->lines(), "\n");
    const double repass_s = since(ended);
    const fs::path kept = session_audio_folder(app, id);
    const double system_s = lane_seconds(kept);
    const auto lost = unsaved_s(id);
    std::printf("[ measure  ] %s from %.1f s to %.1f s of a %.1f s meeting: told in %.2f s; system lane %.1f s on "
                "its clock; %.1f s recorded as not saved; full transcript %s %.1f s after End\n",
                GetParam().name, fault_at, freed_at, meeting_s, told_after, system_s, lost.value_or(-1.0),
                done->starts_with("[final-repass] done: ") ? "done" : "failed", repass_s);
    EXPECT_TRUE(done->starts_with("[final-repass] done: ")) << *done;
    EXPECT_LT(repass_s, 240.0) << "no wait for audio that never comes";
    EXPECT_GE(system_s, meeting_s - 1.5) << "the lost stretch is silence at its place";
    auto state = call(*p, "get_final_transcript_state", fmt::format(R"({{"sessionId":"{}"}})", id));
    ASSERT_EQ(state.status, 200);
    const auto shown = nlohmann::json::parse(state.body)["unsaved_seconds"];
    if (!faulty) {
        EXPECT_FALSE(lost) << "nothing was lost";
        EXPECT_TRUE(shown.is_null()) << state.body;
        ASSERT_TRUE(p->terminate(20s));
        return;
    }
    ASSERT_TRUE(lost);
    EXPECT_GE(*lost, (freed_at - fault_at) - 3.0);
    EXPECT_LE(*lost, (freed_at - fault_at) + 3.0);
    EXPECT_NEAR(shown.get<double>(), *lost, 1e-6) << state.body;
    ASSERT_TRUE(p->terminate(20s));
}

INSTANTIATE_TEST_SUITE_P(Faults, DiskFaults,
                         ::testing::Values(DiskCase{"none", DiskFault::None}, DiskCase{"full", DiskFault::Full},
                                           DiskCase{"read_only", DiskFault::ReadOnly}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- both lanes on one clock ----

// The offset of `b` against `a` (seconds b lags a) from their 10 ms loudness envelopes.
double lane_lag_s(const std::vector<float>& a, const std::vector<float>& b, double from_s, double to_s) {
    constexpr std::size_t kHop = 160;
    const auto envelope = [&](const std::vector<float>& x) {
        std::vector<double> e;
        for (std::size_t i = static_cast<std::size_t>(from_s * 16000); i + kHop <= x.size() && i < to_s * 16000;
             i += kHop) {
            double s = 0.0;
            for (std::size_t j = 0; j < kHop; ++j) s += std::abs(x[i + j]);
            e.push_back(s);
        }
        double mean = 0.0;
        for (double v : e) mean += v;
        mean /= std::max<std::size_t>(e.size(), 1);
        for (double& v : e) v -= mean;
        return e;
    };
    const auto ea = envelope(a), eb = envelope(b);
    const int max_lag = 300;
    double best = -1e300;
    int best_lag = 0;
    for (int lag = -max_lag; lag <= max_lag; ++lag) {
        double s = 0.0;
        for (std::size_t i = 0; i < ea.size(); ++i) {
            const auto j = static_cast<std::ptrdiff_t>(i) + lag;
            if (j >= 0 && j < static_cast<std::ptrdiff_t>(eb.size())) s += ea[i] * eb[static_cast<std::size_t>(j)];
        }
        if (s > best) {
            best = s;
            best_lag = lag;
        }
    }
    return static_cast<double>(best_lag) * kHop / 16000.0;
}

// The system capture's helper starts 1.2 s late; both lanes hear the one sink. On disk the two
// lanes line up: the system lane's audio lies where it was heard, as the microphone's does.
TEST_F(AudioDiskProgram, BothLanesAreOnOneClockWhenTheSystemCaptureStartsLate) {
    prepare(Lanes::OneSink);
    if (IsSkipped() || HasFatalFailure()) return;
    link_models();
    // A helper folder of our own whose system capture begins 1.2 s after it is started.
    fs::remove(program.parent_path() / "helpers");
    fs::create_directories(program.parent_path() / "helpers");
    const fs::path real = fs::path(QV_PROGRAM_PATH).parent_path() / "helpers" / "loopgrab";
    ASSERT_TRUE(fs::exists(real)) << real;
    {
        std::ofstream wrapper(program.parent_path() / "helpers" / "loopgrab");
        wrapper << "#!/bin/sh\nsleep 1.2\nexec '" << real.string() << "' \"$@\"\n";
    }
    fs::permissions(program.parent_path() / "helpers" / "loopgrab", fs::perms::owner_all);
    auto p = start(0);
    const std::string id = begin(*p);
    ASSERT_FALSE(id.empty());
    auto other_side = play("meet", test::looped_wav(test::speech_wav(), 30.0, dir.path(), "meeting.wav"));
    ASSERT_TRUE(other_side);
    (void)other_side->wait_for(60s);
    ASSERT_EQ(call(*p, "stop_session", "{}").status, 200);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(session_audio_folder(app, id) / ".complete"); }, 30s));
    const auto lines = p->lines();
    std::string begins;
    for (const auto& l : lines)
        if (l.find("lane's audio begins") != std::string::npos) begins += l + "; ";
    ASSERT_TRUE(p->terminate(20s));

    const fs::path kept = session_audio_folder(app, id);
    auto system = transcription::AudioBufferManager::load_audio_from_dir(kept);
    auto mic = transcription::AudioBufferManager::load_audio_from_dir(kept / "microphone");
    ASSERT_TRUE(system && mic);
    std::vector<double> lags;
    for (double from = 5.0; from + 10.0 <= 30.0; from += 10.0) lags.push_back(lane_lag_s(*system, *mic, from, from + 10.0));
    std::string shown;
    for (double l : lags) shown += fmt::format("{:+.2f} s ", l);
    std::printf("[ measure  ] %sthe microphone lane lags the system lane by %s(10 s windows)\n", begins.c_str(),
                shown.c_str());
    ASSERT_FALSE(lags.empty());
    for (double l : lags) EXPECT_LT(std::abs(l), 0.1) << shown << "\n" << join(lines, "\n");
}

}  // namespace audio_disk_program_test
}  // namespace qv::main

// Against a real sound server: the PulseAudio daemon of scripts/test-services/pulseaudio.sh,
// with a null sink "meet" whose monitor loopgrab records and a source "meet_mic" that carries
// the same sound for the in-process microphone capture.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "audio/capture_mic.h"
#include "audio/capture_permissions.h"
#include "audio/capture_pipe.h"
#include "audio/capture_test_util.h"
#include "core/process.h"
#include "support/log_capture.h"
#include "support/private_sound_server.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"
#include "support/service_check.h"

namespace qv::audio {
namespace {

using namespace std::chrono_literals;

const std::string kStartedLine = "System audio capture started (16kHz mono PCM \xE2\x86\x92 stdout)";

std::filesystem::path loopgrab_path() { return test::binary_dir() / "main" / "helpers" / "loopgrab"; }

#define REQUIRE_SOUND_SERVER() QV_NEEDS_SERVICE(test::sound_server_missing())

// Plays a WAV file into the "meet" sink; the object waits for the player.
struct Player {
    std::optional<Process> proc;
    explicit Player(const std::filesystem::path& wav) {
        auto p = Process::spawn({.argv = {"paplay", "-d", "meet", wav.string()}, .stdout_mode = Stdio::Null,
                                 .stderr_mode = Stdio::Inherit});
        EXPECT_TRUE(p) << p.error().message();
        if (p) proc.emplace(std::move(*p));
    }
    void wait() {
        if (!proc) return;
        EXPECT_TRUE(proc->wait().success());
    }
};

std::filesystem::path tone_wav(const std::filesystem::path& dir, double freq, double seconds) {
    auto mono = test::tone(freq, 48000, static_cast<std::size_t>(48000 * seconds), 0.5);
    std::vector<std::int16_t> stereo;
    for (float x : mono) {
        auto s = static_cast<std::int16_t>(x * 32767);
        stereo.insert(stereo.end(), {s, s});
    }
    auto path = dir / "tone.wav";
    test::write_wav(path, 48000, 2, stereo);
    return path;
}

// Reads a child's pipe to its end on a thread of its own.
struct Drain {
    std::mutex mutex;
    std::string bytes;
    std::jthread thread;
    explicit Drain(int fd) : thread([this, fd] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) {
            std::lock_guard lock(mutex);
            bytes.append(buf, static_cast<std::size_t>(n));
        }
    }) {}
    std::string snapshot() {
        std::lock_guard lock(mutex);
        return bytes;
    }
};

std::string read_line(int fd) {
    std::string line;
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

std::vector<std::int16_t> as_samples(const std::string& bytes) {
    std::vector<std::int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// The whole tone went through: more than a second of loud 100 ms blocks, and quiet again since.
bool tone_has_passed(const std::vector<std::int16_t>& pcm) {
    int loud = 0;
    bool quiet_after = false;
    for (std::size_t at = 0; at + 1600 <= pcm.size(); at += 1600) {
        double r = test::rms(std::span<const std::int16_t>(pcm.data() + at, 1600), 32768.0);
        if (r > 0.1) ++loud, quiet_after = false;
        else if (loud > 0 && r < 0.01) quiet_after = true;
    }
    return loud >= 12 && quiet_after;
}

TEST(LoopgrabSound, RecordsWhatIsPlayedAndStopsOnSignal) {
    REQUIRE_SOUND_SERVER();
    test::TempDir dir("loopgrab");
    auto wav = tone_wav(dir.path(), 440, 1.5);
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        auto proc = Process::spawn({.argv = {loopgrab_path().string()}});
        ASSERT_TRUE(proc) << proc.error().message();
        EXPECT_EQ(read_line(proc->stderr_fd()), kStartedLine);
        Drain out(proc->stdout_fd());
        Player(wav).wait();
        // The server delivers with a delay; stop once the tone has come out whole.
        EXPECT_TRUE(test::wait_until([&] { return tone_has_passed(as_samples(out.snapshot())); }, 10s));
        ASSERT_TRUE(proc->signal(sig));
        auto status = proc->wait();
        out.thread.join();
        std::string err;
        char buf[1024];
        ssize_t n;
        while ((n = ::read(proc->stderr_fd(), buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
        EXPECT_EQ(status.code, 0);
        EXPECT_EQ(err, std::string("[sys-helper] pa_sample_spec sampleRate=16000.0 channels=1 bitsPerChannel=32 float=true "
                                   "nonInterleaved=false bytesPerFrame=4\n") +
                           (sig == SIGTERM ? "Received SIGTERM, stopping...\n" : "Received SIGINT, stopping...\n"));
        auto pcm = as_samples(out.bytes);
        ASSERT_GT(pcm.size(), 16000u) << "at least the 1.5 s played";
        // The loudest second is the tone: 440 Hz, about half scale.
        auto loud = test::loudest_stretch(pcm, 16000, 1600);
        EXPECT_NEAR(test::dominant_frequency(loud.samples, 16000.0, 100, 4000, 5), 440.0, 5.0);
        EXPECT_NEAR(loud.rms, 0.5 / std::sqrt(2.0), 0.05);
    }
}

TEST(LoopgrabSound, SpeechReachesThePipeReader) {
    REQUIRE_SOUND_SERVER();
    test::TempDir dir("loopgrab");
    auto wav = dir / "speech.wav";
    ASSERT_EQ(std::system(("espeak-ng -w '" + wav.string() + "' 'Hello everyone, let us review the budget.'").c_str()), 0);
    test::LogCapture logs(true);
    auto started = SystemAudioCapture::start(loopgrab_path());
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(test::wait_until([&] { return logs.contains("[sys-helper-stderr] " + kStartedLine); }));
    // The server takes most of a second to deliver the first samples; then silence before the
    // speech, as a yardstick.
    SampleChunk pcm;
    ASSERT_TRUE(started->first.wait_for(5s)) << "no audio within 5 s";
    auto take = [&](std::chrono::milliseconds span) {
        auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until)
            if (auto c = started->first.recv_for(50ms)) pcm.insert(pcm.end(), c->begin(), c->end());
    };
    take(500ms);
    const std::size_t silence_end = pcm.size();
    Player player(wav);
    take(2500ms);
    player.wait();
    ASSERT_GT(silence_end, 1600u);
    const double quiet = test::rms(std::span<const std::int16_t>(pcm.data(), silence_end), 32768.0);
    double loudest = 0;
    for (std::size_t at = silence_end; at + 1600 <= pcm.size(); at += 1600)
        loudest = std::max(loudest, test::rms(std::span<const std::int16_t>(pcm.data() + at, 1600), 32768.0));
    EXPECT_LT(quiet, 0.001);
    EXPECT_GT(loudest, 0.02) << "speech shows in the 100 ms envelope";
}

TEST(LoopgrabSound, FailsWithoutASoundServer) {
    test::TempDir dir("loopgrab");
    auto r = run_process({.argv = {loopgrab_path().string()},
                          .env_set = {{"PULSE_SERVER", "unix:" + (dir / "no-such-socket").string()}}},
                         {}, 10s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->err, "Failed to start capture: Connection refused\n");
    EXPECT_TRUE(r->out.empty());
}

using PrivateServer = test::PrivateSoundServer;

TEST(LoopgrabSound, FailsWhenTheServerHasNoMonitorToRecord) {
    PrivateServer server;   // no sink at all
    QV_NEEDS_SERVICE(server.daemon ? std::nullopt : std::optional<std::string>("pulseaudio cannot start here"));
    auto r = run_process({.argv = {loopgrab_path().string()}, .env_set = {{"PULSE_SERVER", server.address}}}, {}, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 1);
    EXPECT_EQ(r->err, "Error: No displays found\n");
}

TEST(LoopgrabSound, EndsWhenTheServerGoesAway) {
    PrivateServer server({"module-null-sink sink_name=out"});
    QV_NEEDS_SERVICE(server.daemon ? std::nullopt : std::optional<std::string>("pulseaudio cannot start here"));
    auto proc = Process::spawn({.argv = {loopgrab_path().string()}, .env_set = {{"PULSE_SERVER", server.address}}});
    ASSERT_TRUE(proc);
    Drain out(proc->stdout_fd());
    EXPECT_EQ(read_line(proc->stderr_fd()), kStartedLine);
    server.daemon->kill_and_wait();
    auto status = proc->wait_for(10s);
    ASSERT_TRUE(status) << "loopgrab still running after its server died";
    EXPECT_EQ(status->code, 1);
    std::string rest;
    for (std::string line; !(line = read_line(proc->stderr_fd())).empty();) rest += line + "\n";
    EXPECT_TRUE(rest.ends_with("Stream stopped with error: Connection terminated\n")) << rest;
}

TEST(LoopgrabSound, PermissionProbeReadsTheStartLine) {
    REQUIRE_SOUND_SERVER();
    auto granted = run_permission_probe(kSystemAudioProbe, loopgrab_path());
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_EQ(granted->state, "granted");
    test::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    auto unknown = run_permission_probe(kSystemAudioProbe, loopgrab_path());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->state, "unknown");
    EXPECT_EQ(unknown->message, "Qel could not confirm system-audio permission: Failed to start capture: Connection refused");
}

TEST(MicSound, ListsSourcesWithoutMonitors) {
    REQUIRE_SOUND_SERVER();
    auto devices = list_devices();
    ASSERT_TRUE(devices) << devices.error().message();
    std::vector<std::string> ids;
    for (auto& d : *devices) {
        ids.push_back(d.id);
        EXPECT_EQ(d.is_default, d.id == "meet_mic") << d.id;
        EXPECT_FALSE(d.name.empty());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"meet_mic", "u8_source"}));
}

TEST(MicSound, RecordsTheDefaultSourceAtSixteenKilohertz) {
    REQUIRE_SOUND_SERVER();
    test::TempDir dir("mic");
    test::LogCapture logs(true);
    auto started = start_capture(std::nullopt);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(logs.contains("[mic] Device default config: 48000Hz, 2 channels, format: s16le"));
    ASSERT_EQ(logs.lines_starting("[mic] Capture started: ").size(), 1u);
    EXPECT_TRUE(logs.lines_starting("[mic] Capture started: ")[0].ends_with(
        " (48000Hz 2ch \xE2\x86\x92 16kHz mono, ratio 3.00)"));
    SampleChunk pcm;
    ASSERT_TRUE(started->first.wait_for(5s)) << "no audio within 5 s";
    Player player(tone_wav(dir.path(), 440, 1.5));
    auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until)
        if (auto c = started->first.recv_for(50ms)) pcm.insert(pcm.end(), c->begin(), c->end());
    player.wait();
    // The rate shows in the pitch: 440 Hz read at 16 kHz is 440 Hz only if 16000 samples are a second.
    ASSERT_GT(pcm.size(), 24000u);
    auto loud = test::loudest_stretch(pcm, 8000, 800);
    EXPECT_NEAR(test::dominant_frequency(loud.samples, 16000.0, 100, 4000, 5), 440.0, 5.0);
    EXPECT_NEAR(loud.rms, 0.5 / std::sqrt(2.0), 0.05);
    { auto handle = std::move(started->second); }
    // The handle is gone: the stream is closed and the channel ends once drained.
    while (started->first.try_recv()) {}
    EXPECT_EQ(started->first.try_recv().error(), RecvError::Disconnected);
}

TEST(MicSound, RefusesUnknownDevicesAndUnsupportedFormats) {
    REQUIRE_SOUND_SERVER();
    test::LogCapture logs(true);
    struct Case {
        std::string id;
        std::string want;
    };
    for (const auto& c : {Case{"MEET_MIC", "Audio device not found: MEET_MIC"},
                          Case{"meet.monitor", "Audio device not found: meet.monitor"},
                          Case{"u8_source", "Unsupported sample format: u8"}}) {
        auto r = start_capture(c.id);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error().message(), c.want);
    }
}

TEST(MicSound, AVanishedDeviceIsLoggedAndChunksJustStop) {
    PrivateServer server({"module-null-source source_name=usb_mic format=float32le rate=48000 channels=1"});
    QV_NEEDS_SERVICE(server.daemon ? std::nullopt : std::optional<std::string>("pulseaudio cannot start here"));
    test::ScopedEnv env("PULSE_SERVER", server.address.c_str());
    test::LogCapture logs(true);
    auto started = start_capture("usb_mic");
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(logs.contains("[mic] Device default config: 48000Hz, 1 channels, format: float32le"));
    ASSERT_TRUE(started->first.wait_for(5s));
    auto unload = run_process({.argv = {"pactl", "unload-module", "module-null-source"},
                               .env_set = {{"PULSE_SERVER", server.address}}});
    ASSERT_TRUE(unload && unload->status.success());
    EXPECT_TRUE(test::wait_until([&] { return !logs.lines_starting("[mic] Stream error: ").empty(); }));
    while (started->first.try_recv()) {}
    EXPECT_EQ(started->first.recv_for(300ms).error(), RecvError::Timeout) << "open while the handle lives";
}

TEST(MicSound, NoServerIsAnError) {
    test::ScopedEnv no_server("PULSE_SERVER", "unix:/nonexistent/pulse/native");
    auto devices = list_devices();
    ASSERT_FALSE(devices);
    EXPECT_EQ(devices.error().message(), "Connection refused");
    auto r = start_capture(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Connection refused");
}

}  // namespace
}  // namespace qv::audio

#include "audio/capture_pipe.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "audio/capture_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::audio {
namespace {

using namespace std::chrono_literals;

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string pattern_bytes(std::size_t n, std::size_t offset) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(((i + offset) * 37 + 11) & 0xFF);
    return s;
}

std::vector<std::int16_t> samples_of(const std::string& bytes) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    return out;
}

// A helper that writes the given pieces to standard output one at a time, each after the test
// says "go" on a FIFO, so every piece reaches the reader as one read. Both keep their end of the
// FIFO from the first step on: were it opened anew at each step, a helper that reached its next
// step before the test closed its last "go" would read that close as the end of the stream and
// run on, and the test's next "go" would wait for a reader forever.
struct SteppedHelper {
    test::TempDir dir{"pipe"};
    std::vector<std::string> pieces;
    std::filesystem::path script;
    int go_fd = -1;

    explicit SteppedHelper(std::vector<std::string> p) : pieces(std::move(p)) {
        std::string body;
        EXPECT_EQ(::mkfifo((dir / "go").c_str(), 0600), 0);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            auto file = dir / ("piece" + std::to_string(i));
            std::ofstream(file, std::ios::binary) << pieces[i];
            if (i == 1) body += "exec 3< '" + (dir / "go").string() + "'\n";
            if (i > 0) body += "read x <&3\n";
            body += "cat '" + file.string() + "'\n";
        }
        script = test::write_script(dir / "helper", body);
    }
    SteppedHelper(const SteppedHelper&) = delete;
    SteppedHelper& operator=(const SteppedHelper&) = delete;
    ~SteppedHelper() {
        if (go_fd >= 0) ::close(go_fd);
    }

    void go() {
        // Opened without blocking, so a helper that never reaches its first step fails the test
        // instead of holding it.
        for (auto until = std::chrono::steady_clock::now() + 30s; go_fd < 0;) {
            go_fd = ::open((dir / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (go_fd >= 0) break;
            ASSERT_EQ(errno, ENXIO) << std::strerror(errno);
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the helper never opened its end of the FIFO";
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(::write(go_fd, "go\n", 3), 3) << std::strerror(errno);
    }
};

SampleChunk next_chunk(ChunkReceiver& rx) {
    auto c = rx.recv_for(5s);
    EXPECT_TRUE(c.has_value()) << "no chunk within 5 s";
    return c ? *c : SampleChunk{};
}

struct CarryCase {
    const char* name;
    std::vector<std::size_t> piece_sizes;
    std::vector<std::vector<std::size_t>> chunk_sizes;   // expected chunks after each piece
};

class PipeCarry : public ::testing::TestWithParam<CarryCase> {};

TEST_P(PipeCarry, SamplesStayAlignedToTheByteStream) {
    const auto& c = GetParam();
    std::vector<std::string> pieces;
    std::string stream;
    for (auto n : c.piece_sizes) {
        pieces.push_back(pattern_bytes(n, stream.size()));
        stream += pieces.back();
    }
    SteppedHelper helper(pieces);
    auto started = SystemAudioCapture::start(helper.script);
    ASSERT_TRUE(started) << started.error().message();
    auto& rx = started->first;
    SampleChunk all;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        if (p > 0) helper.go();
        for (auto want : c.chunk_sizes[p]) {
            auto chunk = next_chunk(rx);
            EXPECT_EQ(chunk.size(), want) << "after piece " << p;
            all.insert(all.end(), chunk.begin(), chunk.end());
        }
    }
    EXPECT_EQ(rx.recv_for(5s).error(), RecvError::Disconnected);
    EXPECT_EQ(all, samples_of(stream));
}

INSTANTIATE_TEST_SUITE_P(Pipe, PipeCarry, ::testing::Values(
    CarryCase{"odd_write_then_three_bytes", {3201, 3}, {{1600, 0}, {2}}},
    CarryCase{"single_bytes", {1, 1, 1}, {{0}, {1}, {0}}},
    CarryCase{"even_write_after_odd", {5, 4}, {{2}, {2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pipe, LargeWritesComeInChunksOfAtMost1600Samples) {
    test::TempDir dir("pipe");
    const std::string stream = pattern_bytes(100001, 0);
    std::ofstream(dir / "data", std::ios::binary) << stream;
    auto script = test::write_script(dir / "helper", "exec cat '" + (dir / "data").string() + "'");
    auto started = ProcessedMicCapture::start(script, std::nullopt);
    ASSERT_TRUE(started);
    SampleChunk all;
    while (auto chunk = started->first.recv_for(5s)) {
        EXPECT_LE(chunk->size(), 1600u);
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(all, samples_of(stream));
}

TEST(Pipe, EndOfOutputDisconnectsAndOnlyTheMicLogsIt) {
    for (auto lane : {HelperLane::System, HelperLane::Mic}) {
        SCOPED_TRACE(lane == HelperLane::System ? "system" : "mic");
        test::TempDir dir("pipe");
        test::LogCapture logs(true);
        auto script = test::write_script(dir / "helper", "exit 0");
        auto started = HelperCapture::start(lane, script, {});
        ASSERT_TRUE(started);
        EXPECT_EQ(started->first.recv_for(5s).error(), RecvError::Disconnected);
        EXPECT_EQ(logs.contains("[mic-helper-stdout] helper exited (EOF)"), lane == HelperLane::Mic);
    }
}

TEST(Pipe, StandardErrorIsEchoedWithTheLanePrefix) {
    struct Case {
        HelperLane lane;
        std::vector<std::string> want;
    };
    const std::string body = "printf 'first\\r\\nsecond\\n\\377bad\\nafter bad\\n' >&2";
    for (const auto& c : {Case{HelperLane::System, {"[sys-helper-stderr] first", "[sys-helper-stderr] second"}},
                          Case{HelperLane::Mic, {"[mic-helper-stderr] first", "[mic-helper-stderr] second",
                                                 "[mic-helper-stderr] read error: line is not valid UTF-8"}}}) {
        test::TempDir dir("pipe");
        test::LogCapture logs(true);
        auto script = test::write_script(dir / "helper", body);
        {
            auto started = HelperCapture::start(c.lane, script, {});
            ASSERT_TRUE(started);
            EXPECT_EQ(started->first.recv_for(5s).error(), RecvError::Disconnected);
        }   // release joins the echo thread
        auto lines = logs.lines_starting(c.lane == HelperLane::System ? "[sys-helper-stderr]" : "[mic-helper-stderr]");
        EXPECT_EQ(lines, c.want);
    }
}

TEST(Pipe, LastStandardErrorLineWithoutNewlineIsEchoed) {
    test::TempDir dir("pipe");
    test::LogCapture logs(true);
    auto script = test::write_script(dir / "helper", "printf 'no newline' >&2");
    {
        auto started = SystemAudioCapture::start(script);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->first.recv_for(5s).error(), RecvError::Disconnected);
    }
    EXPECT_TRUE(logs.contains("[sys-helper-stderr] no newline"));
}

TEST(Pipe, ReleaseKillsAndReapsTheHelper) {
    test::TempDir dir("pipe");
    auto script = test::write_script(dir / "helper", "exec sleep 100");
    auto started = ProcessedMicCapture::start(script, std::nullopt);
    ASSERT_TRUE(started);
    const pid_t pid = started->second.pid();
    // Dropping the receiver alone leaves the helper running.
    { auto rx = std::move(started->first); }
    EXPECT_FALSE(process_gone(pid));
    { auto handle = std::move(started->second); }
    EXPECT_TRUE(process_gone(pid)) << "killed and reaped, not a zombie";
}

TEST(Pipe, ReleaseDoesNotWaitForAGrandchildHoldingThePipes) {
    test::TempDir dir("pipe");
    auto pidfile = dir / "grandchild";
    // Killing the shell leaves `sleep` behind with the pipes open.
    auto script = test::write_script(dir / "helper", "sleep 100 & echo $! > '" + pidfile.string() + "'; wait");
    auto started = SystemAudioCapture::start(script);
    ASSERT_TRUE(started);
    ASSERT_TRUE(test::wait_until([&] {
        std::error_code ec;
        auto n = std::filesystem::file_size(pidfile, ec);
        return !ec && n > 0;
    }));
    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    auto t0 = std::chrono::steady_clock::now();
    { auto handle = std::move(started->second); }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

TEST(Pipe, ReleasingAnExitedHelperIsHarmless) {
    test::TempDir dir("pipe");
    auto script = test::write_script(dir / "helper", "exit 3");
    auto started = SystemAudioCapture::start(script);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->first.recv_for(5s).error(), RecvError::Disconnected);
    auto t0 = std::chrono::steady_clock::now();
    { auto handle = std::move(started->second); }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Pipe, DeviceIdIsPassedOnlyWhenGiven) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::string want_args;
    };
    for (const auto& c : {Case{"absent", std::nullopt, "0\n"}, Case{"empty", "", "0\n"},
                          Case{"abc", "abc", "2\n--device-id\nabc\n"},
                          Case{"shell_text_stays_one_argument", "a b;$(id)", "2\n--device-id\na b;$(id)\n"}}) {
        SCOPED_TRACE(c.name);
        test::TempDir dir("pipe");
        auto out = dir / "args";
        auto script = test::write_script(dir / "helper", "printf '%s\\n' \"$#\" \"$@\" > '" + out.string() + "'");
        auto started = ProcessedMicCapture::start(script, c.id);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->first.recv_for(5s).error(), RecvError::Disconnected);
        std::ifstream f(out);
        std::string got((std::istreambuf_iterator<char>(f)), {});
        EXPECT_EQ(got, c.want_args);
    }
}

TEST(Pipe, HelpersThatCannotRunFailWithTheLaneText) {
    test::TempDir dir("pipe");
    auto not_exec = dir / "not-executable";
    std::ofstream(not_exec) << "#!/bin/sh\n";
    auto sys_missing = SystemAudioCapture::start(dir / "missing");
    ASSERT_FALSE(sys_missing);
    EXPECT_EQ(sys_missing.error().message(), "Failed to start system audio helper: No such file or directory");
    auto mic_noexec = ProcessedMicCapture::start(not_exec, "abc");
    ASSERT_FALSE(mic_noexec);
    EXPECT_EQ(mic_noexec.error().message(), "Failed to start mic processing helper: Permission denied");
}

}  // namespace
}  // namespace qv::audio

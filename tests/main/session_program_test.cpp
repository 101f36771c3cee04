// The program records for real: a headless start and stop through the control folder, with the
// test sound server (its sink "meet" playing speech into the real loopgrab, the microphone from
// "meet_mic"), the tiny whisper model and the real llama-server with the tiny GGUF.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "core/fs.h"
#include "core/port_owner.h"
#include "core/process.h"
#include "db/database.h"
#include "db/sessions.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::main {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's standard error, line by line, read on a thread of its own.
class StderrLines {
public:
    explicit StderrLines(int fd) : thread_([this, fd] {
        std::string line;
        char c;
        while (::read(fd, &c, 1) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            std::lock_guard lock(mutex_);
            lines_.push_back(std::exchange(line, {}));
        }
    }) {}
    // The first line that matches, waiting for it.
    std::optional<std::string> wait_for(const std::regex& pattern, std::chrono::milliseconds timeout) {
        std::optional<std::string> found;
        test::wait_until(
            [&] {
                std::lock_guard lock(mutex_);
                for (const auto& l : lines_)
                    if (std::regex_match(l, pattern)) found = l;
                return found.has_value();
            },
            timeout);
        return found;
    }
    std::string all() {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::jthread thread_;
};

std::regex literal(const std::string& text) {
    return std::regex(std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
}

// The program leaves its model server running on exit (the next start frees the port); the
// test stops the one it caused.
void stop_model_server() {
    for (pid_t pid : tcp_listeners(8787).pids) {
        auto exe = process_executable(pid);
        if (exe && exe->filename() == "llama-server") ::kill(pid, SIGKILL);
    }
}

TEST(SessionProgram, ControlFolderStartRecordsSystemAudioToDiskAndWarmsTheModel) {
    if (std::getenv("PULSE_SERVER") == nullptr) GTEST_SKIP() << "no sound server: PULSE_SERVER is unset";
    ASSERT_TRUE(test::generated_file_ready(test::tiny_whisper_model()));
    ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model_hd32()));
    ASSERT_TRUE(test::generated_file_ready(test::speech_wav()));
    test::TempDir dir("session-program");
    const fs::path app = dir.path() / "data" / "com.quorvane.listener";
    fs::create_directories(app / "models");
    fs::create_directories(app / "llm-models");
    fs::create_symlink(test::tiny_whisper_model(), app / "models" / "ggml-large-v3-turbo.bin");
    fs::create_symlink(test::tiny_gguf_model_hd32(), app / "llm-models" / "tiny-E2B.gguf");

    // A copy of the program outside the build folder: next to the build's program, its bundled
    // resources/models folder would be the language-model folder instead of the data folder's
    // llm-models. The helpers stay the build's.
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(QV_PROGRAM_PATH, bin / "quorvane-listener");
    fs::create_directory_symlink(fs::path(QV_PROGRAM_PATH).parent_path() / "helpers", bin / "helpers");

    SpawnOptions spawn;
    spawn.argv = {(bin / "quorvane-listener").string(), "--headless", "--background"};
    spawn.env_set = {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"HOME", dir.path().string()},
                     {"QEL_LLAMA_SERVER_PATH", test::llama_server_path().string()},
                     {"QUORVANE_FORCED_ALIGN", "0"}};
    spawn.env_unset = {"QUORVANE_WHISPER_MODEL", "QUORVANE_TURN_STREAM"};
    spawn.stdout_mode = Stdio::Null;
    auto child = Process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message();
    StderrLines err(child->stderr_fd());

    ASSERT_TRUE(err.wait_for(std::regex(R"(\[control\] watching .*)"), test::kStartUpLimit)) << err.all();
    ASSERT_TRUE(write_file_atomic(app / "control" / "start.json", R"({"mic_muted":false})", 0600));

    auto started =
        err.wait_for(std::regex(R"(\[control\] headless start_session → session_id=(.*))"), test::kStartUpLimit);
    ASSERT_TRUE(started) << err.all();
    const std::string id = started->substr(started->find('=') + 1);
    EXPECT_TRUE(err.wait_for(literal("Audio capture started — mic: active, system: active"), test::kStartUpLimit))
        << err.all();
    const fs::path trace = app / "attrib" / id;
    EXPECT_TRUE(err.wait_for(literal("[attrib-tracer] session start — CSVs at " + trace.string()), 1s)) << err.all();
    EXPECT_TRUE(fs::exists(trace / "write_events.csv"));

    auto player = Process::spawn({.argv = {"paplay", "-d", "meet", test::speech_wav().string()},
                                  .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    ASSERT_TRUE(player);
    const fs::path buffer = app / "audio_buffer" / id;
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(buffer / "20.meta"); }, 20s)) << err.all();
    EXPECT_TRUE(err.wait_for(literal("[session] LLM ready — AI features active"), 90s)) << err.all();
    (void)player->wait_for(30s);

    auto db = db::Database::open(app);
    ASSERT_TRUE(db);
    auto info = db::get_session_info(*db, id);
    ASSERT_TRUE(info && *info);
    EXPECT_FALSE((*info)->ended_at);

    // The stop request ends the row and the loop marks the buffered audio complete.
    ASSERT_TRUE(write_file_atomic(app / "control" / "stop", "", 0600));
    EXPECT_TRUE(err.wait_for(literal("[control] headless stop_session done"), 20s)) << err.all();
    info = db::get_session_info(*db, id);
    ASSERT_TRUE(info && *info);
    EXPECT_TRUE((*info)->ended_at);
    auto counted = db->query_one("SELECT total_segments IS NOT NULL FROM sessions WHERE id = ?1", {id},
                                 [](const db::Statement& row) { return row.int64(0); });
    ASSERT_TRUE(counted && *counted);
    EXPECT_EQ(**counted, 1) << "total_segments is set";
    // The loop notices the stop after the decode in flight, which the tiny random model can
    // spend minutes on when the machine is busy.
    EXPECT_TRUE(test::wait_until([&] { return fs::exists(buffer / ".complete"); }, 240s)) << err.all();
    EXPECT_TRUE(err.wait_for(std::regex(R"(\[audio-buffer\] session .{8} complete marker at .*)"), 1s)) << err.all();
    // The live gap repair has its span builder.
    EXPECT_EQ(err.all().find("[live-gap-rescue] gap-span builder not in this build"), std::string::npos);

    ASSERT_TRUE(child->signal(SIGTERM));
    auto status = child->wait_for(test::kShutDownLimit);
    stop_model_server();
    ASSERT_TRUE(status) << "did not stop on SIGTERM";
    EXPECT_TRUE(status->success());

    // Chunks are numbered from 1 without gaps, each with its lane position; the positions add
    // up to exactly the samples on disk, so no microphone audio went there.
    std::size_t samples = 0;
    double last_at = 0.0;
    int n = 0;
    for (; fs::exists(buffer / fmt::format("{}.pcm", n + 1)); ++n) {
        samples += fs::file_size(buffer / fmt::format("{}.pcm", n + 1)) / 4;
        std::ifstream meta(buffer / fmt::format("{}.meta", n + 1));
        double at = 0.0;
        ASSERT_TRUE(meta >> at);
        EXPECT_GT(at, last_at);
        last_at = at;
    }
    EXPECT_GE(n, 20);
    EXPECT_FALSE(fs::exists(buffer / fmt::format("{}.pcm", n + 2)));
    EXPECT_NEAR(last_at * 16000.0, static_cast<double>(samples), 1.0);
}

}  // namespace
}  // namespace qv::main

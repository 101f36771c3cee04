// The program itself in headless mode: it prints the main window's address line, serves the
// page there, and stops cleanly on SIGTERM; started with --background it builds its data
// folder, writes the start-up lines in order and opens no window; started from the build tree it
// finds the voice-activity model the build placed beside it. An update installed into its folder
// while it runs is what its restart starts, and the next start clears what the update left.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sys/stat.h>

#include "core/fs.h"
#include "core/process.h"
#include "main/running_program.h"
#include "shell/update_install.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"
#include "support/update_package.h"

namespace qv::main {
namespace {

using namespace std::chrono_literals;

std::string program_test_read_line(int fd, std::chrono::milliseconds timeout) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

TEST(Program, HeadlessPrintsTheAddressServesAndStopsOnSigterm) {
    test::TempDir dir("program");
    test::ScopedHome home(dir.path());
    SpawnOptions spawn;
    spawn.argv = {QV_PROGRAM_PATH, "--headless"};
    spawn.stderr_mode = Stdio::Null;
    auto child = Process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message();

    const auto line = program_test_read_line(child->stdout_fd(), test::kStartUpLimit);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Main window: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
        << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    test::BridgeClient client(port);
    EXPECT_EQ(client.get("/").status, 200);
    auto r = client.call("get_sessions", "{}", m[2]);
    EXPECT_EQ(r.status, 200) << "the session commands are registered";
    EXPECT_EQ(r.body, "[]");
    r = client.call("is_llm_ready", "{}", m[2]);
    EXPECT_EQ(r.status, 200) << "the model commands are registered";
    EXPECT_EQ(r.body, "false");
    // The window libraries are the slowest part of a start; a headless program never loads them.
    auto maps = read_file(fmt::format("/proc/{}/maps", child->pid()));
    ASSERT_TRUE(maps);
    EXPECT_EQ(maps->find("libwebkit2gtk"), std::string::npos);

    ASSERT_TRUE(child->signal(SIGTERM));
    auto status = child->wait_for(test::kShutDownLimit);
    ASSERT_TRUE(status) << "did not stop on SIGTERM";
    EXPECT_TRUE(status->success());
}

// The speech engine's threads sleep at their barriers instead of spinning, unless the user chose
// otherwise; the model server the program starts inherits the same setting.
TEST(Program, RunsWithPassiveOpenMpWaitUnlessAnotherWasChosen) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        const char* expected;   // the OMP_WAIT_POLICY entry of the running program, "" for none
    };
    const Case cases[] = {
        {{}, "OMP_WAIT_POLICY=PASSIVE"},
        {{{"OMP_WAIT_POLICY", "ACTIVE"}}, "OMP_WAIT_POLICY=ACTIVE"},
        {{{"GOMP_SPINCOUNT", "1000"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        test::TempDir dir("program-openmp");
        RunningProgram program(dir.path(), {.env = c.env, .env_unset = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}});
        auto environ_text = read_file(fmt::format("/proc/{}/environ", program.process().pid()));
        ASSERT_TRUE(environ_text);
        std::string found;
        for (std::size_t at = 0; at < environ_text->size();) {
            auto end = environ_text->find('\0', at);
            if (end == std::string::npos) end = environ_text->size();
            std::string_view entry(environ_text->data() + at, end - at);
            if (entry.starts_with("OMP_WAIT_POLICY=")) found = entry;
            at = end + 1;
        }
        EXPECT_EQ(found, c.expected);
        EXPECT_EQ(call(program, "get_sessions", "{}").status, 200) << "the restarted program serves";
    }
}

// As `make run` starts it: from the build tree, on a fresh data folder, with nothing placed by
// hand. The voice-activity model set-up fetched must be found and loaded.
TEST(Program, HeadlessStartFromTheBuildTreeLoadsTheVoiceModelSetUpPlaced) {
    test::TempDir dir("program-vad");
    SpawnOptions spawn;
    spawn.argv = {QV_PROGRAM_PATH, "--headless"};
    // No other search place may supply the model: only what the build put beside the program.
    spawn.env_set = {{"XDG_DATA_HOME", (dir.path() / "data").string()},
                     {"HOME", dir.path().string()},
                     {"XDG_DATA_DIRS", (dir.path() / "no-system-data").string()},
                     {"QUORVANE_FORCED_ALIGN", "0"}};
    auto child = Process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message();

    const auto address = program_test_read_line(child->stdout_fd(), test::kStartUpLimit);
    EXPECT_TRUE(address.starts_with("Main window: http://127.0.0.1:")) << address;
    std::vector<std::string> lines;
    while (lines.empty() || lines.back() != kStartUpDoneLine) {
        auto line = program_test_read_line(child->stderr_fd(), test::kStartUpLimit);
        if (line.empty()) break;
        lines.push_back(line);
    }
    const auto model = std::filesystem::path(QV_PROGRAM_PATH).parent_path() / "resources" / "models" / "silero_vad.onnx";
    auto has = [&](const std::string& want) { return std::find(lines.begin(), lines.end(), want) != lines.end(); };
    EXPECT_TRUE(has("[vad] Loading Silero VAD from: " + model.string())) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("[vad] Using Silero VAD (neural)")) << ::testing::PrintToString(lines);
    for (const auto& line : lines) EXPECT_EQ(line.find("RMS fallback"), std::string::npos) << line;

    ASSERT_TRUE(child->signal(SIGTERM));
    ASSERT_TRUE(child->wait_for(test::kShutDownLimit));
}

// "Restart now" replaces the process with a fresh start of the same program and arguments: same
// process id, the page's port and the main window's token kept (the listening socket did not
// survive into the new program; the data folder keeps both, so the page goes on at its address).
TEST(Program, RelaunchForUpdateStartsTheProgramAfreshInPlace) {
    test::TempDir dir("program-relaunch");
    SpawnOptions spawn;
    spawn.argv = {QV_PROGRAM_PATH, "--headless"};
    spawn.env_set = {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", dir.path().string()},
                     {"QUORVANE_FORCED_ALIGN", "0"}};
    auto child = Process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message();
    const std::regex address(R"(Main window: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))");
    std::smatch first, second;
    const auto line = program_test_read_line(child->stdout_fd(), test::kStartUpLimit);
    ASSERT_TRUE(std::regex_match(line, first, address)) << line;

    test::BridgeClient client(static_cast<std::uint16_t>(std::stoi(first[1])));
    auto r = client.call("relaunch_for_update", "{}", first[2]);
    EXPECT_EQ(r.status, 0) << "answered instead of restarting: " << r.body;
    const auto again = program_test_read_line(child->stdout_fd(), test::kStartUpLimit);
    ASSERT_TRUE(std::regex_match(again, second, address)) << again;
    EXPECT_EQ(second[1], first[1]);
    EXPECT_EQ(second[2], first[2]);
    EXPECT_TRUE(child->running());

    std::vector<std::string> lines;
    for (auto l = program_test_read_line(child->stderr_fd(), 2s); !l.empty(); l = program_test_read_line(child->stderr_fd(), 500ms))
        lines.push_back(l);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "[updater] user requested restart to apply update"), lines.end())
        << ::testing::PrintToString(lines);
    ASSERT_TRUE(child->signal(SIGTERM));
    auto status = child->wait_for(test::kShutDownLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

// The program runs from a folder of its own; an update is installed into that folder while it
// runs. It keeps running from the folder moved aside (so its helpers stay of its version), and
// "restart now" starts the program now at the path it was started from: the new one.
TEST(Program, RelaunchAfterAnUpdateStartsTheNewProgram) {
    namespace fs = std::filesystem;
    test::TempDir dir("program-update");
    const fs::path app = dir / "app";
    const fs::path previous = shell::update_sibling(app, ".previous");
    fs::create_directories(app);
    std::error_code linked;
    fs::create_hard_link(QV_PROGRAM_PATH, app / "quorvane-listener", linked);
    if (linked) fs::copy_file(QV_PROGRAM_PATH, app / "quorvane-listener");
    ASSERT_TRUE(write_file_atomic(app / shell::kInstallFilesName, "quorvane-listener\n"));
    // What an earlier update left: the start removes it.
    fs::create_directories(previous);
    ASSERT_TRUE(write_file_atomic(previous / "quorvane-listener", "older"));

    SpawnOptions spawn;
    spawn.argv = {(app / "quorvane-listener").string(), "--headless"};
    spawn.env_set = {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", dir.path().string()},
                     {"QUORVANE_FORCED_ALIGN", "0"}, {"QV_UPDATE_MARKER", (dir / "marker").string()}};
    auto child = Process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message();
    const std::regex address(R"(Main window: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))");
    std::smatch m;
    const auto line = program_test_read_line(child->stdout_fd(), test::kStartUpLimit);
    ASSERT_TRUE(std::regex_match(line, m, address)) << line;
    EXPECT_FALSE(fs::exists(previous)) << "the start removed what the earlier update left";

    ASSERT_TRUE(write_file_atomic(dir / "update.tar.gz", test::tar_gz(test::program_entries("v2"))));
    ASSERT_TRUE(shell::install_update_package(dir / "update.tar.gz", app));
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", child->pid())), previous / "quorvane-listener");

    test::BridgeClient client(static_cast<std::uint16_t>(std::stoi(m[1])));
    auto r = client.call("relaunch_for_update", "{}", m[2]);
    EXPECT_EQ(r.status, 0) << "answered instead of restarting: " << r.body;
    auto status = child->wait_for(test::kShutDownLimit);
    ASSERT_TRUE(status) << "the new program (a script) writes its marker and ends";
    EXPECT_TRUE(status->success());
    EXPECT_EQ(read_file(dir / "marker").value_or("<none>"), "v2 --headless\n");
}

// A build made without an update service or signing key: the manual check is not configured and
// the install at start-up only logs, whatever endpoint the environment names.
TEST(Program, UpdateCommandsOfABuildWithoutAKey) {
    test::TempDir dir("program-no-key");
    RunningProgram program(dir.path(), {.env = {{"QEL_UPDATE_ENDPOINT", "https://updates.invalid/check"}}});
    auto manual = call(program, "manual_check_for_updates", "{}");
    EXPECT_EQ(manual.status, 500);
    EXPECT_EQ(manual.body, "Updater plugin not configured: no update-signing public key in this build");
    auto relaunch = call(program, "install_update_on_relaunch", R"({"token":"t"})");
    EXPECT_EQ(relaunch.status, 200);
    EXPECT_EQ(relaunch.body, "null");
    EXPECT_TRUE(program.wait_for("[update] No update-signing public key configured; skipping the updater"));
}

TEST(Program, VersionIsTheBuildsVersion) {
    SpawnOptions spawn;
    spawn.argv = {QV_PROGRAM_PATH, "--version"};
    auto out = run_process(spawn, {}, test::kStartUpLimit);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->out, "quorvane-listener " QV_PROJECT_VERSION "\n");
}

TEST(Program, BackgroundStartBuildsTheDataFolderAndLogsTheStartUpInOrder) {
    test::TempDir dir("program-bg");
    SpawnOptions spawn;
    spawn.argv = {QV_PROGRAM_PATH, "--headless", "--background"};
    spawn.env_set = {{"XDG_DATA_HOME", (dir.path() / "data").string()}, {"HOME", dir.path().string()}};
    spawn.env_unset = {"QUORVANE_WAVE11", "QUORVANE_WAVE11_DRIVES", "QUORVANE_COOCCURRENCE_DETECTOR",
                       "QUORVANE_PENDING_CLUSTER", "QUORVANE_PROV_BUFFER", "QUORVANE_LIVE_EMIT",
                       "QUORVANE_USE_COORDINATOR", "XDG_CONFIG_HOME", "VITE_QEL_API_BASE", "QEL_API_BASE"};
    // The aligner's model load is a cost of its own; its lines are covered where it is built.
    spawn.env_set.emplace_back("QUORVANE_FORCED_ALIGN", "0");
    auto child = Process::spawn(spawn);
    ASSERT_TRUE(child) << child.error().message();

    std::vector<std::string> lines;
    while (lines.empty() || lines.back() != kStartUpDoneLine) {
        auto line = program_test_read_line(child->stderr_fd(), test::kStartUpLimit);
        if (line.empty()) break;
        lines.push_back(line);
    }
    const auto app = dir.path() / "data" / "com.quorvane.listener";
    // In order; the first three only when no VAD model is installed on this machine.
    const std::vector<std::string> want = {
        "[wave11] shadow mode ENABLED (on by default; QUORVANE_WAVE11=0 turns it off) — parallel diarizer will run",
        "[cooccur] ENABLED (30+ signal co-occurrence detector; K_families=4, max_z=10). Set "
        "QUORVANE_COOCCURRENCE_DETECTOR=0 to disable.",
        "[wave11] DRIVES output — Wave 11 authoritative for segments.speaker_index + diarization_history",
        "[prov-buffer] AUTHORITATIVE (on by default; QUORVANE_PROV_BUFFER=0 turns it off) — DB system-audio "
        "rows come from ProvisionalBuffer.finalize; tick-commit skipped for idx != 0",
        "[live-emit] ENABLED — buffer's pending text streams via transcript:provisional per tick + " +
            (app / "quorvane_live.txt").string() + " file fallback",
        "[coordinator] mode=0 (OFF — existing pipeline)",
        // Without an account service the page could only call it a network failure.
        "[account] No account service address: sign-in cannot send or check codes, so the main views stay "
        "closed. Set QEL_API_BASE to the service's base URL and restart.",
        "[control] watching " + (app / "control").string(),
        std::string(kStartUpDoneLine)};
    std::vector<std::string> seen;
    for (const auto& line : lines)
        if (std::find(want.begin(), want.end(), line) != want.end()) seen.push_back(line);
    EXPECT_EQ(seen, want) << ::testing::PrintToString(lines);
    if (!lines.empty() && lines[0].starts_with("[startup] silero_vad.onnx")) {
        EXPECT_EQ(lines[0], "[startup] silero_vad.onnx not found. VAD will use RMS fallback.");
    }

    for (const char* name : {"control", "models", "audio_buffer"})
        EXPECT_TRUE(std::filesystem::is_directory(app / name)) << name;
    EXPECT_FALSE(std::filesystem::exists(app / "shadow_iter41")) << "made by the first row written to it";
    EXPECT_TRUE(std::filesystem::is_regular_file(app / "listener.db"));
    struct stat st {};
    ASSERT_EQ(::stat((app / "control").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // No window: headless without --background prints the main window's address; here
    // standard output stays empty.
    EXPECT_EQ(program_test_read_line(child->stdout_fd(), 300ms), "");
    ASSERT_TRUE(child->signal(SIGTERM));
    auto status = child->wait_for(test::kShutDownLimit);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace qv::main

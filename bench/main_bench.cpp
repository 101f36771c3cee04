// Start-up time: from spawning the program (--headless --background, no models installed) to
// its last start-up line, with a fresh data folder (schema built from nothing) and with the
// folder of an earlier run; the floor of it, a run of --version (loading the program and its
// libraries, nothing else); the start-up sequence alone, in process; and from SIGTERM to exit
// while a client trickles a request body in.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "core/events.h"
#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"
#include "main/startup.h"
#include "support/bridge_client.h"

namespace {

using namespace std::chrono_literals;

// Reads standard error until the start-up's last line; false on time-out or end of stream.
bool bench_wait_for_setup(int fd) {
    // Text from all the reads is kept together, so the marker is found even when it arrives split
    // over two of them.
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + 10s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms poll brings the loop back to its deadline check while the program is silent.
        // A poll that fails is retried in the same way until the 10 s are over.
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::read(fd, buf, sizeof buf);
        // Zero bytes means the program closed its end, usually by exiting, so waiting longer could
        // not bring the line.
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
        // The start-up's last line of its own.
        if (seen.find("Wave-7A confidence-weighted ensemble.\n") != std::string::npos) return true;
    }
    return false;
}

void BM_StartUpToSetupDone(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    char tmpl[] = "/tmp/qv-startup-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh round gets a new numbered folder; the other mode shares "kept", so each round
        // after the first finds the data its predecessor left.
        const auto home = fresh ? root / std::to_string(run++) : root / "kept";
        qv::SpawnOptions o;
        o.argv = {QV_PROGRAM_PATH, "--headless", "--background"};
        o.env_set = {{"XDG_DATA_HOME", (home / "data").string()}, {"HOME", home.string()}};
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto child = qv::Process::spawn(o);
        if (!child || !bench_wait_for_setup(child->stderr_fd())) {
            state.SkipWithError("the program did not finish its start-up");
            break;
        }
        // The time is taken before SIGTERM goes out, so shutting down is not part of the figure.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        // The program gets up to 10 s to exit, because the next "kept" round opens the same data
        // folder.
        child->signal(SIGTERM);
        (void)child->wait_for(10s);
        // The timer has to run again here: the next round starts with PauseTiming, which needs a
        // running timer.
        state.ResumeTiming();
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
// Manual time reports what SetIterationTime was given. Arg 1 is the fresh folder and 0 the kept
// one.
BENCHMARK(BM_StartUpToSetupDone)->Arg(1)->Arg(0)->ArgNames({"fresh_folder"})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ProgramVersion(benchmark::State& state) {
    for (auto _ : state) {
        qv::SpawnOptions o;
        o.argv = {QV_PROGRAM_PATH, "--version"};
        auto child = qv::Process::spawn(o);
        if (!child || !child->wait_for(10s)) {
            state.SkipWithError("--version did not run");
            break;
        }
    }
}
// Wall time is used because the work happens in the child, whose CPU time is not counted for this
// process.
BENCHMARK(BM_ProgramVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The main window's address line: port and token.
std::optional<std::pair<std::uint16_t, std::string>> bench_read_address(int fd) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char c;
        // Reading one byte at a time stops exactly at the newline and takes nothing of the output
        // after it.
        if (::read(fd, &c, 1) != 1 || c == '\n') break;
        line += c;
    }
    std::smatch m;
    // The whole line has to match, so the empty line left by a time-out gives nullopt.
    if (!std::regex_match(line, m, std::regex(R"(Main window: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]+))")))
        return std::nullopt;
    return std::pair{static_cast<std::uint16_t>(std::stoi(m[1])), std::string(m[2])};
}

void BM_SigtermWhileAClientTrickles(benchmark::State& state) {
    char tmpl[] = "/tmp/qv-sigterm-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    for (auto _ : state) {
        qv::SpawnOptions o;
        o.argv = {QV_PROGRAM_PATH, "--headless"};
        o.env_set = {{"XDG_DATA_HOME", (root / "data").string()}, {"HOME", root.string()}};
        // Nobody reads standard error here, and an unread pipe could fill up and block the
        // program.
        o.stderr_mode = qv::Stdio::Null;
        auto child = qv::Process::spawn(o);
        auto address = child ? bench_read_address(child->stdout_fd()) : std::nullopt;
        if (!address) {
            state.SkipWithError("the program printed no address");
            break;
        }
        // The connection is declared before the thread that sends on it, so at the end of a round
        // the thread is stopped and joined first.
        qv::test::RawConnection conn(address->first);
        // The promised body never completes in time: at one byte per 50 ms, 100,000 bytes would
        // take about 5,000 s.
        conn.send(fmt::format("POST /ipc/get_sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Qel-Token: {}\r\n"
                              "Content-Length: 100000\r\n\r\n",
                              address->first, address->second));
        std::jthread trickle([&](std::stop_token st) {
            while (!st.stop_requested() && conn.send("x")) std::this_thread::sleep_for(50ms);
        });
        // After 300 ms about six body bytes are out, so the signal meets a request that is still
        // being received.
        std::this_thread::sleep_for(300ms);
        const auto start = std::chrono::steady_clock::now();
        child->signal(SIGTERM);
        auto status = child->wait_for(30s);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!status) {
            // A program that outlived the 30 s is killed before its data folder is removed below.
            child->kill_and_wait();
            state.SkipWithError("the program did not stop within 30 s");
            break;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_SigtermWhileAClientTrickles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

struct BenchNoEvents final : qv::EventSink {
    void deliver(std::string_view, std::string_view) override {}
};

void BM_SetupApp(benchmark::State& state) {
    const bool fresh = state.range(0) != 0;
    char tmpl[] = "/tmp/qv-setup-bench-XXXXXX";
    const std::filesystem::path root = ::mkdtemp(tmpl);
    // The runtime and the event sink are made once, outside the timed loop, and outlive each app
    // that holds pointers to them.
    qv::Runtime runtime;
    BenchNoEvents events;
    qv::set_log_to_stderr(false);
    int run = 0;
    for (auto _ : state) {
        const auto dir = fresh ? root / std::to_string(run++) : root / "kept";
        auto app = qv::main::setup_app({.events = &events, .runtime = &runtime, .app_data_dir = dir});
        if (!app) {
            state.SkipWithError("setup failed");
            break;
        }
        state.PauseTiming();
        // Tearing the app down is not timed, and it is done before the next round sets up on the
        // "kept" folder.
        app->reset();
        state.ResumeTiming();
    }
    // The switch applies to the whole process, so it is put back for whatever runs after this
    // benchmark.
    qv::set_log_to_stderr(true);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_SetupApp)->Arg(1)->Arg(0)->ArgNames({"fresh_folder"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();

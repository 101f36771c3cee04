// Freeing the model port: only our own server listening on the loopback port is stopped; a
// program of someone else's on that port is left alone and named in the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/process.h"
#include "llm/stale_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"

namespace qv::llm {
namespace {

using namespace std::chrono_literals;

std::uint16_t stale_free_port() {
    auto port = test::free_loopback_port();
    EXPECT_TRUE(port);
    return static_cast<std::uint16_t>(port.value_or(0));
}

// A Python listener on 127.0.0.1:<port> started from `program` (a copy of the interpreter, so
// the process's executable carries that file name).
Process stale_listener(const std::filesystem::path& program, std::uint16_t port) {
    SpawnOptions o;
    o.argv = {program.string(), "-c",
              "import socket,time\n"
              "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
              "s.bind(('127.0.0.1', " + std::to_string(port) + ")); s.listen(); print('up', flush=True)\n"
              "time.sleep(60)\n"};
    auto p = Process::spawn(o);
    EXPECT_TRUE(p) << p.error().message();
    char buf[8];
    EXPECT_GT(::read(p->stdout_fd(), buf, sizeof buf), 0);
    return std::move(*p);
}

struct StaleServerTest : ::testing::Test {
    test::TempDir dir{"stale-server"};
    test::LogCapture log{true};
    std::filesystem::path python = std::filesystem::canonical("/usr/bin/python3");
    std::filesystem::path our_server = dir.path() / "llama-server";
    void SetUp() override { std::filesystem::copy_file(python, our_server); }
};

TEST_F(StaleServerTest, StopsOurLeftoverServer) {
    const auto port = stale_free_port();
    auto server = stale_listener(our_server, port);
    EXPECT_EQ(loopback_listeners(port), std::vector<pid_t>{server.pid()});
    EXPECT_EQ(free_model_port({.port = port, .grace = 5000ms}), 1);
    auto status = server.wait_for(5s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal, SIGTERM) << "a server that ends on SIGTERM is not killed";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[startup] Killed stale LLM server(s) on port " + std::to_string(port)});
}

TEST_F(StaleServerTest, LeavesAnotherProgramOnThePortAlone) {
    const auto port = stale_free_port();
    auto other = stale_listener(python, port);
    EXPECT_EQ(free_model_port({.port = port}), 0);
    EXPECT_FALSE(other.wait_for(200ms)) << "the other program was stopped";
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[startup] Port " + std::to_string(port) + " is used by another program; leaving it alone"});

    // The pid our last run recorded counts as ours whatever its program.
    EXPECT_EQ(free_model_port({.port = port, .recorded_pid = other.pid(), .grace = 5000ms}), 1);
    EXPECT_TRUE(other.wait_for(5s));
}

TEST_F(StaleServerTest, NothingOnThePortDoesNothing) {
    EXPECT_EQ(free_model_port({.port = stale_free_port()}), 0);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace qv::llm

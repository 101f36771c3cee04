// The program itself in headless mode: it prints the main window's address line, serves the
// page there, and stops cleanly on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "core/process.h"
#include "support/bridge_client.h"
#include "support/temp_dir.h"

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

    const auto line = program_test_read_line(child->stdout_fd(), 10s);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(Main window: http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))")))
        << line;
    const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
    test::BridgeClient client(port);
    EXPECT_EQ(client.get("/").status, 200);
    auto r = client.call("get_sessions", "{}", m[2]);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Command not implemented yet: get_sessions");

    ASSERT_TRUE(child->signal(SIGTERM));
    auto status = child->wait_for(10s);
    ASSERT_TRUE(status) << "did not stop on SIGTERM";
    EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace qv::main

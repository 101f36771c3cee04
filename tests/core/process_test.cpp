#include "core/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunCollectsBothStreamsAndExitCode) {
    auto r = run_process({.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->timed_out);
}

TEST(Process, LargeInputGoesThroughStdinWithoutDeadlock) {
    std::string input(1 << 20, 'x');   // more than a pipe buffer each way
    auto r = run_process({.argv = {"cat"}}, input);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), input.size());
    EXPECT_TRUE(r->status.success());
}

TEST(Process, ArgumentsAreNeverParsedByAShell) {
    auto r = run_process({.argv = {"printf", "%s", "a; echo injected $(id)"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "a; echo injected $(id)");
}

TEST(Process, MissingProgramFailsWithTheSystemText) {
    auto r = Process::spawn({.argv = {"/nonexistent/helper"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No such file or directory");
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    test::TempDir dir("process");
    std::ofstream(dir / "plain-file") << "#!/bin/sh\n";   // created without the execute bit
    auto noexec = Process::spawn({.argv = {(dir / "plain-file").string()}});
    ASSERT_FALSE(noexec);
    EXPECT_EQ(noexec.error().message(), "Permission denied");
}

TEST(Process, TimeoutKillsAndReaps) {
    auto start = std::chrono::steady_clock::now();
    auto r = run_process({.argv = {"sleep", "10"}}, {}, 200ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, SignalFromAnotherThreadEndsTheWait) {
    auto p = Process::spawn({.argv = {"sleep", "10"}});
    ASSERT_TRUE(p);
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        p->signal(SIGTERM);
    });
    auto st = p->wait();
    EXPECT_EQ(st.signal, SIGTERM);
    EXPECT_FALSE(p->signal(SIGTERM)) << "a reaped child is never signalled again";
}

TEST(Process, KillAndWaitGivesGraceThenKills) {
    auto p = Process::spawn({.argv = {"sh", "-c", "trap '' TERM; echo ready; exec sleep 10"}});
    ASSERT_TRUE(p);
    char buf[8];
    ASSERT_GT(::read(p->stdout_fd(), buf, sizeof buf), 0);   // the trap is in place
    auto st = p->kill_and_wait(100ms);
    EXPECT_EQ(st.signal, SIGKILL);
}

TEST(Process, EnvironmentAndWorkingFolder) {
    auto r = run_process({.argv = {"sh", "-c", "printf '%s|%s|%s' \"$QV_A\" \"${HOME-unset}\" \"$PWD\""},
                          .cwd = "/tmp",
                          .env_set = {{"QV_A", "1"}},
                          .env_unset = {"HOME"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "1|unset|/tmp");
}

TEST(Process, DroppingARunningProcessReapsIt) {
    pid_t pid;
    {
        auto p = Process::spawn({.argv = {"sleep", "10"}});
        ASSERT_TRUE(p);
        pid = p->pid();
    }
    EXPECT_EQ(::kill(pid, 0), -1) << "the child must be gone, not a zombie";
}

TEST(Process, FindProgramOnPath) {
    EXPECT_TRUE(find_program("sh"));
    EXPECT_FALSE(find_program("qv-no-such-program"));
}

}  // namespace
}  // namespace qv

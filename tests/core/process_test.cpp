/*
 * Starts real programs to check how children are spawned, fed, signalled and reaped. run_process
 * covers a whole run with its output and time limit, while Process::spawn gives a handle for
 * waiting, signalling and killing. Two tests cover children that must die with their parent; one
 * of them runs this test program again as the parent, so that it can be killed.
 */
#include "core/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/fs.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunCollectsBothStreamsAndExitCode) {
    // A non-zero exit is still a successful run: the result holds a value, and the code is found
    // in its status.
    auto r = run_process({.argv = {"sh", "-c", "printf out; printf err >&2; exit 3"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->out, "out");
    EXPECT_EQ(r->err, "err");
    EXPECT_EQ(r->status.code, 3);
    EXPECT_FALSE(r->timed_out);
}

TEST(Process, LargeInputGoesThroughStdinWithoutDeadlock) {
    // cat writes while it reads. If all the input were written before any output was read, cat
    // would block on its full stdout and the caller on cat's full stdin.
    std::string input(1 << 20, 'x');   // more than a pipe buffer each way
    auto r = run_process({.argv = {"cat"}}, input);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out.size(), input.size());
    EXPECT_TRUE(r->status.success());
}

TEST(Process, ArgumentsAreNeverParsedByAShell) {
    // A shell would split this at the semicolon and run $(id); here printf gets it as one argument
    // and prints it unchanged.
    auto r = run_process({.argv = {"printf", "%s", "a; echo injected $(id)"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "a; echo injected $(id)");
}

TEST(Process, MissingProgramFailsWithTheSystemText) {
    // The program is missing only at exec, in the child, yet spawn itself must report it, with the
    // system's text and a matching kind.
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
    // Running out of time is not an error: the result has a value with timed_out set. The 5 s
    // bound below lies far under the 10 s sleep, so passing it means the child was really cut
    // short.
    auto r = run_process({.argv = {"sleep", "10"}}, {}, 200ms);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_EQ(r->status.signal, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, SignalFromAnotherThreadEndsTheWait) {
    auto p = Process::spawn({.argv = {"sleep", "10"}});
    ASSERT_TRUE(p);
    // The signal is sent while this thread is inside wait, so waiting must not keep other threads
    // from signalling. After the reap the system may give the pid to another process, which is why
    // the later signal has to be refused.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        p->signal(SIGTERM);
    });
    auto st = p->wait();
    EXPECT_EQ(st.signal, SIGTERM);
    EXPECT_FALSE(p->signal(SIGTERM)) << "a reaped child is never signalled again";
}

TEST(Process, KillAndWaitGivesGraceThenKills) {
    // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as well, and exec
    // keeps the pid. Only SIGKILL can end it.
    auto p = Process::spawn({.argv = {"sh", "-c", "trap '' TERM; echo ready; exec sleep 10"}});
    ASSERT_TRUE(p);
    char buf[8];
    // This read blocks until "ready" arrives. Without it a SIGTERM could reach the shell before
    // the trap and end it with the wrong signal.
    ASSERT_GT(::read(p->stdout_fd(), buf, sizeof buf), 0);   // the trap is in place
    auto st = p->kill_and_wait(100ms);
    EXPECT_EQ(st.signal, SIGKILL);
}

TEST(Process, EnvironmentAndWorkingFolder) {
    // ${HOME-unset} gives its default only when HOME is not set at all, so a HOME that was merely
    // emptied would fail the test.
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
    // Signal 0 sends nothing and only tests whether the pid exists. It succeeds on a zombie too,
    // so -1 shows that the child was reaped.
    EXPECT_EQ(::kill(pid, 0), -1) << "the child must be gone, not a zombie";
}

// Gone, or a zombie that nobody has reaped yet (whoever inherited it).
bool process_test_ended(pid_t pid) {
    auto stat = read_file(fmt::format("/proc/{}/stat", pid));
    if (!stat) return true;
    // The program name stands in parentheses and may itself contain ")", so the last one is
    // searched for. In "12 (sleep) Z" it is at index 9 and the state letter two further on, at 11.
    auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The kernel ties the death signal to the forking thread: a child started from a worker thread
// must outlive that thread, and die with the process.
TEST(Process, AChildThatDiesWithItsParentOutlivesTheThreadThatStartedIt) {
    std::optional<Process> child;
    // join makes sure the starting thread has ended before the child is checked.
    std::thread([&] { child.emplace(*Process::spawn({.argv = {"sleep", "30"}, .die_with_parent = true})); }).join();
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->wait_for(300ms)) << "killed when the thread that asked for it ended";
    child->kill_and_wait();
}

// The parent role of the next test: a copy of this test program that starts the child, names it
// and waits to be killed.
TEST(Process, DISABLED_DieWithParentHelper) {
    // The DISABLED_ prefix keeps this out of normal runs, and the variable also skips it when
    // someone runs the disabled tests by hand.
    if (!std::getenv("QV_DIE_WITH_PARENT_HELPER")) GTEST_SKIP() << "run by AChildThatDiesWithItsParentEndsWhenItIsKilled";
    auto child = Process::spawn({.argv = {"sleep", "60"}, .die_with_parent = true});
    ASSERT_TRUE(child);
    std::printf("child %d\n", child->pid());
    // stdout is a pipe here and so fully buffered; without the flush the line would stay in the
    // buffer, since pause does not return by itself.
    std::fflush(stdout);
    ::pause();
}

TEST(Process, AChildThatDiesWithItsParentEndsWhenItIsKilled) {
    // /proc/self/exe is looked up in the forked child, which is still this test program at that
    // point, so the copy needs no path.
    auto parent = Process::spawn({.argv = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                           "--gtest_filter=Process.DISABLED_DieWithParentHelper"},
                                  .env_set = {{"QV_DIE_WITH_PARENT_HELPER", "1"}}});
    ASSERT_TRUE(parent);
    std::string out;
    pid_t child = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            // Polling for at most 50 ms keeps read from blocking, so wait_until can notice its
            // deadline. The output is collected because the line follows gtest's own and may
            // arrive in pieces.
            char buf[256];
            pollfd p{parent->stdout_fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                auto n = ::read(parent->stdout_fd(), buf, sizeof buf);
                if (n > 0) out.append(buf, static_cast<std::size_t>(n));
            }
            // If "child " has not come yet, find gives npos; min turns that into the end of the
            // text, where sscanf matches nothing and the wait goes on.
            return std::sscanf(out.c_str() + std::min(out.find("child "), out.size()), "child %d", &child) == 1;
        },
        30s))
        << out;
    // The child must still be alive here, or its end below would not show that the parent's death
    // caused it.
    ASSERT_FALSE(process_test_ended(child));
    parent->signal(SIGKILL);
    parent->wait();
    // The child belongs to the killed copy, not to this process, so it cannot be waited for here;
    // its state in /proc is polled instead.
    EXPECT_TRUE(test::wait_until([&] { return process_test_ended(child); }, 10s));
}

TEST(Process, FindProgramOnPath) {
    EXPECT_TRUE(find_program("sh"));
    EXPECT_FALSE(find_program("qv-no-such-program"));
}

}  // namespace
}  // namespace qv

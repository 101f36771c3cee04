// Port owners from /proc: this test process listening on loopback, over IPv4 and IPv6.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/port_owner.h"
#include "core/process.h"

namespace qv {
namespace {

// A listening socket on a free loopback port; the port is 0 when it could not be made.
struct Listener {
    int fd = -1;
    std::uint16_t port = 0;
    // On any failure the constructor returns early with port still 0, and the destructor closes
    // whatever socket was opened. The address is zeroed, so bind asks for port 0 and the kernel
    // picks a free one; this avoids clashes with other programs.
    explicit Listener(int family) {
        fd = ::socket(family, SOCK_STREAM, 0);
        sockaddr_storage addr{};
        socklen_t len = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof *a;
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0) return;
        // Only after bind is the chosen port known. It comes back in network byte order, hence the
        // ntohs below.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return;
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(PortOwner, FindsTheListeningProcessAndForgetsItAfterClose) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "ipv4" : "ipv6");
        std::uint16_t port = 0;
        {
            Listener l(family);
            // GTEST_SKIP leaves the whole test, not just this round. IPv6 comes last, so the IPv4
            // round has been checked by then.
            if (l.port == 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
            ASSERT_NE(l.port, 0);
            // Copied out because the listener is gone at the end of this scope, and the checks
            // after it ask about the same port.
            port = l.port;
            auto owners = tcp_listeners(port);
            // The whole list is compared, so the process must appear exactly once and nobody else
            // may appear.
            EXPECT_EQ(owners.pids, std::vector<pid_t>{::getpid()});
            EXPECT_FALSE(owners.unidentified);
            EXPECT_TRUE(process_listens_on(::getpid(), port));
        }
        EXPECT_TRUE(tcp_listeners(port).empty());
        EXPECT_FALSE(process_listens_on(::getpid(), port));
    }
}

TEST(PortOwner, IdentityOfARunningProcess) {
    auto ticks = process_start_ticks(::getpid());
    ASSERT_TRUE(ticks);
    // The start time does not change while a process runs, so a pid together with its ticks tells
    // it from a later process given the same pid.
    EXPECT_EQ(process_start_ticks(::getpid()), ticks);
    std::error_code ec;
    EXPECT_EQ(process_executable(::getpid()), std::filesystem::read_symlink("/proc/self/exe", ec));
    // Neither 0 nor -1 names a single process, so the answer is nullopt.
    EXPECT_EQ(process_start_ticks(0), std::nullopt);
    EXPECT_EQ(process_executable(-1), std::nullopt);
}

TEST(PortOwner, ArgumentsOfAProcessKeepEmptyAndSpacedOnes) {
    // The ":" after sleep gives the shell something left to do, so it cannot replace itself with
    // sleep and lose this argument list. The second "sh" is $0 of the script, and the empty text
    // and "a b" are its parameters.
    const std::vector<std::string> argv = {"sh", "-c", "sleep 30; :", "sh", "", "a b"};
    auto child = Process::spawn({.argv = argv, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Null});
    ASSERT_TRUE(child);
    EXPECT_EQ(process_arguments(child->pid()), argv);
    child->kill_and_wait();
    // The child has been reaped, but pid() still gives its old number, under which nothing is
    // found any more.
    EXPECT_EQ(process_arguments(child->pid()), std::nullopt);
}

}  // namespace
}  // namespace qv

#include "core/cpu.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/switches.h"
#include "support/scoped_switches.h"

namespace qv {
namespace {

struct ThreadSched {
    int policy;
    int nice;
};

// Runs set_thread_qos on a fresh thread and reads back that thread's scheduling.
ThreadSched sched_after(std::uint32_t qos) {
    ThreadSched out{};
    std::jthread([&] {
        set_thread_qos(qos);
        out.policy = sched_getscheduler(0);
        out.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    }).join();
    return out;
}

TEST(Cpu, BackgroundThreadsYield) {
    const int base = getpriority(PRIO_PROCESS, 0);
    const auto background = sched_after(kQosBackground);
    EXPECT_EQ(background.policy, SCHED_BATCH);
    // The lowest: below the model server, which a normal user's program never raises past 10.
    EXPECT_EQ(background.nice, 19);
    // The calling thread keeps its own scheduling.
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), base);
}

TEST(Cpu, QosSwitchedOffLeavesThreadsAlone) {
    test::ScopedSwitches off(CoreSwitches{.thread_qos = false});
    const auto t = sched_after(kQosBackground);
    EXPECT_EQ(t.policy, SCHED_OTHER);
    EXPECT_EQ(t.nice, getpriority(PRIO_PROCESS, 0));
}

TEST(Cpu, ParallelismFollowsTheAffinityMask) {
    const auto n = available_parallelism();
    ASSERT_TRUE(n.has_value());
    EXPECT_GE(*n, 1u);
    EXPECT_LE(*n, std::thread::hardware_concurrency());
}

}  // namespace
}  // namespace qv

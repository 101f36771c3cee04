#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

TEST(Runtime, PostAndBlockingRun) {
    Runtime rt;
    std::atomic<int> n{0};
    rt.post([&] { ++n; });
    auto fut = rt.blocking([] { return 41 + 1; });
    EXPECT_EQ(fut.get(), 42);
    EXPECT_TRUE(test::wait_until([&] { return n == 1; }));
}

// Stop waits for the running task, so nothing it uses can go away under it, and drops what comes
// after: a repeating task and later posts never run again.
TEST(Runtime, StopJoinsTheRunningTaskAndDropsLaterWork) {
    Runtime rt;
    std::atomic<bool> started{false}, finished{false};
    std::atomic<int> repeats{0}, late{0};
    rt.post_blocking([&] {
        started = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    });
    auto repeat = rt.repeat_after_done(0ms, 10ms, [&] { ++repeats; });
    ASSERT_TRUE(test::wait_until([&] { return started.load() && repeats > 0; }));
    rt.stop();
    EXPECT_TRUE(finished);
    const int seen = repeats;
    rt.post([&] { ++late; });
    rt.post_blocking([&] { ++late; });
    rt.stop();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(repeats, seen);
}

TEST(Runtime, ExceptionsStayInsideTheTask) {
    Runtime rt;
    std::atomic<int> n{0};
    rt.post([] { throw std::runtime_error("boom"); });
    rt.post([&] { ++n; });
    EXPECT_TRUE(test::wait_until([&] { return n == 1; }));
    auto fut = rt.blocking([]() -> int { throw std::runtime_error("carried"); });
    EXPECT_THROW(fut.get(), std::runtime_error);
}

TEST(Runtime, TimerFiresOnceAndCancelStopsIt) {
    Runtime rt;
    std::atomic<int> fired{0}, cancelled{0};
    rt.after(10ms, [&] { ++fired; });
    auto h = rt.after(200ms, [&] { ++cancelled; });
    h.cancel();
    EXPECT_TRUE(test::wait_until([&] { return fired == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(cancelled, 0);
}

TEST(Runtime, RepeatWaitsForTheRunToFinish) {
    Runtime rt;
    std::atomic<int> running{0}, overlaps{0}, runs{0};
    auto h = rt.repeat_after_done(0ms, 1ms, [&] {
        if (running.fetch_add(1) > 0) ++overlaps;
        std::this_thread::sleep_for(5ms);
        --running;
        ++runs;
    });
    EXPECT_TRUE(test::wait_until([&] { return runs >= 5; }));
    h.cancel();
    int after_cancel = runs;
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(runs, after_cancel + 1);
    EXPECT_EQ(overlaps, 0);
}

}  // namespace
}  // namespace qv

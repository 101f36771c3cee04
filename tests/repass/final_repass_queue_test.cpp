/*
 * Exercises a queue that lets one re-pass run at a time and holds the others by their order
 * string, greatest first. A job's start callback returns whether it really began, and the turn
 * passes on when finished() is called with the running job's id or when a start returns false. The
 * first four tests are single-threaded and compare the recorded start order with the expected one.
 * The last has worker threads report their own ends while four others add jobs, and measures the
 * overlap.
 */
#include "repass/final_repass_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qv::repass {
namespace {

// A queue whose starts are recorded; each re-pass runs until the test says it ended.
struct QueueRun {
    FinalRepassQueue queue;
    std::vector<std::string> started;
    // Read when a start is called, not at add(), so setting it also affects jobs already waiting.
    bool refuse = false;

    FinalRepassQueue::Placement add(const std::string& id, const std::string& order) {
        // The callback keeps a pointer to this QueueRun, which must therefore stay in place while
        // the queue can still call it.
        return queue.add({.session_id = id, .order = order, .start = [this](const std::string& sid) {
                              if (refuse) return false;
                              started.push_back(sid);
                              return true;
                          }});
    }
};

TEST(FinalRepassQueue, RunsOneAtATimeTheNewestMeetingFirst) {
    QueueRun run;
    using P = FinalRepassQueue::Placement;
    EXPECT_EQ(run.add("a", "2026-12-01 09:00:00"), P::Started);
    EXPECT_EQ(run.add("b", "2026-12-01 08:00:00"), P::Waiting);
    EXPECT_EQ(run.add("c", "2026-12-01 10:00:00"), P::Waiting);
    EXPECT_EQ(run.add("d", "2026-12-01 10:00:00"), P::Waiting);
    EXPECT_EQ(run.add("b", "2026-12-01 08:00:00"), P::AlreadyThere);
    EXPECT_EQ(run.add("a", "2026-12-01 09:00:00"), P::AlreadyThere);
    EXPECT_EQ(run.started, std::vector<std::string>{"a"});
    // Of two that began in the same second, the one added first.
    EXPECT_EQ(run.queue.waiting(), (std::vector<std::string>{"c", "d", "b"}));
    EXPECT_EQ(run.queue.place_of("a"), 0u);
    // Place 0 is the running job and waiting ones count from 1, so "b" is third, behind "c" and
    // "d".
    EXPECT_EQ(run.queue.place_of("b"), 3u);
    EXPECT_EQ(run.queue.place_of("x"), std::nullopt);

    // Only the running one's end starts the next.
    run.queue.finished("b");
    EXPECT_EQ(run.started, std::vector<std::string>{"a"});
    run.queue.finished("a");
    EXPECT_EQ(run.started, (std::vector<std::string>{"a", "c"}));
    run.queue.finished("c");
    run.queue.finished("d");
    run.queue.finished("b");
    EXPECT_EQ(run.started, (std::vector<std::string>{"a", "c", "d", "b"}));
    EXPECT_EQ(run.queue.running(), std::nullopt);
}

TEST(FinalRepassQueue, AStartThatFailsGivesTheTurnToTheNext) {
    QueueRun run;
    run.add("a", "1");
    run.add("b", "2");
    run.add("c", "3");
    run.refuse = true;
    // This one call offers the turn to "c" and then to "b"; both return false and are dropped,
    // leaving the queue idle.
    run.queue.finished("a");
    EXPECT_EQ(run.started, std::vector<std::string>{"a"});
    EXPECT_TRUE(run.queue.waiting().empty()) << "a thread the system refuses is let go";
    EXPECT_EQ(run.queue.running(), std::nullopt);
    run.refuse = false;
    run.add("d", "4");
    EXPECT_EQ(run.started, (std::vector<std::string>{"a", "d"}));
}

// A re-pass that ends within its own start (a test's hook) hands on the turn all the same.
TEST(FinalRepassQueue, ARepassEndingInsideItsStartStartsTheNext) {
    FinalRepassQueue queue;
    std::vector<std::string> ran;
    auto job = [&](const std::string& id) {
        return FinalRepassQueue::Job{.session_id = id, .order = id, .start = [&](const std::string& sid) {
                                         ran.push_back(sid);
                                         // Re-enters the queue while its call to start is still on
                                         // the stack, before true has been returned.
                                         queue.finished(sid);
                                         return true;
                                     }};
    };
    // Holds the turn so that the three jobs line up and are sorted before any of them runs.
    FinalRepassQueue::Job blocker{.session_id = "0", .order = "0", .start = [](const std::string&) { return true; }};
    queue.add(std::move(blocker));
    queue.add(job("1"));
    queue.add(job("3"));
    queue.add(job("2"));
    queue.finished("0");
    EXPECT_EQ(ran, (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_EQ(queue.running(), std::nullopt);
}

TEST(FinalRepassQueue, AClosedQueueStartsNothing) {
    QueueRun run;
    run.add("a", "1");
    run.add("b", "2");
    run.queue.close();
    EXPECT_EQ(run.add("c", "3"), FinalRepassQueue::Placement::Closed);
    run.queue.finished("a");
    EXPECT_EQ(run.started, std::vector<std::string>{"a"});
    EXPECT_TRUE(run.queue.waiting().empty());
}

// Ends arriving from the workers' threads while others add: every re-pass runs once, never
// two at a time.
TEST(FinalRepassQueue, EndsFromOtherThreadsNeverRunTwoAtOnce) {
    FinalRepassQueue queue;
    std::atomic<int> running{0}, most{0}, ran{0};
    std::vector<std::jthread> workers;
    std::mutex workers_mutex;
    auto start = [&](const std::string& sid) {
        const int now = ++running;
        int seen = most.load();
        // Raises the maximum without a lock: a failed exchange reloads seen, and the loop ends
        // once the stored value is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Starts can come from an adder's add() or a worker's finished(), so the vector needs a
        // lock.
        std::lock_guard lock(workers_mutex);
        workers.emplace_back([&, sid] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // Must come before finished(), which may start the next job on this very thread;
            // otherwise that start would count 2.
            --running;
            ++ran;
            queue.finished(sid);
        });
        return true;
    };
    std::vector<std::jthread> adders;
    for (int t = 0; t < 4; ++t)
        adders.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                const std::string id = std::to_string(t) + ":" + std::to_string(i);
                queue.add({.session_id = id, .order = id, .start = start});
            }
        });
    // Clearing joins the adders, so all 4 × 25 = 100 jobs have been added before the wait begins.
    adders.clear();
    for (int i = 0; i < 5000 && ran.load() < 100; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(ran.load(), 100);
    EXPECT_EQ(most.load(), 1);
    std::vector<std::jthread> done;
    {
        std::lock_guard lock(workers_mutex);
        // Declared last, done is destroyed first and joins the workers while the queue, counters
        // and mutex still exist; left in workers, they would be joined after the mutex was gone.
        done.swap(workers);
    }
}

}  // namespace
}  // namespace qv::repass

// The task runtime behind "async tasks": a small pool that runs short tasks and timers, a
// blocking pool for work that waits (SQLite, inference, child processes, HTTP), and a small
// file pool for work whose length an outside file decides (imports, document text), so that
// however many of those a page starts, the blocking pool keeps threads for everything else.
// Tasks on the task pool must not block; hand blocking work to blocking().
//
// One process-wide instance (Runtime::global()), created on first use and stopped at exit;
// tests may create their own. Thread rule: every member is safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace qv {

// Cancels a timer or a repeating task; cancelling twice or after it ran is harmless. Dropping
// the handle does not cancel.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<std::function<void()>> cancel) : cancel_(std::move(cancel)) {}
    void cancel() const {
        if (cancel_) (*cancel_)();
    }

private:
    std::shared_ptr<std::function<void()>> cancel_;
};

class Runtime {
public:
    struct Options {
        int task_threads = 2;
        int blocking_threads = 8;
        int file_threads = 3;
    };
    Runtime();
    explicit Runtime(Options options);
    ~Runtime();   // stops every pool and joins its threads; pending work is dropped
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    static Runtime& global();

    // Stops every pool and joins its threads, as the destructor does; later work is dropped.
    // The program calls it on the global runtime before the objects its tasks use go away.
    void stop();

    // Runs `fn` soon on the task pool.
    void post(std::function<void()> fn);
    // Runs `fn` on the blocking pool; the future carries its result (or exception).
    template <class F>
    auto blocking(F fn) -> std::future<std::invoke_result_t<F&>> {
        using R = std::invoke_result_t<F&>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto fut = task->get_future();
        post_blocking([task] { (*task)(); });
        return fut;
    }
    void post_blocking(std::function<void()> fn);
    // Runs `fn` on the file pool; past its threads, work waits there in order.
    void post_files(std::function<void()> fn);

    // Runs `fn` once after `delay` on the task pool.
    TaskHandle after(std::chrono::milliseconds delay, std::function<void()> fn);
    // Runs `fn` on the blocking pool, then again `period` after each run finishes, so a slow
    // run delays the next instead of overlapping it. The first run comes after `first_delay`.
    TaskHandle repeat_after_done(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                                 std::function<void()> fn);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv

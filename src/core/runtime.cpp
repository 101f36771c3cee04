/*
 * Runs tasks on three sets of threads: its own threads around an asio io_context, which also
 * serves the timers, and two asio thread pools, one for blocking work and one for file work. The
 * three post methods differ only in their target and wrap the task in runtime_guarded. after()
 * arms a timer on the io_context, and repeat_after_done() chains after() and post_blocking(), so
 * that each run arms the next. Work posted after stop() does not run.
 */
#include "core/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/thread.h"

namespace qv {

struct Runtime::Impl {
    asio::io_context io;
    // Without this guard io.run() would return as soon as no task or timer is pending, and the
    // task threads would end.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::jthread> io_threads;
    asio::thread_pool blocking;
    asio::thread_pool files;

    explicit Impl(Options o)
        : blocking(static_cast<std::size_t>(std::max(1, o.blocking_threads))),
          files(static_cast<std::size_t>(std::max(1, o.file_threads))) {
        // The threads start in the constructor's body, when every member is built, because they
        // use io at once. A count below one is raised to one.
        for (int i = 0; i < std::max(1, o.task_threads); ++i) {
            io_threads.push_back(spawn_named("qv-task-" + std::to_string(i), [this] {
                try {
                    io.run();
                } catch (const std::exception& e) {
                    qv::log("[runtime] task thread stopped by an exception: {}", e.what());
                }
            }));
        }
    }
    std::once_flag stopped;

    ~Impl() { stop(); }
    void stop() {
        // A second caller waits here until the first is done, so whoever returns from stop() finds
        // the threads joined.
        std::call_once(stopped, [this] {
            guard.reset();
            io.stop();
            // Clearing joins the task threads. They go before the pools because timer handlers on
            // them post to the blocking pool.
            io_threads.clear();
            blocking.stop();
            files.stop();
            blocking.join();
            files.join();
        });
    }
};

namespace {
// Keeps a task's exception from ending the pool thread.
void runtime_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        qv::log("[runtime] task failed: {}", e.what());
    } catch (...) {
        qv::log("[runtime] task failed with an unknown exception");
    }
}
}  // namespace

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() = default;

void Runtime::stop() { impl_->stop(); }

Runtime& Runtime::global() {
    static Runtime rt;
    return rt;
}

void Runtime::post(std::function<void()> fn) {
    asio::post(impl_->io, [fn = std::move(fn)] { runtime_guarded(fn); });
}

void Runtime::post_blocking(std::function<void()> fn) {
    asio::post(impl_->blocking, [fn = std::move(fn)] { runtime_guarded(fn); });
}

void Runtime::post_files(std::function<void()> fn) {
    asio::post(impl_->files, [fn = std::move(fn)] { runtime_guarded(fn); });
}

TaskHandle Runtime::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    timer->async_wait([timer, cancelled, fn = std::move(fn)](const std::error_code& ec) {
        // The timer may have expired, with this handler already queued without an error, when
        // cancel() comes; only the flag stops it then.
        if (!ec && !cancelled->load()) runtime_guarded(fn);
    });
    auto* io = &impl_->io;
    // `io` is a bare pointer, so the Runtime must outlive every call of cancel().
    return TaskHandle(std::make_shared<std::function<void()>>([timer, cancelled, io] {
        cancelled->store(true);
        asio::post(*io, [timer] { timer->cancel(); });
    }));
}

TaskHandle Runtime::repeat_after_done(std::chrono::milliseconds first_delay, std::chrono::milliseconds period,
                                      std::function<void()> fn) {
    struct Loop : std::enable_shared_from_this<Loop> {
        Runtime* rt;
        std::chrono::milliseconds period;
        std::function<void()> fn;
        std::atomic<bool> cancelled{false};
        std::mutex m;
        TaskHandle pending;
        void arm(std::chrono::milliseconds delay) {
            std::lock_guard lock(m);
            // Checked under the lock: a cancel() during a run either comes first, and nothing is
            // armed, or comes later and finds the new timer in `pending`.
            if (cancelled) return;
            auto self = shared_from_this();
            pending = rt->after(delay, [self] {
                if (self->cancelled) return;
                self->rt->post_blocking([self] {
                    if (self->cancelled) return;
                    // Runs without the lock, so `fn` may cancel its own handle. A run that throws
                    // is logged and the next one still follows.
                    runtime_guarded(self->fn);
                    self->arm(self->period);
                });
            });
        }
        void cancel() {
            std::lock_guard lock(m);
            cancelled = true;
            pending.cancel();
        }
    };
    auto loop = std::make_shared<Loop>();
    loop->rt = this;
    loop->period = period;
    loop->fn = std::move(fn);
    loop->arm(first_delay);
    return TaskHandle(std::make_shared<std::function<void()>>([loop] { loop->cancel(); }));
}

}  // namespace qv

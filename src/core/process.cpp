/*
 * Starts children with fork and execve and keeps each one's pid, pidfd and pipe ends in a State.
 * spawn prepares the child's data before the fork and learns through a close-on-exec pipe whether
 * the exec worked. Children that must die with this process are forked by one long-lived thread
 * instead of the caller's. Waiting, signalling and killing rest on State, whose mutex keeps a
 * signal from reaching a pid that has already been released. run_process joins these parts: spawn,
 * pump the pipes, then wait or kill.
 */
#include "core/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/env.h"
#include "core/process_io.h"
#include "core/text.h"
#include "core/thread.h"

extern char** environ;

namespace qv {
namespace {

void process_close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A status that is neither an exit nor a death by signal leaves the defaults, code -1 and signal
// 0, which success() reports as failure.
ExitStatus process_decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
}

// Gives -1 when the system call is unknown at build time or refused by the kernel;
// State::wait_exit_event then falls back to short sleeps.
int process_pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// The thread that forks the children that must die with this process. It lives until the
// process's static objects go away; a child forked by a worker thread that ends earlier would
// be killed with that thread.
class ProcessKeeper {
public:
    static ProcessKeeper& instance() {
        static ProcessKeeper keeper;
        return keeper;
    }
    // spawn asks this before queueing a job: on the keeper thread it would wait for a job that
    // only the waiting thread itself could run.
    static bool on_keeper_thread() { return on_keeper_; }

    // Blocks the caller until the keeper has run the job, which is what lets spawn's lambda
    // capture its options by reference.
    Result<Process> run(std::function<Result<Process>()> fork) {
        std::packaged_task<Result<Process>()> task(std::move(fork));
        auto done = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(task));
        }
        cv_.notify_one();
        return done.get();
    }

private:
    ProcessKeeper()
        : thread_(spawn_named("process-keeper", [this](std::stop_token st) {
              on_keeper_ = true;
              for (;;) {
                  std::packaged_task<Result<Process>()> job;
                  {
                      std::unique_lock lock(mutex_);
                      cv_.wait(lock, st, [&] { return !jobs_.empty(); });
                      // The wait also returns on a stop request. Jobs still queued are run first
                      // and the thread ends on an empty queue, so a caller blocked in run() gets
                      // its result.
                      if (jobs_.empty()) return;
                      job = std::move(jobs_.front());
                      jobs_.pop_front();
                  }
                  job();
              }
          })) {}

    static thread_local bool on_keeper_;
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::deque<std::packaged_task<Result<Process>()>> jobs_;
    std::jthread thread_;   // last: it starts once the members it uses exist
};

thread_local bool ProcessKeeper::on_keeper_ = false;

}  // namespace

struct Process::State {
    pid_t pid = -1;
    int pidfd = -1;
    int in = -1, out = -1, err = -1;
    std::mutex reap_mutex;   // held while reaping and while signalling
    bool reaped = false;
    ExitStatus status;

    ~State() {
        process_close(in);
        process_close(out);
        process_close(err);
        process_close(pidfd);
    }

    // Non-blocking reap; true once the child is gone.
    bool poll_reap() {
        // Reaping and setting the flag happen under one lock: once waitpid succeeds the kernel may
        // reuse the pid, so signal() must not run between the two.
        std::lock_guard lock(reap_mutex);
        if (reaped) return true;
        int st = 0;
        pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            reaped = true;
            status = process_decode(st);
            return true;
        }
        if (r < 0 && errno == ECHILD) {   // reaped by someone else; nothing more to learn
            // `status` keeps its defaults here, so success() is false although the real outcome is
            // unknown.
            reaped = true;
            return true;
        }
        return false;
    }

    // Waits until the child may have exited or the timeout passed (negative: forever).
    void wait_exit_event(int timeout_ms) {
        // A pidfd becomes readable when the child exits. poll only watches it; the reaping stays
        // with poll_reap.
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            while (::poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {}
        } else {
            // Without a pidfd the sleep is capped at 5 ms and the callers loop: a wait_for of 200
            // ms sleeps 5, checks for the exit and asks again.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms < 0 ? 5 : std::min(timeout_ms, 5)));
        }
    }
};

Process::Process(std::unique_ptr<State> s) : s_(std::move(s)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        // The child held so far is ended before its State is replaced; otherwise it would run on
        // with no Process left to reap it.
        if (s_ && !s_->reaped) kill_and_wait();
        s_ = std::move(o.s_);
    }
    return *this;
}
Process::~Process() {
    if (s_ && !s_->reaped) kill_and_wait();
}

std::optional<std::filesystem::path> find_program(std::string_view program) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string_view::npos) {
        std::filesystem::path p(program);
        if (::access(p.c_str(), X_OK) == 0) return p;
        return std::nullopt;
    }
    auto path = env_raw("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    for (auto dir : split(path, ':')) {
        if (dir.empty()) continue;
        std::filesystem::path p = std::filesystem::path(dir) / program;
        std::error_code ec;
        // Directories usually carry the execute bit as well, so access() alone would accept one.
        if (::access(p.c_str(), X_OK) == 0 && !std::filesystem::is_directory(p, ec)) return p;
    }
    return std::nullopt;
}

Result<Process> Process::spawn(const SpawnOptions& o) {
    // A child that exits while we write to its pipe must give EPIPE, not end this process.
    static const bool sigpipe_ignored = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)sigpipe_ignored;
    if (o.argv.empty()) return fail("spawn: empty argument list", ErrorKind::InvalidArgument);
    if (o.die_with_parent && !ProcessKeeper::on_keeper_thread())
        return ProcessKeeper::instance().run([&o] { return Process::spawn(o); });
    // A path is executed as given, so execve reports why it cannot run (a file without the
    // execute bit is "Permission denied", not "not found").
    std::optional<std::filesystem::path> exe;
    if (o.argv[0].find('/') != std::string::npos) exe = std::filesystem::path(o.argv[0]);
    else exe = find_program(o.argv[0]);
    if (!exe) return fail(std::strerror(ENOENT), ErrorKind::NotFound);

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> env_strings;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        std::string_view key = kv.substr(0, eq);
        bool drop = false;
        for (auto& u : o.env_unset) drop = drop || key == u;
        // Inherited entries that env_set names are dropped, so the old value does not stand beside
        // the new one. A key in both lists ends up set, since env_unset filters only inherited
        // entries.
        for (auto& [k, v] : o.env_set) drop = drop || key == k;
        if (!drop) env_strings.emplace_back(kv);
    }
    for (auto& [k, v] : o.env_set) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once env_strings is complete, because a later push_back could move
    // the strings.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = o.argv;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string exe_path = exe->string();
    std::string cwd = o.cwd ? o.cwd->string() : std::string();

    const pid_t parent = ::getpid();
    int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {in_pipe, out_pipe, err_pipe, exec_pipe}) {
            process_close(p[0]);
            process_close(p[1]);
        }
    };
    // O_CLOEXEC keeps the original pipe ends out of the executed program; a copy made by dup2 onto
    // a standard stream does not inherit the flag.
    if ((o.stdin_mode == Stdio::Pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
        (o.stdout_mode == Stdio::Pipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
        (o.stderr_mode == Stdio::Pipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
        ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        int e = errno;
        close_all();
        return fail(fmt::format("pipe: {}", std::strerror(e)), ErrorKind::Io);
    }

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        close_all();
        return fail(fmt::format("fork: {}", std::strerror(e)), ErrorKind::Io);
    }
    if (pid == 0) {
        // Sends errno to the parent through exec_pipe. _exit skips the exit handlers and the
        // flushing of buffers copied from the parent.
        auto child_fail = [&](int e) {
            ssize_t ignored = ::write(exec_pipe[1], &e, sizeof e);
            (void)ignored;
            ::_exit(127);
        };
        if (o.new_process_group) ::setpgid(0, 0);
        if (o.die_with_parent) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have ended before the line above: then nobody would kill us.
            if (::getppid() != parent) ::_exit(127);
        }
        // Undo the parent's signal mask and handlers so the child starts clean.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // Inherit matches neither branch and leaves the stream as the parent had it.
        auto wire = [&](Stdio mode, int pipe_end, int target, int flags) {
            if (mode == Stdio::Pipe) {
                if (::dup2(pipe_end, target) < 0) child_fail(errno);
            } else if (mode == Stdio::Null) {
                int fd = ::open("/dev/null", flags);
                if (fd < 0 || ::dup2(fd, target) < 0) child_fail(errno);
                if (fd != target) ::close(fd);
            }
        };
        wire(o.stdin_mode, in_pipe[0], STDIN_FILENO, O_RDONLY);
        wire(o.stdout_mode, out_pipe[1], STDOUT_FILENO, O_WRONLY);
        wire(o.stderr_mode, err_pipe[1], STDERR_FILENO, O_WRONLY);
        // This runs before execve, so a relative program path such as "./tool" is resolved against
        // the new directory, not the parent's.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(errno);
        ::execve(exe_path.c_str(), argv.data(), envp.data());
        child_fail(errno);
    }

    // The parent drops its copies of the child's ends. If it kept the write ends, reads of the
    // output would never reach end of file, and the exec_pipe read below would block forever after
    // a successful exec.
    process_close(in_pipe[0]);
    process_close(out_pipe[1]);
    process_close(err_pipe[1]);
    process_close(exec_pipe[1]);
    int exec_errno = 0;
    ssize_t n;
    // Waits for the outcome of the exec: success closes the child's end and read gives 0, while a
    // failure delivers a whole int with the errno.
    while ((n = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {}
    process_close(exec_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        int st;
        // No Process will own this child, so it is reaped here to leave no zombie.
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
        process_close(in_pipe[1]);
        process_close(out_pipe[0]);
        process_close(err_pipe[0]);
        return fail(std::strerror(exec_errno),
                    exec_errno == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
    }

    auto s = std::make_unique<State>();
    s->pid = pid;
    s->pidfd = process_pidfd_open(pid);
    s->in = in_pipe[1];
    s->out = out_pipe[0];
    s->err = err_pipe[0];
    return Process(std::move(s));
}

pid_t Process::pid() const { return s_->pid; }
int Process::stdin_fd() const { return s_->in; }
int Process::stdout_fd() const { return s_->out; }
int Process::stderr_fd() const { return s_->err; }
void Process::close_stdin() { process_close(s_->in); }
void Process::close_stdout() { process_close(s_->out); }
void Process::close_stderr() { process_close(s_->err); }

bool Process::signal(int sig) {
    std::lock_guard lock(s_->reap_mutex);
    if (s_->reaped) return false;
    return ::kill(s_->pid, sig) == 0;
}

bool Process::running() { return !s_->poll_reap(); }

std::optional<ExitStatus> Process::try_wait() {
    if (s_->poll_reap()) return s_->status;
    return std::nullopt;
}

ExitStatus Process::wait() {
    while (!s_->poll_reap()) s_->wait_exit_event(-1);
    return s_->status;
}

std::optional<ExitStatus> Process::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!s_->poll_reap()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than 1 ms left counts as timed out. With a timeout of
        // 0 the child is still checked once.
        if (left.count() <= 0) return std::nullopt;
        s_->wait_exit_event(static_cast<int>(left.count()));
    }
    return s_->status;
}

// With the default grace of 0, SIGTERM is skipped and SIGKILL goes out at once. A child that was
// already reaped just gives its stored status.
ExitStatus Process::kill_and_wait(std::chrono::milliseconds grace) {
    if (s_->poll_reap()) return s_->status;
    if (grace.count() > 0) {
        signal(SIGTERM);
        if (auto st = wait_for(grace)) return *st;
    }
    signal(SIGKILL);
    return wait();
}

Result<RunOutput> run_process(SpawnOptions options, std::string_view input,
                              std::optional<std::chrono::milliseconds> timeout) {
    if (!input.empty()) options.stdin_mode = Stdio::Pipe;
    auto proc = Process::spawn(options);
    if (!proc) return std::unexpected(proc.error());
    const bool has_deadline = timeout.has_value();
    const auto deadline = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::milliseconds(0));
    auto io = pump_pipes(*proc, input, has_deadline ? std::optional(deadline) : std::nullopt);
    // `proc` still owns the child here, and its destructor kills and reaps it.
    if (!io) return std::unexpected(io.error());
    RunOutput out;
    out.out = std::move(io->out);
    out.err = std::move(io->err);
    out.timed_out = io->timed_out;
    if (out.timed_out) {
        out.status = proc->kill_and_wait();
        return out;
    }
    if (has_deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A child can close its pipes and keep running, so the deadline bounds this wait too. If
        // pumping used 300 ms of 1000, up to 700 remain; a negative rest becomes 0, which means
        // one last check.
        auto st = proc->wait_for(std::max(left, std::chrono::milliseconds(0)));
        if (!st) {
            out.timed_out = true;
            out.status = proc->kill_and_wait();
            return out;
        }
        out.status = *st;
    } else {
        out.status = proc->wait();
    }
    return out;
}

}  // namespace qv

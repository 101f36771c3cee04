// Child processes with argument vectors (never a shell string), piped standard streams, waits
// with time-outs and kill-and-wait.
//
// A Process owns its child until it is reaped: signal() is refused once the child has been
// reaped, so a recycled pid is never signalled. signal() may be called from another thread
// while the owner waits (that is how a running request is cancelled); everything else belongs
// to the owning thread. Dropping a running Process kills and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv {

enum class Stdio { Inherit, Pipe, Null };

struct SpawnOptions {
    // argv[0] is looked up on PATH unless it contains a '/'.
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::vector<std::pair<std::string, std::string>> env_set;
    std::vector<std::string> env_unset;
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Pipe;
    Stdio stderr_mode = Stdio::Pipe;
    // The child leads a new process group, so a terminal's signals do not reach it.
    bool new_process_group = false;
    // The child is killed (SIGKILL) when this process ends, however it ends, a crash included.
    // The kernel ties that signal to the thread that forked, so such children are forked by
    // one thread that lives as long as the process.
    bool die_with_parent = false;
};

struct ExitStatus {
    int code = -1;    // exit code when it exited normally
    int signal = 0;   // the terminating signal otherwise
    bool success() const { return signal == 0 && code == 0; }
};

class Process {
public:
    // Fails with the exec error's text ("No such file or directory") when the program cannot
    // be started.
    static Result<Process> spawn(const SpawnOptions& options);

    Process(Process&&) noexcept;
    Process& operator=(Process&&) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    ~Process();

    pid_t pid() const;
    // -1 when that stream is not a pipe or was closed.
    int stdin_fd() const;
    int stdout_fd() const;
    int stderr_fd() const;
    void close_stdin();
    void close_stdout();
    void close_stderr();

    // False when the child was already reaped or the signal could not be sent.
    bool signal(int sig);
    bool running();
    std::optional<ExitStatus> try_wait();
    ExitStatus wait();
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
    // SIGTERM, up to `grace` for it to exit, then SIGKILL; always reaps.
    ExitStatus kill_and_wait(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

private:
    struct State;
    explicit Process(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
};

struct RunOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    bool timed_out = false;
};

// Runs to completion, feeding `input` on standard input (when stdin_mode is Pipe) and
// collecting both output streams. On time-out the child is killed and reaped and
// `timed_out` is set.
Result<RunOutput> run_process(SpawnOptions options, std::string_view input = {},
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The path of `program` on PATH (or the path itself when it contains a '/' and is executable).
std::optional<std::filesystem::path> find_program(std::string_view program);

}  // namespace qv

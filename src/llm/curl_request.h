// Model-server HTTP requests as `curl` child processes. A request runs as its own process so
// that it can be cancelled at any moment by terminating that process, while the model server
// keeps running.
//
// RequestSlot holds the request in flight for cancellation. It keeps the child itself, not a
// bare pid: cancel() signals through the Process, which refuses once the child is reaped, and
// the request withdraws its child from the slot before reaping it, so a cancel can never
// reach a recycled pid. Thread rule: RequestSlot is safe from any thread; run_curl blocks the
// calling thread until `curl` ends.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"
#include "core/process_io.h"

namespace qv::llm {

class RequestSlot {
public:
    // The pid of the child in the slot; 0 when the slot is empty.
    std::uint32_t pid() const { return pid_.load(); }
    // Puts `child` in the slot, replacing whatever request was there (the slot names the
    // request started last).
    void publish(std::shared_ptr<Process> child);
    // Empties the slot only if it still holds `child`.
    void clear_if(const Process* child);
    // Empties the slot and sends SIGTERM to the child that was in it (unless it has been
    // reaped meanwhile). Returns that child's pid, 0 when the slot was empty. `reason` is kept
    // for that child, so the request it ends can say why.
    std::uint32_t cancel(std::string_view reason = {});
    // Why `child` was cancelled through this slot, forgetting it; empty when it was not (or
    // the slot has cancelled another child since). Called once the child is withdrawn.
    std::string take_cancel_reason(const Process* child);

private:
    std::mutex mutex_;
    std::shared_ptr<Process> child_;
    std::atomic<std::uint32_t> pid_{0};
    const Process* cancelled_ = nullptr;
    std::string cancelled_reason_;
};

struct CurlCall {
    std::vector<std::string> args;            // the arguments after the program name
    std::optional<std::string> stdin_data;    // written to curl's standard input when set
    std::vector<RequestSlot*> slots;          // hold the child while it runs, for cancellation
    bool capture_stderr = true;               // otherwise standard error goes to /dev/null
    // Standard output chunk by chunk as it arrives (streamed replies); `out` stays empty then.
    std::function<void(std::string_view)> on_stdout;
    // More standard output than this (0: no bound) ends the request: curl is terminated and
    // nothing past the bound is kept or handed on.
    std::size_t max_out_bytes = 0;
    // Standard output silent this long ends the request the same way.
    std::optional<PumpSilence> silence;
};

struct CurlOutput {
    ExitStatus status;
    std::string out;
    std::string err;
    std::string cancel_reason;   // set when a slot cancelled the request with a reason
    bool too_large = false;      // ended at max_out_bytes
    bool silent = false;         // ended by the silence limit
};

struct CurlFailure {
    enum class Stage { Spawn, Wait } stage;
    std::string cause;   // the operating system's text
};

// The header file that every model-server request sends from now on (our server's API key, as
// "Authorization: Bearer <key>"); nullopt sends none. curl reads the file itself, so the key
// never appears on a command line.
void set_server_auth_header(std::optional<std::filesystem::path> header_file);
// Clears the header file only if it is still `header_file` (a newer server may have set its own).
void clear_server_auth_header_if(const std::filesystem::path& header_file);
std::optional<std::filesystem::path> server_auth_header();

// Starts `curl` (found on PATH) with `call.args` and the server's header file, publishes it in the slots, pumps its pipes
// to their end, withdraws it from the slots and reaps it.
std::expected<CurlOutput, CurlFailure> run_curl(const CurlCall& call);

}  // namespace qv::llm

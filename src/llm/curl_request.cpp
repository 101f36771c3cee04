#include "llm/curl_request.h"

#include <signal.h>

#include <utility>

#include "core/process_io.h"

namespace qv::llm {
namespace {

struct CurlAuth {
    std::mutex mutex;
    std::optional<std::filesystem::path> header_file;
};

CurlAuth& curl_auth() {
    static CurlAuth auth;
    return auth;
}

}  // namespace

void set_server_auth_header(std::optional<std::filesystem::path> header_file) {
    std::lock_guard lock(curl_auth().mutex);
    curl_auth().header_file = std::move(header_file);
}

void clear_server_auth_header_if(const std::filesystem::path& header_file) {
    std::lock_guard lock(curl_auth().mutex);
    if (curl_auth().header_file == header_file) curl_auth().header_file.reset();
}

std::optional<std::filesystem::path> server_auth_header() {
    std::lock_guard lock(curl_auth().mutex);
    return curl_auth().header_file;
}

void RequestSlot::publish(std::shared_ptr<Process> child) {
    std::lock_guard lock(mutex_);
    pid_.store(child ? static_cast<std::uint32_t>(child->pid()) : 0);
    child_ = std::move(child);
}

void RequestSlot::clear_if(const Process* child) {
    std::lock_guard lock(mutex_);
    if (child_.get() != child) return;
    child_.reset();
    pid_.store(0);
}

std::uint32_t RequestSlot::cancel(std::string_view reason) {
    std::shared_ptr<Process> child;
    {
        std::lock_guard lock(mutex_);
        child = std::move(child_);
        child_.reset();
        pid_.store(0);
        if (child && !reason.empty()) {
            cancelled_ = child.get();
            cancelled_reason_ = reason;
        }
    }
    if (!child) return 0;
    // Refused when the owner has reaped the child meanwhile; that request is over anyway.
    child->signal(SIGTERM);
    return static_cast<std::uint32_t>(child->pid());
}

std::string RequestSlot::take_cancel_reason(const Process* child) {
    std::lock_guard lock(mutex_);
    if (child == nullptr || cancelled_ != child) return {};
    cancelled_ = nullptr;
    return std::exchange(cancelled_reason_, {});
}

std::expected<CurlOutput, CurlFailure> run_curl(const CurlCall& call) {
    SpawnOptions options;
    options.argv.reserve(call.args.size() + 1);
    options.argv.emplace_back("curl");
    options.argv.insert(options.argv.end(), call.args.begin(), call.args.end());
    if (auto header = server_auth_header()) options.argv.insert(options.argv.end(), {"-H", "@" + header->string()});
    options.stdin_mode = call.stdin_data ? Stdio::Pipe : Stdio::Null;
    options.stderr_mode = call.capture_stderr ? Stdio::Pipe : Stdio::Null;
    auto spawned = Process::spawn(options);
    if (!spawned) return std::unexpected(CurlFailure{CurlFailure::Stage::Spawn, spawned.error().message()});
    auto child = std::make_shared<Process>(std::move(*spawned));
    for (auto* slot : call.slots) slot->publish(child);

    // Past the bound nothing more is kept: curl is told to end and what it still writes is dropped.
    std::size_t taken = 0;
    bool too_large = false;
    std::string collected;
    const auto take = [&](std::string_view chunk) {
        if (too_large) return;
        if (call.max_out_bytes != 0 && chunk.size() > call.max_out_bytes - taken) {
            too_large = true;
            child->signal(SIGTERM);
            return;
        }
        taken += chunk.size();
        if (call.on_stdout) call.on_stdout(chunk);
        else collected.append(chunk);
    };
    auto io = pump_pipes(*child, call.stdin_data ? std::string_view(*call.stdin_data) : std::string_view(),
                         std::nullopt, take, call.silence);
    // A silent reply is given up; the child is ended before it is reaped.
    if (io && io->silent) child->signal(SIGTERM);
    // Withdraw before reaping: from here on no cancel can pick this child up.
    std::string cancel_reason;
    for (auto* slot : call.slots) {
        slot->clear_if(child.get());
        if (auto why = slot->take_cancel_reason(child.get()); cancel_reason.empty()) cancel_reason = std::move(why);
    }
    if (!io) {
        child->kill_and_wait();
        return std::unexpected(CurlFailure{CurlFailure::Stage::Wait, io.error().message()});
    }
    CurlOutput out;
    out.status = child->wait();
    out.out = std::move(collected);
    out.err = std::move(io->err);
    out.cancel_reason = std::move(cancel_reason);
    out.too_large = too_large;
    out.silent = io->silent;
    return out;
}

}  // namespace qv::llm

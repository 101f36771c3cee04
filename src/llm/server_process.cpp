#include "llm/server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/cpu.h"
#include "core/env.h"
#include "core/fs.h"
#include "core/json_parse.h"
#include "core/log.h"
#include "core/memory_usage.h"
#include "core/port_owner.h"
#include "core/process.h"
#include "core/switches.h"
#include "core/text.h"
#include "core/thread.h"
#include "llm/llm_priority.h"
#include "llm/llm_switches.h"
#include "llm/server_auth.h"
#include "llm/server_probe.h"
#include "llm/server_record.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Longer lets a large model load from a slow disk; shorter fails a start that was only slow. The
// timeout message names 120 s, and the waiters of a start in progress wait about as long.
constexpr auto kReadyLimit = 120s;
// A health or model-list probe answers at once on a live local server; a longer wait only delays
// the readiness loop and orphan checks behind a hung one.
constexpr std::uint32_t kProbeSeconds = 2;
// The warm-up and canary replies pay the model's cold start (10 s and more); a failure here only
// costs speed, never the start, so the limit is generous rather than tight.
constexpr std::uint32_t kWarmupSeconds = 300;
// For `--list-devices`, `--version` and `renice`, which end in moments; a hung one
// must not hold the start for long.
constexpr auto kToolLimit = 30s;
// Starts of a server that lost its port to another program before it could listen: each retry
// takes a port the system has just handed out, so a second loss is already rare.
constexpr int kBindAttempts = 3;
// About 2 s for a stale server to leave on SIGTERM before SIGKILL: enough for a clean exit,
// short enough that a start does not stall on one that ignores the signal.
constexpr int kPortChecks = 20;
constexpr auto kPortCheckPause = 100ms;
constexpr std::string_view kCanaryPrompt =
    "List ten common meeting agenda topics, one per line, with a short sentence for each.";

// GPU back-end plug-ins a Linux build can ship beside the program, and where.
constexpr std::string_view kPluginFolders[] = {"lib", "ggml-backends", "libexec"};
constexpr std::string_view kGpuPlugins[] = {"libggml-cuda.so", "libggml-vulkan.so"};

bool server_path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

std::string server_output_text(const RunOutput& r) { return sanitize_utf8(r.out) + sanitize_utf8(r.err); }

std::string server_status_text(const ExitStatus& st) {
    return st.signal ? fmt::format("signal {}", st.signal) : fmt::format("exit code {}", st.code);
}

std::string server_pid_list(const std::vector<pid_t>& pids) {
    std::vector<std::string> parts;
    for (auto p : pids) parts.push_back(std::to_string(p));
    return fmt::format("[{}]", join(parts, ", "));
}

// A pid file descriptor pins the process: the checks and the signals reach the same process
// even if the pid is recycled meanwhile.
struct PidHandle {
    pid_t pid;
    int fd;
};

// Raw system calls: this C library's header declares them without C linkage.
int server_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// "pid 123, llama-server" for each listener we can name; "a process of another user" otherwise.
std::string server_port_holders(const PortListeners& listeners) {
    std::vector<std::string> parts;
    for (pid_t pid : listeners.pids) {
        auto exe = process_executable(pid);
        parts.push_back(exe ? fmt::format("pid {}, {}", pid, exe->filename().string()) : fmt::format("pid {}", pid));
    }
    if (listeners.unidentified) parts.emplace_back("a process of another user");
    return join(parts, "; ");
}

// The server of a run that ended is ours to stop only while it is the process recorded (pid
// and start ticks) and, for a server started with a key, it accepts that key. A program name
// or a command line proves nothing: any program may carry them.
bool server_orphan_is_ours(const ServerRecordEntry& orphan) {
    if (orphan.key_dir.empty()) return true;
    auto status = probe_status(fmt::format("http://127.0.0.1:{}/v1/models", orphan.port),
                               ServerAuth::header_file_of(orphan.key_dir), kProbeSeconds);
    return status && *status >= 200 && *status < 300;
}

bool server_ended(const PidHandle& h) {
    pollfd p{h.fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

void server_signal_all(const std::vector<PidHandle>& handles, int sig) {
    for (const auto& h : handles) ::syscall(SYS_pidfd_send_signal, h.fd, sig, nullptr, 0);
}

bool server_connectable(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

std::string server_chat_body(std::string_view content, int max_tokens) {
    Json body = {{"messages", Json::array({{{"role", "user"}, {"content", content}}})},
                 {"max_tokens", max_tokens},
                 {"temperature", 0.0},
                 {"chat_template_kwargs", {{"enable_thinking", false}}}};
    return body.dump();
}

bool server_contains(const Result<std::string>& body, std::initializer_list<std::string_view> needles) {
    if (!body) return false;
    return std::any_of(needles.begin(), needles.end(),
                       [&](auto n) { return body->find(n) != std::string::npos; });
}

double server_seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

struct LlmEngineInner::State {
    ServerKind kind = ServerKind::LlamaServer;
    std::uint16_t port = kServerPort;
    std::unique_ptr<Process> child;
    std::optional<ServerAuth> auth;
    // This start's line in the data folder's record, once written.
    std::optional<ServerRecord> record;
    ServerRecordEntry entry;
    std::shared_ptr<std::atomic<std::uint32_t>> active_request_pid = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::mutex nice_mutex;   // held while the server is re-niced
    // The niceness last asked for, and the one the server's threads have; a started server has
    // the program's own.
    std::string niceness = own_niceness();
    int applied = ::getpriority(PRIO_PROCESS, 0);
    bool capped_told = false;

    std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }

    ~State() {
        if (child) {
            log("[llm] Shutting down llama-server (pid={})", child->pid());
            // Reaped here: a multi-gigabyte server must not outlive its engine, nor linger as a zombie.
            child->kill_and_wait();
        }
        if (record) record->remove(entry);
        // The key folder goes with `auth`, after this.
    }
};

ServerKind server_kind(const fs::path& server_path) {
    std::string p = sanitize_utf8(server_path.string());
    return p.find("python") != std::string::npos || p.find("mlx-env") != std::string::npos ? ServerKind::Mlx
                                                                                              : ServerKind::LlamaServer;
}

std::optional<fs::path> find_best_server_in(const ServerSearch& search) {
    if (search.env_path && is_valid_utf8(*search.env_path) && server_path_exists(*search.env_path))
        return fs::path(*search.env_path);
    if (search.dev_server && server_path_exists(*search.dev_server)) return search.dev_server;
    if (search.exe_path) {
        fs::path dir = search.exe_path->parent_path();
        if (auto p = dir / "helpers" / "llama-server"; server_path_exists(p)) return p;
        if (dir.has_parent_path() && dir.parent_path() != dir)
            if (auto p = dir.parent_path() / "Resources" / "helpers" / "llama-server"; server_path_exists(p))
                return p;
    }
    return std::nullopt;
}

std::optional<fs::path> find_best_server() {
    ServerSearch s;
    s.env_path = switches<LlmSwitches>().llama_server_path;
#ifdef QV_DEV_LLAMA_SERVER
    s.dev_server = fs::path(QV_DEV_LLAMA_SERVER);
#endif
    if (auto exe = current_executable()) s.exe_path = *exe;
    return find_best_server_in(s);
}

std::vector<std::string> listed_gpu_devices(std::string_view text) {
    std::vector<std::string> devices;
    bool in_list = false;
    for (auto line : split(text, '\n')) {
        auto t = trim(line);
        if (t == "Available devices:") {
            in_list = true;
            continue;
        }
        if (!in_list || t.empty() || t == "(none)" || t.starts_with("CPU")) continue;
        // "  Vulkan0: <name> (<total> MiB, <free> MiB free)"; anything not indented ends the list.
        if (line.front() != ' ' && line.front() != '\t') {
            in_list = false;
            continue;
        }
        devices.emplace_back(t);
    }
    return devices;
}

bool llama_server_metal_available(const fs::path& server_path) {
    SpawnOptions list{.argv = {server_path.string(), "--list-devices"}};
    configure_llama_backend_env(list, server_path);
    if (auto r = run_process(list, {}, kToolLimit)) {
        if (const auto devices = listed_gpu_devices(server_output_text(*r)); !devices.empty()) {
            log("[llm] llama.cpp GPU device(s): {}", join(devices, " | "));
            return true;
        }
    }
    SpawnOptions version{.argv = {server_path.string(), "--version"}};
    configure_llama_backend_env(version, server_path);
    auto v = run_process(version, {}, kToolLimit);
    if (!v) {
        log("[llm] Could not probe llama.cpp GPU backend for {}: {}", server_path.string(), v.error().message());
        return false;
    }
    std::vector<std::string> diagnostics;
    const std::string text = server_output_text(*v);   // the lines below are views into it
    for (auto line : split(text, '\n')) {
        if (diagnostics.size() == 12) break;
        for (std::string_view word : {"backend", "CUDA", "Vulkan", "GPU", "ggml"}) {
            if (line.find(word) != std::string_view::npos) {
                diagnostics.emplace_back(line);
                break;
            }
        }
    }
    log("[llm] No GPU backend for llama.cpp helper, running on the CPU: {}",
        diagnostics.empty() ? std::string("no backend diagnostics") : join(diagnostics, " | "));
    return false;
}

void configure_llama_backend_env(SpawnOptions& command, const fs::path& server_path) {
    if (!server_path.has_parent_path()) return;
    fs::path parent = server_path.parent_path();
    for (auto folder : kPluginFolders) {
        for (auto plugin : kGpuPlugins) {
            fs::path f = parent / folder / plugin;
            std::error_code ec;
            if (!fs::is_regular_file(f, ec)) continue;
            log("[llm] GGML_BACKEND_PATH={}", f.string());
            command.cwd = f.parent_path();
            command.env_set.emplace_back("GGML_BACKEND_PATH", f.string());
            return;
        }
    }
    log("[llm] No bundled ggml GPU backend plugin (CUDA or Vulkan) found next to {}", server_path.string());
}

std::optional<std::string> gguf_to_mlx_model_id(std::string_view name) {
    auto has = [&](std::string_view s) { return name.find(s) != std::string_view::npos; };
    if (has("E4B") || has("e4b") || has("E2B") || has("e2b")) return "mlx-community/gemma-4-e4b-it-4bit";
    if (has("26B") || has("26b")) return "mlx-community/gemma-4-26b-a4b-it-4bit";
    return std::nullopt;
}

std::vector<std::string> llama_server_args(const fs::path& model, const LlmConfig& c,
                                           const speculative::ResolvedSpeculativeArgs& speculation, std::uint16_t port,
                                           const std::optional<fs::path>& key_file, bool gpu_backend) {
    using std::to_string;
    std::vector<std::string> a = {"-m", sanitize_utf8(model.string()), "--port", to_string(port)};
    if (gpu_backend) a.insert(a.end(), {"-ngl", to_string(c.gpu_layers)});
    a.insert(a.end(), {"-c", to_string(c.context_size),
                       "-t", to_string(c.threads),
                       "-tb", to_string(c.threads_batch),
                       "--batch-size", to_string(c.batch_size),
                       "--ubatch-size", to_string(std::max<std::uint32_t>(c.batch_size / 4, 64)),
                       "-np", to_string(std::max<std::uint32_t>(c.parallel_slots, 1)),
                       "--slot-prompt-similarity", "0.5",
                       "-fa", "on",
                       "--cache-type-k", "q8_0",
                       "--cache-type-v", "q8_0",
                       "--log-disable",
                       "-fit", "off"});
    a.insert(a.end(), speculation.args.begin(), speculation.args.end());
    if (key_file) a.insert(a.end(), {"--api-key-file", key_file->string()});
    return a;
}

std::vector<std::string> mlx_server_args(std::string_view model, const LlmConfig& c,
                                         const std::optional<fs::path>& dev_script, std::uint16_t port) {
    std::string s = std::to_string(std::max<std::uint32_t>(c.parallel_slots, 1));
    std::string cache = std::to_string(std::max<std::uint32_t>(c.parallel_slots, 1) + 2);
    std::vector<std::string> common = {"--model", std::string(model), "--port", std::to_string(port),
                                       "--host", "127.0.0.1", "--decode-concurrency", s,
                                       "--prompt-concurrency", s, "--prompt-cache-size", cache};
    std::vector<std::string> a;
    if (dev_script) {
        a.push_back(dev_script->string());
        a.insert(a.end(), common.begin(), common.end());
        if (c.context_size > 16384) a.insert(a.end(), {"--kv-bits", "4"});
    } else {
        a = {"-m", "mlx_lm.server"};
        a.insert(a.end(), common.begin(), common.end());
    }
    return a;
}

std::optional<fs::path> ServerStartOptions::default_mlx_dev_script() {
#ifdef QV_DEV_SOURCE_DIR
    fs::path script = fs::path(QV_DEV_SOURCE_DIR) / "helpers" / "mlx_server.py";
    std::error_code ec;
    if (fs::exists(script, ec)) return script;
#endif
    return std::nullopt;
}

std::string own_niceness() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);
    return errno == 0 ? std::to_string(nice) : "0";
}

std::string server_niceness(bool recording, bool user_waits) {
    if (recording) return switches<LlmSwitches>().recording_nice;
    return user_waits ? own_niceness() : "19";
}

Result<double> canary_tokens_per_second(std::string_view reply, double elapsed_s) {
    auto parsed = parse_json(reply);
    if (!parsed) return fail("canary response is not JSON");
    const nlohmann::json& j = *parsed;
    if (j.is_object()) {
        if (auto t = j.find("timings"); t != j.end() && t->is_object()) {
            auto p = t->find("predicted_per_second");
            if (p != t->end() && p->is_number() && p->get<double>() > 0) return p->get<double>();
        }
        if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
            auto n = u->find("completion_tokens");
            if (n != u->end() && n->is_number() && n->get<double>() > 0 && elapsed_s > 0)
                return n->get<double>() / elapsed_s;
        }
    }
    return fail("canary response carried no timings and no usage.completion_tokens");
}

std::size_t reclaim_orphaned_servers() {
    auto record = ServerRecord::of_app_data();
    if (!record) return 0;
    std::map<std::uint16_t, std::vector<PidHandle>> doomed;
    std::vector<fs::path> key_dirs;
    for (const auto& orphan : record->take_orphans()) {
        if (!orphan.key_dir.empty()) key_dirs.push_back(orphan.key_dir);
        if (orphan.pid <= 0 || process_start_ticks(orphan.pid) != orphan.ticks) continue;   // ended with its program
        const int fd = server_pidfd_open(orphan.pid);
        if (fd < 0) continue;
        if (process_start_ticks(orphan.pid) != orphan.ticks || !server_orphan_is_ours(orphan)) {
            log("[llm] Recorded model server (pid={}) on port {} is not provably ours; leaving it alone", orphan.pid,
                orphan.port);
            ::close(fd);
            continue;
        }
        doomed[orphan.port].push_back({orphan.pid, fd});
    }
    std::size_t stopped = 0;
    for (auto& [port, handles] : doomed) {
        std::vector<pid_t> pids;
        for (const auto& h : handles) pids.push_back(h.pid);
        log("[llm] Killing stale process(es) on port {}: {}", port, server_pid_list(pids));
        server_signal_all(handles, SIGTERM);
        auto all_ended = [&] { return std::all_of(handles.begin(), handles.end(), server_ended); };
        for (int i = 0; i < kPortChecks && !all_ended(); ++i) std::this_thread::sleep_for(kPortCheckPause);
        if (!all_ended()) {
            log("[llm] Port {} still held after SIGTERM; escalating to SIGKILL", port);
            server_signal_all(handles, SIGKILL);
        }
        for (auto& h : handles) ::close(h.fd);
        stopped += handles.size();
    }
    // The keys of ended servers: secrets nobody will use again.
    for (const auto& dir : key_dirs) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return stopped;
}

Result<std::size_t> free_server_port(std::uint16_t port) {
    const std::size_t stopped = reclaim_orphaned_servers();
    if (auto listeners = tcp_listeners(port); !listeners.empty())
        return failf("port {} is used by another program ({})", port, server_port_holders(listeners));
    return stopped;
}

namespace {

// A port that nothing listens on now, chosen by the system.
Result<std::uint16_t> server_unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failf("socket: {}", std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    const int e = errno;
    ::close(fd);
    if (!ok) return failf("bind 127.0.0.1:0: {}", std::strerror(e));
    return ntohs(addr.sin_port);
}

// `wanted`, once the servers our data folder left there are stopped; when another program
// holds it, which is left alone, a port of the system's choice.
Result<std::uint16_t> server_choose_port(std::uint16_t wanted) {
    auto freed = free_server_port(wanted);
    if (freed) return wanted;
    auto other = server_unused_port();
    if (!other) return failf("{}, and no other port was free: {}", freed.error().message(), other.error().message());
    log("[llm] {}; starting on port {} instead", freed.error().message(), *other);
    return *other;
}

}  // namespace

LlmEngineInner::LlmEngineInner(std::unique_ptr<State> s) : s_(std::move(s)) {}
LlmEngineInner::LlmEngineInner(LlmEngineInner&&) noexcept = default;
LlmEngineInner& LlmEngineInner::operator=(LlmEngineInner&&) noexcept = default;
LlmEngineInner::~LlmEngineInner() = default;

LlmEngineInner LlmEngineInner::attach(std::uint16_t port) {
    auto st = std::make_unique<State>();
    st->port = port;
    return LlmEngineInner(std::move(st));
}

std::uint32_t LlmEngineInner::pid() const { return s_->child ? static_cast<std::uint32_t>(s_->child->pid()) : 0; }
std::uint16_t LlmEngineInner::port() const { return s_->port; }
std::string LlmEngineInner::url() const { return s_->url(); }
ServerKind LlmEngineInner::kind() const { return s_->kind; }
const std::shared_ptr<std::atomic<std::uint32_t>>& LlmEngineInner::active_request_pid() const {
    return s_->active_request_pid;
}

Result<LlmEngineInner> LlmEngineInner::start(const fs::path& server_path, const std::string& model,
                                             const LlmConfig& config, const ServerStartOptions& options) {
    auto st = std::make_unique<State>();
    st->kind = server_kind(server_path);
    const bool llama = st->kind == ServerKind::LlamaServer;
    if (options.stop.stop_requested()) return fail("LLM server start cancelled", ErrorKind::Cancelled);

    auto port = server_choose_port(options.port);
    if (!port) return std::unexpected(port.error());
    st->port = *port;

    speculative::ResolvedSpeculativeArgs speculation;
    if (llama) {
        speculation = speculative::resolve_launch(server_path, config);
        auto auth = ServerAuth::create();
        if (!auth) return std::unexpected(auth.error().context("start llama-server"));
        st->auth.emplace(std::move(*auth));
    }
    st->record = ServerRecord::of_app_data();
    const Clock& clock = options.clock ? *options.clock : SystemClock::instance();
    pid_t pid = 0;
    // A stop (the program's quit) ends the server, which ends every wait below at once.
    std::optional<std::stop_callback<std::function<void()>>> stop_server;
    auto cancelled = [&]() -> Result<LlmEngineInner> {
        log("[llm] Server start cancelled (pid={})", pid);
        return fail("LLM server start cancelled", ErrorKind::Cancelled);
    };

    // The port was free when it was chosen, but another program may bind it before the server
    // does (two programs starting at once): a server that ends before it is ready while another
    // process listens on its port lost that race, and starts again on a port of the system's choice.
    for (int attempt = 1;; ++attempt) {
        SpawnOptions spawn{.argv = {server_path.string()}, .stdout_mode = Stdio::Null, .stderr_mode = Stdio::Inherit};
        if (llama) {
            log("[llm] Starting llama-server on port {}...", st->port);
            log("[llm] Config: {}t/{}tb, {}K ctx, batch {}, {}, {} parallel slots, spec {}", config.threads,
                config.threads_batch, config.context_size / 1024, config.batch_size,
                options.gpu_backend ? fmt::format("{} GPU", config.gpu_layers) : std::string("CPU only"),
                config.parallel_slots, speculation.label);
            if (speculation.warning) log("[llm] Speculative decoding warning: {}", *speculation.warning);
            auto args =
                llama_server_args(model, config, speculation, st->port, st->auth->key_file(), options.gpu_backend);
            spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
            configure_llama_backend_env(spawn, server_path);
        } else {
            std::uint32_t s = std::max<std::uint32_t>(config.parallel_slots, 1);
            log("[llm] Starting MLX server on port {}...", st->port);
            log("[llm] Model: {}, concurrency: {}, prompt_cache: {}, kv_bits: {}", model, s, s + 2,
                config.context_size <= 16384 ? "none" : "4");
            auto args = mlx_server_args(model, config, options.mlx_dev_script, st->port);
            spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
        }
        // Recorded before the spawn, so that a crash at any moment leaves the key folder named.
        st->entry = own_server_entry(st->port, st->auth ? st->auth->dir() : fs::path());
        if (st->record && st->auth) st->record->add(st->entry);
        // The server dies with this program, however it ends: a crash must not leave gigabytes
        // of model behind.
        spawn.die_with_parent = true;
        auto child = Process::spawn(spawn);
        if (!child)
            return failf("Failed to spawn {}: {}", llama ? "llama-server" : "MLX server", child.error().message());
        st->child = std::make_unique<Process>(std::move(*child));
        pid = st->child->pid();
        if (st->record) {
            st->record->set_server(st->entry, pid, process_start_ticks(pid).value_or(0));
            st->entry.pid = pid;
        }
        if (st->auth) st->auth->install();
        stop_server.emplace(options.stop, [server = st->child.get()] { server->signal(SIGKILL); });

        // Readiness. From here every early return drops `st`, which kills and reaps the child.
        log("[llm] Server started (pid={}), waiting for it to be ready...", pid);
        const auto spawned_at = clock.steady_now();
        std::optional<ExitStatus> exited;
        for (;;) {
            if (options.stop.stop_requested()) return cancelled();
            auto elapsed = clock.steady_now() - spawned_at;
            if (elapsed > kReadyLimit) {
                return fail("LLM server timed out after 120s", ErrorKind::Timeout);
            }
            if ((exited = st->child->try_wait())) break;
            if (server_connectable(st->port)) {
                // Only our child counts: a program that took the port first must never receive
                // our requests nor answer them.
                if (process_listens_on(pid, st->port)) {
                    if (llama) {
                        auto body = llm_priority::get(st->url() + "/health", kProbeSeconds);
                        if (server_contains(body, {"\"ok\""})) break;
                        auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
                        if (body && secs % 10 == 0)
                            log("[llm] Still loading... health: {}", truncate_utf8(*body, 100));
                    } else if (server_contains(llm_priority::get(st->url() + "/v1/models", kProbeSeconds),
                                               {"\"model\"", "\"id\""})) {
                        break;
                    }
                }
            }
            if (!sleep_unless_stopped(options.stop, options.poll_interval)) return cancelled();
        }
        if (!exited) break;
        if (options.stop.stop_requested()) return cancelled();
        stop_server.reset();
        st->child.reset();
        const auto exit_error = fmt::format("LLM server exited before it was ready ({})", server_status_text(*exited));
        const auto holders = tcp_listeners(st->port);
        if (holders.empty() || attempt == kBindAttempts) return fail(exit_error);
        auto other = server_unused_port();
        if (!other) return failf("{}; port {} is used by another program, and no other port was free: {}", exit_error,
                                 st->port, other.error().message());
        log("[llm] Port {} was taken by another program ({}) before the server could listen on it; starting on port {} "
            "instead",
            st->port, server_port_holders(holders), *other);
        if (st->record) st->record->remove(st->entry);
        st->port = *other;
    }
    log("[llm] Server ready on port {}", st->port);
    const std::string url = st->url();

    // Warm-up: the first real request should not pay the model's cold start.
    auto warm_start = std::chrono::steady_clock::now();
    if (auto warm = llm_priority::post_json(url + "/v1/chat/completions", server_chat_body("ok", 1), kWarmupSeconds))
        log("[llm] Warmup completed in {:.1f}s (cold ≥10s, warm ~50ms)", server_seconds_since(warm_start));
    else
        log("[llm] new: warmup ping failed ({}). First user request may be slow.", warm.error().message());
    if (options.stop.stop_requested()) return cancelled();

    LlmEngineInner engine(std::move(st));
    if (!llama) return engine;

    // Throughput measurement for the speculative canary. Never fails the start.
    std::string build = speculative::llama_server_build(server_path);
    auto config_path = default_llm_config_path();
    std::optional<LlmConfig> stored;
    if (config_path)
        if (auto text = read_file(*config_path))
            if (auto parsed = LlmConfig::parse(*text)) stored = std::move(*parsed);
    auto previous = stored && stored->speculative_canary ? stored->speculative_canary : config.speculative_canary;
    bool speculating = speculation.label.starts_with("ngram") || speculation.label.starts_with("draft_model");
    if (!speculating && previous && previous->server_build == build && previous->model_name == config.model_name &&
        previous->baseline_tps) {
        log("[llm] Speculative canary: skipped (baseline already recorded for this build + model)");
        return engine;
    }
    auto measure_start = std::chrono::steady_clock::now();
    auto reply =
        llm_priority::post_json(url + "/v1/chat/completions", server_chat_body(kCanaryPrompt, 128), kWarmupSeconds);
    double elapsed_s = server_seconds_since(measure_start);
    if (options.stop.stop_requested()) return cancelled();
    Result<double> tps = reply ? canary_tokens_per_second(*reply, elapsed_s) : std::unexpected(reply.error());
    if (!tps) {
        log("[llm] Speculative canary: measurement failed ({}); record unchanged", tps.error().message());
        return engine;
    }
    auto record = speculative::update_canary_after_measurement(previous, build, config.model_name, speculation.label, *tps);
    log("[llm] Speculative canary: mode={} tps={:.1f} verdict={} baseline={}", record.mode, *tps, record.verdict,
        record.baseline_tps ? fmt::format("{:.1f}", *record.baseline_tps) : std::string("none"));
    LlmConfig to_store = stored ? *stored : config;
    to_store.speculative_canary = record;
    Status saved = config_path ? to_store.save(*config_path) : Status(std::unexpected(config_path.error()));
    if (!saved)
        log("[llm] Speculative canary: could not persist record to {} ({})",
            config_path ? config_path->string() : std::string("llm-config.json"), saved.error().message());
    return engine;
}

void LlmEngineInner::kill_now() {
    if (s_->child) s_->child->signal(SIGKILL);
}

bool LlmEngineInner::is_alive() const {
    if (server_contains(probe_get(url() + "/v1/models", kProbeSeconds), {"\"model\"", "\"id\""})) return true;
    return server_contains(probe_get(url() + "/health", kProbeSeconds), {"\"ok\""});
}

void LlmEngineInner::adjust_priority(bool recording) {
    if (!s_->child) return;
    std::lock_guard lock(s_->nice_mutex);
    renice_to(server_niceness(recording, llm_priority::user_turn_active()));
}

void LlmEngineInner::follow_priority() {
    if (!s_->child) return;
    std::lock_guard lock(s_->nice_mutex);
    const auto nice = server_niceness(llm_priority::RECORDING_ACTIVE.load(std::memory_order_acquire),
                                      llm_priority::user_turn_active());
    if (nice != s_->niceness) renice_to(nice);
}

// A program without the right to lower a niceness (a normal user's) could never bring the server
// back from 19 for the user's work or the next meeting: it raises the server no further than the
// recording's niceness, and its own background work runs below that instead (set_thread_qos).
// A lowering it may not make is not tried; what the kernel refuses is logged.
void LlmEngineInner::renice_to(const std::string& nice) {
    s_->niceness = nice;
    const pid_t pid = s_->child->pid();
    const auto parsed = parse_int(trim(nice));
    if (!parsed || *parsed < -20 || *parsed > 19) {
        log("[llm] Could not set llama-server (pid={}) niceness to {}: not a niceness from -20 to 19", pid, nice);
        return;
    }
    int target = static_cast<int>(*parsed);
    const auto recording = parse_int(trim(switches<LlmSwitches>().recording_nice));
    const int ceiling = recording && *recording >= -20 && *recording <= 19 ? static_cast<int>(*recording) : 10;
    if (target > ceiling && !may_lower_niceness_to(std::stoi(own_niceness()))) {
        if (!std::exchange(s_->capped_told, true))
            log("[llm] llama-server (pid={}) goes no higher than niceness {} (asked for {}): this program may not "
                "lower a niceness again (no CAP_SYS_NICE), and the user's model work and the next meeting need it back",
                pid, ceiling, target);
        target = ceiling;
    }
    if (target < s_->applied && !may_lower_niceness_to(target)) {
        log("[llm] llama-server (pid={}) stays at niceness {}: lowering it to {} needs CAP_SYS_NICE, which this "
            "program does not have",
            pid, s_->applied, target);
        return;
    }
    log("[llm] Adjusting llama-server (pid={}) niceness to {}", pid, target);
    // Niceness is per thread on Linux: every thread of the server, not just the first.
    std::size_t threads = 0, refused = 0;
    int error = 0;
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "task", ec), end; !ec && it != end;
         it.increment(ec)) {
        const auto tid = parse_int(it->path().filename().string());
        if (!tid) continue;
        ++threads;
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(*tid), target) != 0) {
            ++refused;
            error = errno;
        }
    }
    if (refused > 0 || threads == 0) {
        log("[llm] Could not set llama-server (pid={}) niceness to {} on {} of {} threads: {}", pid, target,
            threads == 0 ? 1 : refused, threads, threads == 0 ? "no threads listed" : std::strerror(error));
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
        if (errno == 0) s_->applied = now;
        return;
    }
    s_->applied = target;
}

std::optional<std::uint64_t> read_rss_mb_llm() {
    auto kb = read_rss_kb();
    if (!kb) return std::nullopt;
    return *kb / 1024;
}

bool llm_server_port_alive(std::uint16_t port) { return server_connectable(port); }

}  // namespace qv::llm

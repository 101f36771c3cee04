// The one local model-server process: finding the program, probing its GPU back end, stopping
// the servers a crashed run of this data folder left, the port, the command line, readiness,
// warm-up, the throughput measurement after a llama-server start, liveness, re-nicing and
// shutdown.
//
// Start (LlmEngineInner::start, blocking, on a worker thread; one start at a time):
//   stop our orphans -> choose the port -> spawn -> wait until ready (at most 120 s) -> warm up
//   -> measure (llama-server only) -> running.
// The port is 8787 unless another program holds it, which is left alone: the server then takes
// a free port of the system's choice, so every caller takes the address from the engine. A
// server that exits because another program bound its port first is started again on such a
// port (at most three starts).
// A running server lives until its LlmEngineInner is dropped, which kills and reaps it, and
// never outlives the program (it dies with it, a crash included). A failed or cancelled start
// leaves nothing behind: the child is killed and reaped before the error returns. Each server
// is recorded in the data folder (server_record.h): that record, and the key the server was
// started with, are what make a server ours.
//
// Every llama-server start gets its own API key (ServerAuth); requests send it through the
// curl transport. The MLX server (a Python interpreter named by QEL_LLAMA_SERVER_PATH) has no
// key option and is reached without one.
//
// Thread rule: LlmEngineInner has one owner (the shared engine handle), which serialises
// adjust_priority with the requests; is_alive and the free functions take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "llm/llm_config.h"
#include "llm/draft_decoding.h"

namespace qv {
class Clock;
struct SpawnOptions;
}  // namespace qv

namespace qv::llm {

inline constexpr std::uint16_t kServerPort = 8787;

enum class ServerKind { LlamaServer, Mlx };

// MLX when the path contains "python" or "mlx-env".
ServerKind server_kind(const std::filesystem::path& server_path);

struct ServerSearch {
    std::optional<std::string> env_path;              // QEL_LLAMA_SERVER_PATH
    std::optional<std::filesystem::path> dev_server;  // the development build's llama-server
    std::optional<std::filesystem::path> exe_path;    // the running program
};
// The first existing of: LlmSwitches' llama_server_path, the development server, helpers/llama-server
// beside the program, Resources/helpers/llama-server in the program folder's parent.
std::optional<std::filesystem::path> find_best_server();
std::optional<std::filesystem::path> find_best_server_in(const ServerSearch& search);

// Whether the server program lists a GPU device (--list-devices). Logs why not otherwise.
bool llama_server_metal_available(const std::filesystem::path& server_path);
// The device lines of a --list-devices text ("(none)" and CPU devices are not GPUs).
std::vector<std::string> listed_gpu_devices(std::string_view list_devices_text);

// Points the command at a GPU back-end plug-in shipped beside the program, if there is one.
void configure_llama_backend_env(SpawnOptions& command, const std::filesystem::path& server_path);

std::optional<std::string> gguf_to_mlx_model_id(std::string_view model_name);

// The arguments after the program name. The llama-server list is the 29 fixed ones (27 without
// a GPU back end, which gets no -ngl: a CPU-only build warns about it), the resolved speculative
// ones, then the key file when given.
std::vector<std::string> llama_server_args(const std::filesystem::path& model, const LlmConfig& config,
                                           const speculative::ResolvedSpeculativeArgs& speculation, std::uint16_t port,
                                           const std::optional<std::filesystem::path>& key_file, bool gpu_backend);
std::vector<std::string> mlx_server_args(std::string_view model, const LlmConfig& config,
                                         const std::optional<std::filesystem::path>& dev_script, std::uint16_t port);

struct ServerStartOptions {
    // The port wanted; another when a program that is not ours holds it.
    std::uint16_t port = kServerPort;
    // The server program has a GPU back end (llama_server_metal_available): layers are offloaded.
    bool gpu_backend = false;
    // A stop ends the start at once: the server is killed and the start fails with "LLM server
    // start cancelled".
    std::stop_token stop;
    // The readiness limit is measured on this clock (the system clock when null).
    const Clock* clock = nullptr;
    std::chrono::milliseconds poll_interval{500};
    // Development builds may run the MLX server from a script in the source tree.
    std::optional<std::filesystem::path> mlx_dev_script = default_mlx_dev_script();

    static std::optional<std::filesystem::path> default_mlx_dev_script();
};

class LlmEngineInner {
public:
    // `model`: the GGUF path for llama-server, the MLX model id for MLX. Errors:
    // "Failed to spawn llama-server: {}", "Failed to spawn MLX server: {}",
    // "LLM server timed out after 120s", "LLM server exited before it was ready ({})",
    // "LLM server start cancelled", "port {} is used by another program ({}), and no other port
    // was free: {}".
    static Result<LlmEngineInner> start(const std::filesystem::path& server_path, const std::string& model,
                                        const LlmConfig& config, const ServerStartOptions& options = {});

    // A llama-server that runs without us on `port` (tests' stand-ins): no process is owned,
    // so dropping the engine stops nothing.
    static LlmEngineInner attach(std::uint16_t port);

    LlmEngineInner(LlmEngineInner&&) noexcept;
    LlmEngineInner& operator=(LlmEngineInner&&) noexcept;
    ~LlmEngineInner();

    std::uint32_t pid() const;
    std::uint16_t port() const;
    std::string url() const;   // "http://127.0.0.1:<port>"
    ServerKind kind() const;

    // The streaming call's curl process while a stream runs; 0 otherwise.
    const std::shared_ptr<std::atomic<std::uint32_t>>& active_request_pid() const;

    // Kills the server now, from any thread, without waiting for a request that uses it: the
    // program's quit. The engine is still to be dropped, which reaps it.
    void kill_now();

    bool is_alive() const;
    // Niceness of every thread of the server (server_niceness, with user_turn_active). A process
    // may raise another's niceness but not lower it again without the right to: a program
    // without it raises the server no higher than the recording's niceness and tries no lowering
    // it may not make. Every refusal is logged; the server runs on either way.
    void adjust_priority(bool recording);
    // adjust_priority with RECORDING_ACTIVE, when that gives the server another niceness than
    // it has: before each request, so the server runs at the priority of the work waiting for it.
    void follow_priority();

private:
    struct State;
    explicit LlmEngineInner(std::unique_ptr<State> s);
    void renice_to(const std::string& nice);   // nice_mutex held
    std::unique_ptr<State> s_;
};

// The niceness text for the server: while recording LlmSwitches' recording_nice (10 unless
// QUORVANE_LLM_RECORDING_NICE); outside a meeting the program's own niceness while the user waits
// for model work, else 19, the lowest.
std::string server_niceness(bool recording, bool user_waits);
// The program's own niceness as text ("0" when it cannot be read).
std::string own_niceness();

// Tokens per second of a measurement reply: timings.predicted_per_second, else
// usage.completion_tokens / elapsed.
Result<double> canary_tokens_per_second(std::string_view reply, double elapsed_s);

// Stops the servers that runs of this data folder left behind when they ended (a crash, a kill)
// and that are still provably ours (server_record.h): SIGTERM, up to 20 checks 100 ms apart,
// then SIGKILL. Removes the key folders those runs left. Returns how many servers it stopped.
std::size_t reclaim_orphaned_servers();
// reclaim_orphaned_servers, then whether `port` is free. Any other listener, whatever its
// program, is left alone: "port {} is used by another program (pid {}, {})".
Result<std::size_t> free_server_port(std::uint16_t port);

// Resident memory of this process in MiB; nullopt when unreadable.
std::optional<std::uint64_t> read_rss_mb_llm();
// Whether a TCP connection to 127.0.0.1:`port` can be opened.
bool llm_server_port_alive(std::uint16_t port = kServerPort);

}  // namespace qv::llm

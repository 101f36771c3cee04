// Starts the real llama-server on the generated tiny GGUF (random weights: the text is noise,
// its shape is real) into an engine's slot, on a free port, sized for two cores. `port_out`
// receives the port, for code that reaches the server by its address. And the stored
// throughput baseline that lets a start skip its measurement, and the niceness of a server's
// threads.
#pragma once

#include <sys/resource.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "llm/draft_decoding.h"
#include "llm/hardware.h"
#include "llm/llm_config.h"
#include "llm/server_process.h"
#include "llm/shared_engine.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::test {

// Niceness of every thread of a process.
inline std::vector<int> thread_niceness(pid_t pid) {
    std::vector<int> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(std::filesystem::path("/proc") / std::to_string(pid) / "task", ec), end;
         !ec && it != end; it.increment(ec)) {
        errno = 0;
        int n = ::getpriority(PRIO_PROCESS, static_cast<id_t>(std::stoi(it->path().filename().string())));
        if (errno == 0) out.push_back(n);
    }
    return out;
}

inline ::testing::AssertionResult load_tiny_llama(llm::SharedLlmEngine& engine, const LogCapture& logs,
                                                  const std::filesystem::path& model = tiny_gguf_model_hd32(),
                                                  std::uint16_t* port_out = nullptr) {
    if (auto ready = generated_file_ready(model); !ready) return ready;
    llm::HardwareProfile two_cores;
    two_cores.perf_cores = 2;
    auto port = free_loopback_port();
    if (!port) return ::testing::AssertionFailure() << "no free port: " << port.error().describe();
    llm::ServerStartOptions options;
    options.port = static_cast<std::uint16_t>(*port);
    if (port_out) *port_out = options.port;
    auto loaded = llm::SharedLlmEngine::load_static(engine.slot(), llama_server_path(),
                                                    model.string(),
                                                    llm::LlmConfig::cpu_fallback("tiny-random-hd32", two_cores),
                                                    options);
    if (!loaded) return ::testing::AssertionFailure() << loaded.error().describe() << "\n" << join(logs.lines(), "\n");
    return ::testing::AssertionSuccess();
}

// Records a throughput baseline for `model_name` on the test's llama-server in llm-config.json
// under `home` (the current HOME's when empty), so that a start skips the measurement: 128
// tokens of a random model, which on a loaded machine can take minutes. Tests of the
// measurement itself do not call this.
inline ::testing::AssertionResult seed_llama_baseline(const std::string& model_name, const std::filesystem::path& home = {}) {
    auto path = home.empty() ? llm::default_llm_config_path() : Result<std::filesystem::path>(home / ".quorvane-listener" / "llm-config.json");
    if (!path) return ::testing::AssertionFailure() << path.error().describe();
    llm::HardwareProfile two_cores;
    two_cores.perf_cores = 2;
    auto config = llm::LlmConfig::cpu_fallback(model_name, two_cores);
    config.speculative_canary = llm::SpeculativeCanaryRecord{.server_build = llm::speculative::llama_server_build(llama_server_path()),
                                                             .model_name = model_name,
                                                             .mode = "off",
                                                             .tps = 50,
                                                             .baseline_tps = 50.0};
    if (auto saved = config.save(*path); !saved) return ::testing::AssertionFailure() << saved.error().describe();
    return ::testing::AssertionSuccess();
}

}  // namespace qv::test

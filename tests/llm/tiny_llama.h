// Starts the real llama-server on the generated tiny GGUF (random weights: the text is noise,
// its shape is real) into an engine's slot, on a free port, sized for two cores. `port_out`
// receives the port, for code that reaches the server by its address.
#pragma once

#include <gtest/gtest.h>

#include "core/text.h"
#include "llm/hardware.h"
#include "llm/llm_config.h"
#include "llm/server_process.h"
#include "llm/shared_engine.h"
#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::test {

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

}  // namespace qv::test

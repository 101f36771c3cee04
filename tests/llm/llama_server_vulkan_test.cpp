// The real llama-server with its layers on ggml's Vulkan back end, on Mesa's software device
// (llvmpipe): CI machines have no GPU, and this device proves the path a GPU takes. ggml offers
// a CPU-type device only when GGML_VK_VISIBLE_DEVICES names it; the server inherits this
// process's environment, which is set before main.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/text.h"
#include "llm/hardware.h"
#include "llm/llm_config.h"
#include "llm/server_process.h"
#include "llm/shared_engine.h"
#include "support/lane_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "tiny_llama.h"

namespace qv::llm {
namespace {

namespace fs = std::filesystem;

const bool kSoftwareDevice = (::setenv("GGML_VK_VISIBLE_DEVICES", "0", 1) == 0 &&
                              ::setenv("LP_NUM_THREADS", "2", 1) == 0);

TEST(LlamaServerVulkan, AnswersARequestWithItsLayersOnTheSoftwareDevice) {
    ASSERT_TRUE(kSoftwareDevice);
    test::TempDir dir{"llama-vulkan"};
    test::ScopedHome home{dir.path()};
    test::reset_lanes();
    const fs::path server = test::llama_server_path();
    const fs::path model = test::tiny_gguf_model_hd32();
    ASSERT_TRUE(test::generated_file_ready(model));
    ASSERT_TRUE(test::seed_llama_baseline("tiny-random-hd32"));

    test::LogCapture logs(true);
    ASSERT_TRUE(llama_server_metal_available(server))
        << "the server lists no Vulkan device: Mesa's software driver (mesa-vulkan-drivers) is missing\n"
        << join(logs.lines(), "\n");
    EXPECT_EQ(logs.lines_starting("[llm] llama.cpp GPU device(s): Vulkan0: llvmpipe").size(), 1u)
        << join(logs.lines(), "\n");

    // The profile sees the same device, so the preset offloads every layer.
    auto profile = HardwareProfile::detect();
    ASSERT_TRUE(profile.gpu);
    profile.perf_cores = 2;
    profile.low_spec = false;
    auto config = LlmConfig::for_preset("balanced", profile, {"tiny-random-hd32"});
    ASSERT_EQ(config.gpu_layers, 99u);
    config.context_size = 512;

    auto port = test::free_loopback_port();
    ASSERT_TRUE(port);
    ServerStartOptions options{.port = static_cast<std::uint16_t>(*port), .gpu_backend = true};
    auto started = LlmEngineInner::start(server, model.string(), config, options);
    ASSERT_TRUE(started) << started.error().describe() << "\n" << join(logs.lines(), "\n");
    const fs::path proc = fs::path("/proc") / std::to_string(started->pid());
    const auto argv = read_file(proc / "cmdline").value_or("");
    EXPECT_NE(argv.find(std::string("-ngl\0" "99\0", 8)), std::string::npos);
    // The software driver is loaded into the server: its layers were put on that device.
    EXPECT_NE(read_file(proc / "maps").value_or("").find("libvulkan_lvp"), std::string::npos);
    SharedLlmEngine engine;
    engine.install(std::move(*started));

    auto reply = engine.simple_chat("", "Say hello.", 4, 0.0f);
    EXPECT_TRUE(reply) << reply.error().describe();
    engine.unload();
    test::reset_lanes();
}

}  // namespace
}  // namespace qv::llm

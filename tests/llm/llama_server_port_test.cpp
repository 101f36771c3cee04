// The engine on its own port, 8787. Serialised with every other user of that port, in this run
// (a CTest resource lock) and in any other test run on the machine.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/lane_fixture.h"
#include "llm/server_process.h"
#include "support/log_capture.h"
#include "support/machine_lock.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "tiny_llama.h"

namespace qv::llm {
namespace {

TEST(LlamaServerPort, TheDefaultStartListensOn8787) {
    test::MachineLock port{"port-8787"};
    // A program started by another test (here or in another run) may hold the port for a while.
    ASSERT_TRUE(test::wait_until([] { return !llm_server_port_alive(); }, std::chrono::minutes(5)))
        << "port 8787 stayed taken";
    test::TempDir dir{"llama-8787"};
    test::ScopedHome home{dir.path()};
    test::reset_lanes();
    ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model_hd32()));
    HardwareProfile two_cores;
    two_cores.perf_cores = 2;
    auto config = LlmConfig::cpu_fallback("tiny-random-hd32", two_cores);
    ASSERT_TRUE(test::seed_llama_baseline("tiny-random-hd32"));
    test::LogCapture logs(true);
    {
        auto engine = LlmEngineInner::start(test::llama_server_path(), test::tiny_gguf_model_hd32().string(), config);
        ASSERT_TRUE(engine) << engine.error().describe();
        EXPECT_EQ(engine->port(), 8787);
        EXPECT_EQ(engine->url(), "http://127.0.0.1:8787");
        EXPECT_TRUE(llm_server_port_alive());
        EXPECT_TRUE(logs.contains("[llm] Server ready on port 8787"));
    }
    EXPECT_FALSE(llm_server_port_alive());
}

}  // namespace
}  // namespace qv::llm

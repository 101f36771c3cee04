// The engine on its own port, 8787. Serialised with every other user of that port.
#include <gtest/gtest.h>

#include "core/fs.h"
#include "support/lane_fixture.h"
#include "llm/server_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "tiny_llama.h"

namespace qv::llm {
namespace {

TEST(LlamaServerPort, TheDefaultStartListensOn8787) {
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

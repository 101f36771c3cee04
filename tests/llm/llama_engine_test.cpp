// The shared engine's chat, streaming and completion against the real llama-server on
// the generated tiny GGUF (random weights: the text is noise, its shape is real).
#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/text.h"
#include "core/unicode.h"
#include "lane_fixture.h"
#include "llm/shared_engine.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::llm {
namespace {

using nlohmann::json;

struct CountingSink final : EventSink {
    std::mutex mutex;
    std::string joined;
    int events = 0;
    void emit(std::string_view event, std::string_view payload) override {
        std::lock_guard lock(mutex);
        if (event != "chat:token") return;
        ++events;
        joined += json::parse(payload).at("text").get<std::string>();
    }
};

struct LlamaEngineTest : ::testing::Test {
    test::TempDir dir{"llama-engine"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    SharedLlmEngine engine;

    void SetUp() override {
        test::reset_lanes();
        ASSERT_TRUE(test::generated_file_ready(test::tiny_gguf_model_hd32()));
        HardwareProfile two_cores;
        two_cores.perf_cores = 2;
        auto port = test::free_loopback_port();
        ASSERT_TRUE(port);
        ServerStartOptions options;
        options.port = static_cast<std::uint16_t>(*port);
        INIT_IN_PROGRESS = true;
        auto loaded = SharedLlmEngine::load_static(engine.slot(), test::llama_server_path(),
                                                   test::tiny_gguf_model_hd32().string(),
                                                   LlmConfig::cpu_fallback("tiny-random-hd32", two_cores), options);
        ASSERT_TRUE(loaded) << loaded.error().describe() << "\n" << join(logs.lines(), "\n");
        EXPECT_FALSE(INIT_IN_PROGRESS) << "the flag clears once the server is installed";
    }
};

TEST_F(LlamaEngineTest, ChatStreamingAndCompletionWork) {
    ASSERT_TRUE(engine.is_ready());
    EXPECT_GE(engine.context_window().value_or(0), 1024u);

    auto text = engine.simple_chat("Answer briefly.", "Say hello.", 8, 0.0f);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(logs.lines_starting("[llm] Chat: content=").size(), 1u);

    CountingSink sink;
    auto streamed = engine.simple_chat_streaming("", "Count to five.", 16, 0.0f, &sink);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_GT(sink.events, 0);
    EXPECT_EQ(*streamed, std::string(trim_unicode(sink.joined)));

    auto completion = engine.generate("Once upon a time", 8, 0.0f);
    ASSERT_TRUE(completion && *completion) << (completion ? "no server" : completion.error().message());
}

}  // namespace
}  // namespace qv::llm

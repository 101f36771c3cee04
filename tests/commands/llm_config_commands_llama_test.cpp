// The model configuration commands through the real bridge against the real llama-server on
// the generated tiny GGUF, installed as "tiny-E2B" and found through QEL_LLAMA_SERVER_PATH:
// the speculative launch the built server allows, and a reload whose live window the context
// command then reports. This machine has no GPU device, so the reload takes the CPU-safe
// configuration (8192 tokens), which the server caps at the tiny model's trained 2048; the file
// keeps what the server runs, so the settings page reads back the truth.
#include "command_fixture.h"
#include "commands/llm_config_commands.h"
#include "core/fs.h"
#include "core/text.h"
#include "llm/llm_switches.h"
#include "support/scoped_switches.h"

namespace qv::commands {
namespace {

using nlohmann::json;
using test::ready_event;
using test::status_event;

const json kStored = {{"model_name", "tiny-E2B"}, {"threads", 2},     {"threads_batch", 2}, {"context_size", 4096},
                      {"batch_size", 512},        {"gpu_layers", 0}, {"preset", "balanced"}};

struct LlamaConfigCommandsTest : test::CommandTest {
    std::filesystem::path config_path = dir / "home" / ".quorvane-listener" / "llm-config.json";
    std::optional<test::ScopedSwitches<llm::LlmSwitches>> server_env;
    void SetUp() override {
        test::CommandTest::SetUp();
        if (HasFatalFailure()) return;
        server_env.emplace(&llm::LlmSwitches::llama_server_path, test::llama_server_path().string());
        install_model("tiny-E2B");
    }
    void store(const json& config) {
        ASSERT_TRUE(create_private_dir(config_path.parent_path()));
        ASSERT_TRUE(write_file_atomic(config_path, config.dump(2)));
    }
};

TEST_F(LlamaConfigCommandsTest, GetLlmConfigAnswersTheLaunchTheBuiltServerAllows) {
    struct Case {
        json speculative;
        json resolved;
    };
    for (const auto& c :
         {Case{{{"mode", "ngram"}}, {{"mode", "ngram:ngram-simple"}, {"warning", nullptr}}},
          Case{{{"mode", "draft_model"}},
               {{"mode", "off"}, {"warning", "requested draft-model speculation but no draft_model_path is configured"}}},
          Case{{{"mode", "off"}}, {{"mode", "off"}, {"warning", nullptr}}}}) {
        SCOPED_TRACE(c.speculative.dump());
        auto stored = kStored;
        stored["speculative"] = c.speculative;
        store(stored);
        EXPECT_EQ(call_json("get_llm_config")["speculative_resolved"], c.resolved);
    }
}

TEST_F(LlamaConfigCommandsTest, AdvancedConfigReloadsTheServerWhoseWindowIsThenLive) {
    store(kStored);
    auto form = kStored;
    form["context_size"] = 16384;
    auto r = call("set_llm_advanced_config", json{{"configJson", form}}.dump());
    ASSERT_EQ(r.body, "null") << join(logs.lines(), "\n");
    EXPECT_EQ(statuses(2), (std::vector<json>{status_event("loading", "Loading tiny-E2B..."), ready_event("tiny-E2B")}));
    EXPECT_TRUE(host().engine.is_ready());
    auto saved = json::parse(read_file(config_path).value_or("{}"));
    EXPECT_EQ(saved["preset"], "custom");
    EXPECT_EQ(saved["context_size"], 8192) << "the file keeps what runs: the CPU settings, not the 16K sent";
    EXPECT_EQ(saved["gpu_layers"], 0);

    EXPECT_EQ(call("get_llm_context_window").body,
              R"({"nCtx":2048,"source":"live-props","modelName":"tiny-E2B.gguf","preset":null})");
}

}  // namespace
}  // namespace qv::commands

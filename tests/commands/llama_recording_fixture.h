// The recording commands with the real llama-server on the generated tiny GGUF installed as
// "tiny-E2B"; a test starts it with "initialize_llm".
#pragma once

#include <optional>

#include "llm/llm_switches.h"
#include "llm/tiny_llama.h"
#include "recording_fixture.h"
#include "support/scoped_switches.h"

namespace qv::test {

struct LlamaRecordingTest : RecordingCommandTest {
    std::optional<ScopedSwitches<llm::LlmSwitches>> server_env;
    void SetUp() override {
        RecordingCommandTest::SetUp();
        if (HasFatalFailure()) return;
        server_env.emplace(&llm::LlmSwitches::llama_server_path, llama_server_path().string());
        install_model("tiny-E2B");
        // The start then skips the throughput measurement, which these tests do not check.
        ASSERT_TRUE(seed_llama_baseline("tiny-E2B"));
    }
};

}  // namespace qv::test

// The recording commands with the real llama-server on the generated tiny GGUF installed as
// "tiny-E2B"; a test starts it with "initialize_llm".
#pragma once

#include <optional>

#include "llm/llm_priority.h"
#include "llm/llm_switches.h"
#include "llm/tiny_llama.h"
#include "recording_fixture.h"
#include "support/scoped_switches.h"

namespace qv::test {

struct LlamaRecordingTest : RecordingCommandTest {
    std::optional<ScopedSwitches<llm::LlmSwitches>> server_env;
    // The GGUF installed as "tiny-E2B".
    std::filesystem::path model = tiny_gguf_model_hd32();
    // A meeting is being recorded, as when the page runs the meeting's passes: the server a start
    // makes runs at the recording niceness, not the lowest.
    bool in_a_meeting = false;
    void SetUp() override {
        RecordingCommandTest::SetUp();
        if (HasFatalFailure()) return;
        server_env.emplace(&llm::LlmSwitches::llama_server_path, llama_server_path().string());
        install_model("tiny-E2B", model);
        // The start then skips the throughput measurement, which these tests do not check.
        ASSERT_TRUE(seed_llama_baseline("tiny-E2B"));
        if (in_a_meeting) {
            state->is_recording.set(true);
            llm::llm_priority::RECORDING_ACTIVE.store(true);
        }
    }
    void TearDown() override {
        llm::llm_priority::RECORDING_ACTIVE.store(false);
        RecordingCommandTest::TearDown();
    }
};

}  // namespace qv::test

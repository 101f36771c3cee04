// The grounding tests' engine on the scripted model-server double; the forced tool call reply
// they script is fake_llm_server.h's tool_call_reply.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "llm/scripted_engine.h"
#include "support/fake_llm_server.h"
#include "support/log_capture.h"

namespace qv::test {

struct FakeEngineTest : ::testing::Test, ScriptedEngine {
    LogCapture logs{true};
};

}  // namespace qv::test

// The grounding tests' engine on the scripted model-server double, and the forced tool call
// reply they script.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "llm/scripted_engine.h"
#include "support/log_capture.h"

namespace qv::test {

inline std::string tool_call_reply(const std::string& name, const std::string& arguments) {
    nlohmann::json message = {
        {"role", "assistant"},
        {"content", nullptr},
        {"tool_calls",
         {{{"id", "c1"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}}}}};
    return nlohmann::json{{"choices", {{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}}}}}.dump();
}

struct FakeEngineTest : ::testing::Test, ScriptedEngine {
    LogCapture logs{true};
};

}  // namespace qv::test

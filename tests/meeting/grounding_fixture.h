// The grounding tests' engine on the scripted model-server double, and the reply shapes they
// script: a forced tool call, and the /props answer the first readiness check reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/lane_fixture.h"
#include "llm/server_process.h"
#include "llm/shared_engine.h"
#include "support/fake_llm_server.h"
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

inline FakeReply props_reply(std::uint64_t n_ctx) { return {.body = nlohmann::json{{"n_ctx", n_ctx}}.dump()}; }

struct FakeEngineTest : ::testing::Test {
    FakeLlmServer srv;
    llm::SharedLlmEngine engine;
    LogCapture logs{true};

    void SetUp() override {
        reset_lanes();
        srv.answer_probes();
        engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    }
    void TearDown() override { reset_lanes(); }
    // The body of the last chat request (the /props read is a GET without one).
    nlohmann::json last_chat() const {
        auto requests = srv.requests();
        for (auto it = requests.rbegin(); it != requests.rend(); ++it)
            if (it->method == "POST") return it->json();
        return nullptr;
    }
    std::size_t chat_count() const {
        std::size_t n = 0;
        for (const auto& r : srv.requests()) n += r.method == "POST";
        return n;
    }
};

}  // namespace qv::test

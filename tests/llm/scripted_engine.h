// A shared engine attached to the scripted model-server double, for code that takes a
// SharedLlmEngine: script the replies on `srv`, hand `engine` to the code, then read what it
// sent. Lanes are reset on both ends so a blocked lane left by another test refuses nothing.
#pragma once

#include <cstdint>
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/lane_fixture.h"
#include "llm/server_process.h"
#include "llm/shared_engine.h"
#include "support/fake_llm_server.h"

namespace qv::test {

// The /props answer that the engine's first readiness check reads.
inline FakeReply props_reply(std::uint64_t n_ctx) { return {.body = nlohmann::json{{"n_ctx", n_ctx}}.dump()}; }

struct ScriptedEngine {
    FakeLlmServer srv;
    llm::SharedLlmEngine engine;

    ScriptedEngine() {
        reset_lanes();
        srv.answer_probes();
        engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    }
    ~ScriptedEngine() { reset_lanes(); }

    // Answers the first readiness check now, so the script that follows holds only chats.
    void settle_readiness() {
        srv.push(props_reply(8192));
        (void)engine.is_ready();
    }
    // The bodies of the chat requests (the /props read is a GET without one), in order.
    std::vector<nlohmann::json> chats() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : srv.requests())
            if (r.method == "POST") out.push_back(r.json());
        return out;
    }
    nlohmann::json last_chat() const {
        auto all = chats();
        return all.empty() ? nlohmann::json() : all.back();
    }
    std::size_t chat_count() const { return chats().size(); }
};

}  // namespace qv::test

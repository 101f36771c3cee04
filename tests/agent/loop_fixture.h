// The agent loop against the scripted model-server double on a real listener.db: script the
// replies, run the loop, then read the conversations it sent as tables of messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent_loop.h"
#include "agent_fixture.h"

namespace qv::agent::test {

struct LoopArgs {
    AgentMode mode = AgentMode::General;
    std::string message = "What do we know about Acme?";
    std::optional<std::string> prep_id;
    std::optional<std::string> open_note;
    std::optional<std::string> history;
    std::uint32_t max_iterations = kChatIterations;
    std::optional<Deadline> deadline;
};

struct LoopTest : AgentTest {
    Result<std::string> loop(const LoopArgs& a = {}) {
        return agent_loop_v2_with_context(model.engine, db, a.prep_id, a.mode, ctx, a.open_note, a.message,
                                          a.history, a.max_iterations, a.deadline);
    }
    // Each reply body in order.
    void script(const std::vector<std::string>& bodies) {
        for (const auto& b : bodies) model.srv.push({.body = b});
    }
    // Every chat request the loop (and the tools it ran) sent, in order.
    std::vector<nlohmann::json> requests() const { return model.chats(); }
    nlohmann::json messages(std::size_t request) const { return requests().at(request).at("messages"); }
    std::string system_of(std::size_t request) const {
        return messages(request).at(0).at("content").get<std::string>();
    }
    // (role, content or "", tool_call_id or "") of each message: a conversation as a table.
    static std::vector<std::vector<std::string>> table(const nlohmann::json& msgs) {
        std::vector<std::vector<std::string>> out;
        for (const auto& m : msgs)
            out.push_back({m.at("role").get<std::string>(), m.value("content", std::string()),
                           m.value("tool_call_id", std::string())});
        return out;
    }
    static std::vector<std::string> tool_names_of(const nlohmann::json& request) {
        std::vector<std::string> out;
        for (const auto& t : request.value("tools", nlohmann::json::array()))
            out.push_back(t.at("function").at("name").get<std::string>());
        return out;
    }
};

inline std::string think_reply(const std::string& thought = "plan") {
    return qv::test::tool_call_reply("think", nlohmann::json{{"thought", thought}}.dump());
}

}  // namespace qv::agent::test

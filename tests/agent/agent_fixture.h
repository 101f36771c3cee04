// A real listener.db with meetings made by plain SQL, the model-server double as the loaded
// model, and the helpers the tool tests share: running a tool, queueing review tasks, reading a
// column back.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/review_actions.h"
#include "agent/tool_catalogue.h"
#include "agent/tool_exec.h"
#include "db/agent_tasks.h"
#include "llm/scripted_engine.h"
#include "meeting_fixture.h"
#include "support/log_capture.h"
#include "support/outside_marks.h"

namespace qv::agent::test {

using qv::test::shown_marks;

// Every catalogue tool: the tool tests run each one as if the turn had offered them all.
inline std::span<const std::string_view> every_tool() {
    static const std::vector<std::string> owned = [] {
        std::vector<std::string> names;
        for (const auto& def : all_tool_definitions()) names.push_back(def["function"]["name"].get<std::string>());
        return names;
    }();
    static const std::vector<std::string_view> views(owned.begin(), owned.end());
    return views;
}

struct AgentTest : ::testing::Test, qv::test::MeetingDb {
    qv::test::ScriptedEngine model;
    qv::test::LogCapture logs{true};
    ToolContext ctx;

    AgentTest() { model.settle_readiness(); }

    ToolResult run(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        return execute_tool(db, model.engine, ctx, every_tool(), name, args);
    }
    // The text of a call that must succeed.
    std::string ok(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto r = run(name, args);
        EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message();
        return r.value_or("");
    }
    std::string failure(std::string_view name, const nlohmann::json& args = nlohmann::json::object()) {
        auto r = run(name, args);
        EXPECT_FALSE(r.has_value()) << name << " answered " << r.value_or("");
        return r ? "" : r.error().message();
    }
    // Runs a tool that must only file its change for the user: checks its answer says so and
    // returns the waiting task's id.
    std::string proposed(std::string_view name, const nlohmann::json& args) {
        std::string answer = ok(name, args);
        EXPECT_TRUE(answer.starts_with("Waiting for the user: ")) << name << " answered " << answer;
        auto id = text("SELECT id FROM agent_tasks WHERE status = 'needs_approval' ORDER BY rowid DESC LIMIT 1");
        EXPECT_NE(answer.find("task " + id + ": "), std::string::npos) << answer;
        return id;
    }
    // The user's approval of a task: the action's text, or its error's.
    std::string approved(std::string_view task_id) {
        auto r = execute_review_action(db, task_id, true, std::nullopt);
        return r ? *r : "error: " + r.error().message();
    }
    // A "user_review" task (status "needs_approval").
    std::string review(std::string_view description, std::optional<nlohmann::json> action = std::nullopt) {
        auto id = db::add_agent_task(db, {.task_type = "user_review",
                                          .description = std::string(description),
                                          .user_action = action ? std::optional(action->dump()) : std::nullopt});
        EXPECT_TRUE(id.has_value());
        return id.value_or("");
    }
    std::string task_col(std::string_view column, std::string_view id) {
        return text(fmt::format("SELECT {} FROM agent_tasks WHERE id = '{}'", column, id));
    }
    void titled_session(std::string_view id, std::string_view title, int minute = 0) {
        exec("INSERT INTO sessions (id, title, started_at, local_scope) VALUES (?1, ?2, ?3, 'local_legacy')",
             {id, title, fmt::format("2026-03-01 10:{:02}:00", minute)});
    }
};

}  // namespace qv::agent::test

// Authoring a target contract through the model-server double: the forced request, a usable
// reply, and the replies that leave the caller on its seeded or stored contract.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "grounding_fixture.h"
#include "meeting/grounding/target_contract.h"

namespace qv::meeting::grounding {
namespace {

using nlohmann::json;

struct AuthoringTest : test::FakeEngineTest {};

TEST_F(AuthoringTest, ForcesTheToolWithTheSchemaAndTheTypesGuidance) {
    srv.push({.body = test::tool_call_reply(
                  "author_target_contract",
                  R"({"intent":"Notes a latecomer can act on","success_criteria":["names every owner"],"min_words":150})")});
    auto contract = author_target_contract(engine, "Prep: Acme renewal", ArtifactType::Brief);
    ASSERT_TRUE(contract) << contract.error().message();
    EXPECT_EQ(contract->intent, "Notes a latecomer can act on");
    EXPECT_EQ(contract->success_criteria, std::vector<std::string>{"names every owner"});
    EXPECT_EQ(contract->minimum_words, 150u);

    auto body = last_chat();
    EXPECT_EQ(body["tool_choice"], "required");
    EXPECT_EQ(body["tools"][0]["function"]["name"], "author_target_contract");
    EXPECT_EQ(body["tools"][0]["function"]["parameters"], contract_schema_fragment());
    EXPECT_EQ(body["max_tokens"], 700);
    EXPECT_NEAR(body["temperature"].get<double>(), 0.1, 1e-6);
    ASSERT_EQ(body["messages"].size(), 2u);
    EXPECT_TRUE(body["messages"][0]["content"].get<std::string>().starts_with(
        "You author the target contract for a piece of work by calling the `author_target_contract` tool."));
    auto guidance = contract_authoring_guidance(ArtifactType::Brief);
    EXPECT_EQ(body["messages"][1]["content"], "Prep: Acme renewal\n\n" + guidance);
    EXPECT_NE(guidance.find("Springboard criteria for a brief (riff from these"), std::string::npos);
    EXPECT_NE(guidance.find("\n- synthesizes high-level meaning\n- explains why it matters\n- provides concrete "
                            "evidence, risks, open loops, and next steps\nA strong output of this shape looks like: "
                            "The meeting is mainly about removing launch risk"),
              std::string::npos);
    EXPECT_TRUE(guidance.ends_with("The check that separates strong from weak: Would the user be better prepared "
                                   "after reading it?"));
}

TEST_F(AuthoringTest, AnUnusableReplyIsOneErrorAndOneLogLine) {
    struct Case {
        const char* name;
        test::FakeReply reply;
    };
    const Case cases[] = {
        {"prose", {.body = test::chat_reply("Sure, here is the contract you asked for.")}},
        {"no_intent_no_criteria",
         {.body = test::tool_call_reply("author_target_contract", R"({"intent":"  ","domain":"sales"})")}},
        {"not_json", {.body = test::tool_call_reply("author_target_contract", "{intent:")}},
        {"server_error", {.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        srv.push(c.reply);
        auto contract = author_target_contract(engine, "request", ArtifactType::Note);
        ASSERT_FALSE(contract);
        EXPECT_EQ(contract.error().message(), "author_target_contract: model did not yield a usable contract");
        EXPECT_EQ(logs.lines_starting("[grounding]"), std::vector<std::string>{"[grounding] author pending (will retry)"});
    }
}

}  // namespace
}  // namespace qv::meeting::grounding

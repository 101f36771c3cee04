// The judge request of the grounding measure: the user message's blocks, the draft cut, the
// forced function and the reply budget taken from the server's context window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "grounding_fixture.h"
#include "meeting/grounding/judge_call.h"

namespace qv::meeting::grounding {
namespace {

using nlohmann::json;

TargetContract three_criteria() {
    TargetContract c;
    c.intent = "Vendor shortlist";
    c.success_criteria = {"names five vendors", "gives a price for each", "marks the cheapest"};
    c.relevance_anchors = {"Acme", "Q3 budget"};
    return c;
}

MeasureInput input_with(std::string draft) {
    MeasureInput in;
    in.request = "  List five vendors with prices \n";
    in.facts = "[f1] acme: price 10";
    in.plan = "1. gather prices";
    in.draft = std::move(draft);
    return in;
}

TEST(JudgeMessage, ShowsEveryBlockInOrder) {
    auto draft = "| v | p |\n|---|---|\n| Acme | 10 |\n\n| x |\n|:-:|\n| y |";
    auto msg = measure_user_message(three_criteria(), input_with(draft));
    EXPECT_EQ(msg, "User's request: List five vendors with prices\n\nTarget contract:\n" +
                       three_criteria().as_json().dump() +
                       "\n\nSuccess criteria to judge individually:\n[0] names five vendors\n[1] gives a price for each\n"
                       "[2] marks the cheapest\n\nRelevance anchors that must be addressed:\nAcme \u00b7 Q3 budget\n\n"
                       "Facts/evidence:\n[f1] acme: price 10\n\nPlan:\n1. gather prices\n\nStructural scan "
                       "(deterministic): the draft contains 2 pipe-delimited markdown table block(s) (header row + "
                       "`---` separator row + data rows).\n\nProposed draft:\n" +
                       std::string(draft) +
                       "\n\nReturn the verdict. List ONLY failed dimensions in `failures`; judge EVERY success "
                       "criterion in `criteria` with quoted evidence and its `criterion_index` from the numbered list "
                       "above.");
}

TEST(JudgeMessage, StandInsForMissingPieces) {
    auto in = input_with("draft");
    in.facts = "   ";
    in.plan.clear();
    auto msg = measure_user_message(TargetContract::seeded_from_prompt("notes"), in);
    EXPECT_NE(msg.find("\nSuccess criteria to judge individually:\n(no task-specific criteria authored — judge the "
                       "universal dimensions only)\n\nRelevance anchors that must be addressed:\n(none)\n\n"
                       "Facts/evidence:\n(no facts gathered)\n\nPlan:\n(no plan)\n\n"),
              std::string::npos)
        << msg;
}

TEST(JudgeMessage, CutsTheDraftAfter5000CharactersNotBytes) {
    auto shown = [](const std::string& draft) {
        auto msg = measure_user_message(three_criteria(), input_with(draft));
        auto begin = msg.find("Proposed draft:\n") + std::string_view("Proposed draft:\n").size();
        return msg.substr(begin, msg.find("\n\nReturn the verdict.") - begin);
    };
    std::string exact;
    for (int i = 0; i < 2500; ++i) exact += "\xC3\xA9x";   // 5,000 characters
    EXPECT_EQ(shown(exact), exact);
    auto longer = exact + "\xE2\x82\xAC";
    EXPECT_EQ(shown(longer), exact + "…[truncated for verification]");

    // A table past the cut still counts.
    auto table_after_cut = exact + "\n| a |\n|---|\n| 1 |";
    auto msg = measure_user_message(three_criteria(), input_with(table_after_cut));
    EXPECT_NE(msg.find("the draft contains 1 pipe-delimited"), std::string::npos);
}

TEST(JudgeSchema, ForcesTheVerdictShape) {
    auto schema = measure_judge_schema();
    EXPECT_EQ(schema["required"], json::parse(R"(["pass","verdict"])"));
    EXPECT_EQ(schema["properties"]["verdict"]["enum"], json::parse(R"(["ready","needs_work","blocked"])"));
    EXPECT_EQ(schema["properties"]["failures"]["items"]["properties"]["dimension"]["enum"].size(), 12u);
    EXPECT_EQ(schema["properties"]["criteria"]["items"]["required"], json::parse(R"(["criterion","pass"])"));
    EXPECT_EQ(schema["properties"]["actual_count"]["type"], json::parse(R"(["integer","null"])"));
    EXPECT_TRUE(measure_system_prompt().starts_with("You are a strict output verifier."));
}

struct JudgeCallTest : test::FakeEngineTest {};

TEST_F(JudgeCallTest, AsksForAShareOfTheContextWindow) {
    struct Case {
        std::optional<std::uint64_t> n_ctx;   // none: the handle never checked readiness
        std::uint32_t max_tokens;
    };
    const Case cases[] = {{8192, 1064}, {1024, 133}, {65536, 4000}, {512, 4000}, {std::nullopt, 4000}};
    const auto args = R"({"pass":false,"verdict":"needs_work","summary":"thin"})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n_ctx.value_or(0));
        auto handle = llm::SharedLlmEngine::from_arc(engine.slot());
        if (c.n_ctx) {
            srv.push(test::props_reply(*c.n_ctx));
            ASSERT_TRUE(handle.is_ready());
        }
        srv.push({.body = test::tool_call_reply("measure_against_target", args)});
        auto raw = run_measure_llm(handle, three_criteria(), input_with("draft"));
        ASSERT_TRUE(raw) << raw.error().message();
        EXPECT_EQ(raw->summary, "thin");
        auto body = last_chat();
        EXPECT_EQ(body["max_tokens"], c.max_tokens);
        EXPECT_EQ(body["temperature"], 0.0);
        EXPECT_EQ(body["tool_choice"], "required");
        EXPECT_EQ(body["tools"][0]["function"]["name"], "measure_against_target");
        EXPECT_EQ(body["tools"][0]["function"]["parameters"], measure_judge_schema());
    }
    EXPECT_EQ(measure_max_tokens(100), 96u);
}

}  // namespace
}  // namespace qv::meeting::grounding

// The follow-up merge against the scripted model double: the model's classification, every
// fallback to the appended request, and the request it sends.
#include "notes/qel_followup_merge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "llm/scripted_engine.h"
#include "notes/qel_work.h"
#include "support/log_capture.h"

namespace qv::notes::qel_followup_merge {
namespace qel_followup_merge_test {

using nlohmann::json;

// The scripted server answers only with what a test has queued, so a test that expects no model
// call queues nothing.
struct FollowupMerge : ::testing::Test {
    test::ScriptedEngine model;
    test::LogCapture logs{true};
    qel_work::NoteQelWork work;
    void SetUp() override {
        model.settle_readiness();   // n_ctx 8192
        // The padding shows where trimming happens: the request and the fallback use the trimmed
        // prompt, while a blank message returns it unchanged.
        work.prompt = "  Summarise the Q2 launch plan  ";
    }
    // The reply is queued before the call, which needs it while it runs. It is dumped to a string
    // because a tool call carries its arguments as JSON text.
    MergeDecision merge(std::string_view message, const json& reply,
                        const std::optional<std::string>& excerpt = std::nullopt) {
        model.srv.push({.body = test::tool_call_reply("classify_followup", reply.dump())});
        return merge_followup_into_request(model.engine, work, message, excerpt);
    }
    // Reads the latest request, so call it after the merge. The user text is the second message.
    std::string sent_user_text() const { return model.last_chat()["messages"][1]["content"].get<std::string>(); }
};

TEST_F(FollowupMerge, AWhitespaceMessageReRunsTheStandingPromptWithoutAsking) {
    // A blank message is settled before the model is asked; the draft excerpt makes no difference.
    auto d = merge_followup_into_request(model.engine, work, " \n\t ", "draft");
    EXPECT_EQ(d, (MergeDecision{"enhance", work.prompt, "", "Empty follow-up; re-running with existing prompt."}));
    EXPECT_EQ(model.chat_count(), 0u);
}

TEST_F(FollowupMerge, TheModelsClassificationIsTrimmedAndKept) {
    auto fix = merge("row 3 has the wrong date",
                     {{"kind", "fix_output"}, {"fix_instructions", " Change row 3 to June 17. "}, {"rationale", " About the draft. "}});
    EXPECT_EQ(fix, (MergeDecision{"fix_output", "", "Change row 3 to June 17.", "About the draft."}));
    // The logged length is that of the trimmed instructions: 24 characters, not the 26 that were
    // sent.
    EXPECT_TRUE(logs.contains("[followup_merge] kind=fix_output merged_len=0 fix_len=24 rationale=About the draft."));

    const auto req = model.last_chat();
    EXPECT_EQ(req["messages"][1]["content"],
              "Current request (work.prompt):\nSummarise the Q2 launch plan\n\nNew follow-up from user:\nrow 3 has the "
              "wrong date\n\nReturn a JSON object with the schema below. The next model receives only your output, so "
              "be self-contained.");
    EXPECT_NEAR(req["temperature"].get<double>(), 0.2, 1e-6);
    EXPECT_EQ(req["max_tokens"], 491) << "6 % of 8,192";
}

struct KindCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    json reply;
    MergeDecision want;
};

// FollowupMerge already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class FollowupKinds : public FollowupMerge, public ::testing::WithParamInterface<KindCase> {};

TEST_P(FollowupKinds, AreNormalisedOrFallBack) { EXPECT_EQ(merge("also focus on Q3", GetParam().reply), GetParam().want); }

// Shared by the unusable replies and the missing model: both must end in the same appended
// request.
const MergeDecision kFallback{"enhance", "Summarise the Q2 launch plan\n\nAlso: also focus on Q3", "",
                              "Fallback merge — appended follow-up to original prompt."};

// The kind is matched exactly, so "Fix_Output" counts as enhance. Each kind needs its own field: a
// fix_output with blank instructions falls back even though it brings a merged prompt, and a
// number in place of text counts as missing.
INSTANTIATE_TEST_SUITE_P(
    Merge, FollowupKinds,
    ::testing::Values(
        KindCase{"other_case_is_enhance",
                 {{"kind", "Fix_Output"}, {"merged_prompt", "Summarise Q2 and Q3"}, {"fix_instructions", "x"}},
                 {"enhance", "Summarise Q2 and Q3", "x", "Classified as enhance."}},
        KindCase{"blank_merged_prompt", {{"kind", "enhance"}, {"merged_prompt", "  "}}, kFallback},
        KindCase{"blank_fix_instructions", {{"kind", "fix_output"}, {"merged_prompt", "x"}, {"fix_instructions", ""}},
                 kFallback},
        KindCase{"no_kind_no_prompt", json::object(), kFallback},
        KindCase{"not_text", {{"kind", "enhance"}, {"merged_prompt", 7}}, kFallback}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FollowupMerge, TheFallbackIsTheMessageAloneForAnEmptyPrompt) {
    EXPECT_EQ(fallback_enhance("   ", " row 3 "),
              (MergeDecision{"enhance", "row 3", "", "Fallback merge — appended follow-up to original prompt."}));
    work.prompt = "";
    // A server error must not reach the caller: it is logged once and the fallback is returned.
    // With no standing prompt, that is the message without the "Also:" lead-in.
    model.srv.push({.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"});
    EXPECT_EQ(merge_followup_into_request(model.engine, work, "row 3", std::nullopt).merged_prompt, "row 3");
    EXPECT_EQ(logs.lines_starting("[followup_merge] structured_chat failed: ").size(), 1u);
}

TEST_F(FollowupMerge, WithoutAModelTheFollowUpIsAppended) {
    llm::SharedLlmEngine unloaded;
    EXPECT_EQ(merge_followup_into_request(unloaded, work, "also focus on Q3", std::nullopt), kFallback);
    EXPECT_TRUE(logs.contains("[followup_merge] LLM not ready; falling back to append-style merge"));
}

TEST_F(FollowupMerge, TheDraftExcerptIsShownCutOrNotAtAll) {
    const json reply = {{"kind", "enhance"}, {"merged_prompt", "m"}};
    merge("x", reply, std::string(" \n "));
    EXPECT_EQ(sent_user_text().find("Excerpt of the current draft"), std::string::npos);

    // The excerpt is cut at 1,200 characters: all 1,100 a's and the first 100 of the 200 b's
    // remain, with no mark at the cut.
    std::string long_draft(1100, 'a');
    long_draft += std::string(200, 'b');
    merge("x", reply, long_draft);
    EXPECT_NE(sent_user_text().find("\n\nExcerpt of the current draft (for context only):\n" + std::string(1100, 'a') +
                                    std::string(100, 'b') + "\n\nReturn a JSON object"),
              std::string::npos);
}

// 6 % of 1,024 is 61, which is raised to 96; of 8,192 it is 491.52, rounded down; of 131,072 it is
// 7,864, capped at 1,500. An unknown window gets the cap.
TEST(FollowupTokens, SixPercentOfTheWindowWithinBounds) {
    EXPECT_EQ(followup_max_tokens(1024), 96u);
    EXPECT_EQ(followup_max_tokens(8192), 491u);
    EXPECT_EQ(followup_max_tokens(std::nullopt), 1500u);
    EXPECT_EQ(followup_max_tokens(131072), 1500u);
}

}  // namespace qel_followup_merge_test
}  // namespace qv::notes::qel_followup_merge

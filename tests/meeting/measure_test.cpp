// The grounding measure against the model-server double: the deterministic gates that stop a
// draft before the judge, the paths without a judge, and how the judge's verdict is combined.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "grounding_fixture.h"
#include "meeting/grounding/measure.h"

namespace qv::meeting::grounding {
namespace measure_test {

using nlohmann::json;

std::string words(int n) {
    std::string s = "Launch";
    for (int i = 1; i < n; ++i) s += " moved";
    return s;
}

TargetContract contract_with(std::vector<std::string> criteria) {
    TargetContract c;
    c.intent = "Notes a latecomer can act on";
    c.success_criteria = std::move(criteria);
    return c;
}

MeasureInput clean_input(std::string draft = words(25)) {
    MeasureInput in;
    in.request = "Meeting notes";
    in.draft = std::move(draft);
    in.evidence = {json{{"quote", "legal needs one more pass"}}};
    return in;
}

const std::vector<std::string> kTwo = {"names the owner", "gives the new date"};

struct MeasureTest : test::FakeEngineTest {
    TargetFit judged(const TargetContract& contract, const MeasureInput& in, const json& reply) {
        if (!engine.context_window()) srv.push(test::props_reply(8192));
        srv.push({.body = test::tool_call_reply("measure_against_target", reply.dump())});
        return measure_against_target(engine, contract, in);
    }
};

TEST_F(MeasureTest, ABlankDraftIsBlockedWithoutAskingTheModel) {
    auto fit = measure_against_target(engine, contract_with(kTwo), clean_input(" \n\t"));
    EXPECT_EQ(fit.verdict, "blocked");
    EXPECT_EQ(fit.verification_status, "verified");
    EXPECT_EQ(fit.fit, 20u);
    EXPECT_EQ(fit.summary, "blocked quality score 20/100: artifact is empty");
    EXPECT_EQ(fit.criteria, (std::vector<CriterionFit>{
                                {"names the owner", false, "not judged — draft failed the deterministic floor"},
                                {"gives the new date", false, "not judged — draft failed the deterministic floor"}}));
    EXPECT_EQ(fit.failures, (std::vector<DimensionFinding>{{"deterministic_floor", "artifact is empty"}}));
    EXPECT_EQ(fit.concerns, std::vector<std::string>{"actual artifact content"});
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(MeasureTest, AWordFloorMissIsNeverReady) {
    auto contract = contract_with(kTwo);
    contract.minimum_words = 300;
    auto fit = judged(contract, clean_input(words(120)),
                      {{"pass", true}, {"verdict", "ready"}, {"score", 100},
                       {"criteria", {{{"criterion_index", 0}, {"pass", true}}, {{"criterion_index", 1}, {"pass", true}}}}});
    EXPECT_EQ(fit.verdict, "needs_work");
    EXPECT_EQ(fit.failures,
              (std::vector<DimensionFinding>{
                  {"deterministic_floor", "draft has 120 words; the contract floor for this output level is 300"}}));
    EXPECT_EQ(fit.fit, 100u);
}

TEST_F(MeasureTest, WithoutALoadedModelOnlyTheFloorDecides) {
    llm::SharedLlmEngine unloaded;
    auto no_criteria = measure_against_target(unloaded, contract_with({}), clean_input());
    EXPECT_EQ(no_criteria.verdict, "ready");
    EXPECT_EQ(no_criteria.verification_status, "unverified");
    EXPECT_TRUE(no_criteria.concerns.empty());
    EXPECT_EQ(no_criteria.summary, "ready quality score 100/100");

    auto with_criteria = measure_against_target(unloaded, contract_with(kTwo), clean_input());
    EXPECT_EQ(with_criteria.verdict, "needs_work");
    EXPECT_EQ(with_criteria.verification_status, "unverified");
    EXPECT_TRUE(with_criteria.criteria.empty());
    EXPECT_EQ(with_criteria.concerns, std::vector<std::string>{"Per-criterion judgments unavailable for this pass; "
                                                               "the deterministic floor is the only check that ran."});
    // A benchmark failure keeps even a criterion-free contract from ready.
    auto thin = measure_against_target(unloaded, contract_with({}), clean_input(words(5)));
    EXPECT_EQ(thin.verdict, "needs_work");
    EXPECT_EQ(srv.request_count(), 0u);
}

TEST_F(MeasureTest, AFailedJudgeHoldsTheDraftUnverified) {
    const test::FakeReply failures[] = {{.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"},
                                        {.body = test::chat_reply("I think the draft looks fine.")},
                                        {.body = test::tool_call_reply("measure_against_target", R"({"pass":"yes"})")}};
    for (const auto& reply : failures) {
        SCOPED_TRACE(reply.body);
        if (!engine.context_window()) srv.push(test::props_reply(8192));
        srv.push(reply);
        auto fit = measure_against_target(engine, contract_with(kTwo), clean_input());
        EXPECT_EQ(fit.verdict, "needs_work");
        EXPECT_EQ(fit.verification_status, "unverified");
        EXPECT_EQ(fit.fit, 100u);
        EXPECT_EQ(fit.summary, "The measure LLM call failed. Holding the output as 'unverified' — the user must "
                               "review before accepting.");
        EXPECT_EQ(fit.concerns,
                  (std::vector<std::string>{
                      "Per-criterion judgments unavailable for this pass; the deterministic floor is the only check "
                      "that ran.",
                      "Automatic verification unavailable — output not gated by the dimension + criteria check."}));
    }
}

TEST_F(MeasureTest, FitAndVerdictFromTheJudge) {
    auto both_pass = json::array({{{"criterion_index", 0}, {"pass", true}}, {{"criterion_index", 1}, {"pass", true}}});
    struct Case {
        const char* name;
        json reply;
        bool with_evidence;
        std::uint32_t fit;
        std::string verdict;
    };
    const Case cases[] = {
        {"ready", {{"pass", true}, {"verdict", "ready"}, {"score", 91}, {"criteria", both_pass}}, true, 91, "ready"},
        {"score_clamped", {{"pass", true}, {"verdict", "ready"}, {"score", 112.6}, {"criteria", both_pass}}, true, 100,
         "ready"},
        {"half_rounds_up", {{"pass", false}, {"verdict", "needs_work"}, {"score", 49.5}, {"criteria", both_pass}}, true,
         50, "needs_work"},
        {"no_score_failed", {{"pass", false}, {"verdict", "ready"}, {"criteria", both_pass}}, true, 45, "needs_work"},
        {"no_score_passed", {{"pass", true}, {"verdict", "ready"}, {"criteria", both_pass}}, true, 85, "ready"},
        {"capped_by_the_benchmark", {{"pass", true}, {"verdict", "ready"}, {"score", 112.6}, {"criteria", both_pass}},
         false, 70, "needs_work"},
        {"capitalised_ready", {{"pass", true}, {"verdict", "Ready"}, {"score", 95}, {"criteria", both_pass}}, true, 95,
         "needs_work"},
        {"judge_blocks", {{"pass", true}, {"verdict", "blocked"}, {"score", 95}, {"criteria", both_pass}}, true, 95,
         "blocked"},
        {"missed_anchor",
         {{"pass", true}, {"verdict", "ready"}, {"criteria", both_pass}, {"missed_anchors", {"Acme"}}}, true, 85,
         "needs_work"},
        {"failed_dimension",
         {{"pass", true},
          {"verdict", "ready"},
          {"criteria", both_pass},
          {"failures", {{{"dimension", "no_meta"}, {"why", "mentions the controller"}}}}},
         true, 85, "needs_work"},
        {"failed_criterion",
         {{"pass", true},
          {"verdict", "ready"},
          {"criteria", {{{"criterion_index", 0}, {"pass", true}}, {{"criterion_index", 1}, {"pass", false}}}}},
         true, 85, "needs_work"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = clean_input();
        if (!c.with_evidence) in.evidence.clear();
        auto fit = judged(contract_with(kTwo), in, c.reply);
        EXPECT_EQ(fit.fit, c.fit);
        EXPECT_EQ(fit.verdict, c.verdict);
        EXPECT_EQ(fit.verification_status, "verified");
    }
}

TEST_F(MeasureTest, CriteriaMapByIndexAndUnjudgedOnesFail) {
    auto fit = judged(contract_with(kTwo), clean_input(),
                      {{"pass", true},
                       {"verdict", "ready"},
                       {"criteria",
                        {{{"criterion", "owner named"}, {"criterion_index", 1}, {"pass", true}, {"evidence", "Dana"}},
                         {{"criterion", "an extra check"}, {"criterion_index", 2}, {"pass", true}}}}});
    EXPECT_EQ(fit.criteria, (std::vector<CriterionFit>{
                                {"gives the new date", true, "Dana"},
                                {"an extra check", true, ""},
                                {"names the owner", false, "the verifier returned no judgment for this criterion"}}));
    EXPECT_EQ(fit.verdict, "needs_work");

    // Only the first of three judged, by text: containment in either direction, case and spaces aside.
    auto three = contract_with({"Names The Owner", "gives the new date", "lists open risks"});
    auto partial = judged(three, clean_input(),
                          {{"pass", true},
                           {"verdict", "ready"},
                           {"criteria", {{{"criterion", "  names the owner clearly "}, {"pass", true}}}}});
    ASSERT_EQ(partial.criteria.size(), 3u);
    EXPECT_EQ(partial.criteria[1], (CriterionFit{"gives the new date", false,
                                                 "the verifier returned no judgment for this criterion"}));
    EXPECT_EQ(partial.criteria[2].criterion, "lists open risks");
    EXPECT_EQ(partial.verdict, "needs_work");
    EXPECT_TRUE(partial.concerns.empty());

    auto none = judged(three, clean_input(), {{"pass", true}, {"verdict", "ready"}, {"concerns", {"judge's own"}}});
    EXPECT_EQ(none.criteria.size(), 3u);
    EXPECT_EQ(none.concerns, (std::vector<std::string>{
                                 "judge's own", "The verifier did not return per-criterion judgments this pass."}));
}

TEST_F(MeasureTest, JudgeFieldsPassThroughAndDeterministicFindingsFollow) {
    auto in = clean_input();
    in.evidence.clear();
    auto fit = judged(contract_with({}), in,
                      {{"pass", false},
                       {"verdict", "needs_work"},
                       {"summary", "  "},
                       {"failures", {{{"dimension", "completeness"}, {"why", "3 of 5 vendors"}}}},
                       {"missed_anchors", {"Acme"}},
                       {"per_step", {{{"step_id", "1"}, {"completed", false}}}},
                       {"missing_facts", {"f2"}},
                       {"requested_count", 5},
                       {"actual_count", 3},
                       {"entity_type", "vendors"},
                       {"contract_drift", "  NuLL "}});
    EXPECT_EQ(fit.summary, "needs_more_work quality score 70/100: artifact lacks usable evidence references");
    EXPECT_EQ(fit.failures, (std::vector<DimensionFinding>{
                                {"completeness", "3 of 5 vendors"},
                                {"deterministic_floor", "artifact lacks usable evidence references"}}));
    EXPECT_EQ(fit.missed_anchors, std::vector<std::string>{"Acme"});
    EXPECT_EQ(fit.per_step, (std::vector<StepCheck>{{"1", false, {}, std::nullopt}}));
    EXPECT_EQ(fit.missing_facts, std::vector<std::string>{"f2"});
    EXPECT_EQ(fit.requested_count, 5u);
    EXPECT_EQ(fit.actual_count, 3u);
    EXPECT_EQ(fit.entity_type, "vendors");
    EXPECT_EQ(fit.contract_drift, std::nullopt);
    EXPECT_TRUE(fit.criteria.empty());

    for (const char* drift : {"   ", "null"})
        EXPECT_EQ(judged(contract_with({}), clean_input(), {{"verdict", "ready"}, {"contract_drift", drift}}).contract_drift,
                  std::nullopt);
    EXPECT_EQ(judged(contract_with({}), clean_input(), {{"verdict", "ready"}, {"contract_drift", " moved on "}})
                  .contract_drift,
              " moved on ");
}

TEST_F(MeasureTest, TheBenchmarkJudgesAgainstTheContract) {
    // The contract's criteria stand in for the type's defaults and its intent for why it matters,
    // so a clean draft passes the floor; the judge sees the contract's numbered criteria.
    auto fit = judged(contract_with(kTwo), clean_input(), {{"pass", true}, {"verdict", "ready"}});
    EXPECT_TRUE(std::none_of(fit.failures.begin(), fit.failures.end(),
                             [](const DimensionFinding& f) { return f.dimension == "deterministic_floor"; }));
    auto user = last_chat()["messages"][1]["content"].get<std::string>();
    EXPECT_NE(user.find("[0] names the owner\n[1] gives the new date"), std::string::npos);
}

}  // namespace measure_test
}  // namespace qv::meeting::grounding

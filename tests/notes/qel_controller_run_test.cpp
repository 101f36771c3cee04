// The page-editor controller's loop on a real listener.db against the scripted model double:
// seeding, decisions, verify, done and every way a run ends.
#include "notes/qel_controller_run.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "notes/document.h"
#include "notes/records.h"
#include "qel_run_fixture.h"

namespace qv::notes::qel_controller {
namespace qel_controller_run_test {

using nlohmann::json;
using test::chunk_read;
using test::decide;
using test::judge;
using test::server_error;

struct ControllerRun : test::QelRunTest {
    ControllerTools tools;
    Result<qel_loop::BuiltQelProposal> run(const std::string& document, const std::string& request = test::kLaunchRequest,
                                           std::optional<std::string> work_id = "w1") {
        return run_note_qel_controller(model.engine, store.db, "p1", work_id, document, request,
                                       {.tools = tools, .clock = &clock});
    }
    static bool has(const std::vector<std::string>& notes, const std::string& line) {
        return std::find(notes.begin(), notes.end(), line) != notes.end();
    }
};

std::string long_text(int i, std::size_t bytes) {
    auto s = fmt::format("Block {} ", i);
    while (s.size() < bytes) s += "more words about the launch ";
    return s;
}

TEST_F(ControllerRun, GathersPlansExecutesVerifiesAndFinishes) {
    script(test::main_path_replies());
    auto built = run(test::paragraphs_document(test::kLaunchPage));
    ASSERT_TRUE(built) << built.error().describe();

    EXPECT_EQ(tools_asked(), (std::vector<std::string>{"read_page_chunk", "page_editor_decide", "page_editor_decide",
                                                       "page_editor_decide", "measure_against_target",
                                                       "page_editor_decide"}));
    EXPECT_EQ(built->markdown, "Launch plan\n\n" + test::kReplacement + "\n\nBeta follows in May.");
    EXPECT_EQ(built->payload.size(), 22u);
    EXPECT_EQ(built->payload["operation"], "replace");
    EXPECT_EQ(built->payload["verify_verdict"], "ready");
    EXPECT_EQ(built->payload["verification_status"], "verified");
    // The seeding, each of the four iterations, and the end step.
    EXPECT_EQ(pad_writes(), 6);
    EXPECT_EQ(store.text("SELECT iter_count FROM note_qel_scratchpad WHERE work_id = 'w1'"), "5");

    auto facts = stored("w1", "facts_json");
    ASSERT_EQ(facts.size(), 4u);
    EXPECT_EQ(facts[0]["source"], "user_prompt");
    EXPECT_EQ(facts[0]["why"], "The user's original request — every step must serve this.");
    EXPECT_EQ(facts[2]["source"], "block:b2");
    EXPECT_EQ(facts[2]["relevance"], 0.9);
    EXPECT_EQ(facts[3]["why"], "Read via chunked seed.") << "a blank note";
    const auto notes = notes_of("w1");
    EXPECT_TRUE(has(notes, "seed-start: Reading 3 blocks across 1 chunk before planning"));
    EXPECT_TRUE(has(notes, "seed-chunk: chunk 1/1 (3 blocks): The launch plan. — added 3 facts"));
    EXPECT_TRUE(has(notes, "decision: ExecuteStep: Write the new date."));
    EXPECT_TRUE(has(notes, "verify: PASS — Grounded and specific. | no failed dimensions | missing_facts: none"));
    EXPECT_EQ(notes.back(), "done: Alpha date updated.");
    const auto document = test::paragraphs_document(test::kLaunchPage);
    EXPECT_TRUE(logs.contains(fmt::format("[qel-controller] start work=w1 page_id=p1 doc_json_chars={} "
                                          "page_text_chars={} blocks=3",
                                          document.size(), document::document_plain_text(document).size())));

    const auto first_decision = model.chats()[1];
    EXPECT_NEAR(first_decision["temperature"].get<double>(), 0.1, 1e-6);
    EXPECT_EQ(first_decision["max_tokens"], 2048) << "25 % of 8,192";
    EXPECT_EQ(first_decision["messages"][0]["content"], controller_system_prompt());
    EXPECT_EQ(model.chats()[0]["max_tokens"], 1064) << "13 % of 8,192";
    EXPECT_EQ(model.chats()[0]["temperature"], 0.0);
}

TEST_F(ControllerRun, AResumedRunWithFactsSeedsNothingAndItsOwnIterationsAreCapped) {
    Scratchpad pad;
    pad.facts = {{"f1", "user_prompt", "Earlier request", 1.0, "why"}};
    pad.iter_count = 60;   // a stored total at any cap does not stop the next run
    persist_scratchpad_logged(store.db, "w1", pad);
    auto built = run(test::paragraphs_document(test::kLaunchPage));   // every decision fails
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().message().starts_with("controller bail: decide failed twice (")) << built.error().message();
    EXPECT_EQ(tools_asked(), (std::vector<std::string>{"page_editor_decide", "page_editor_decide"}));
    EXPECT_EQ(stored("w1", "facts_json").size(), 1u);
    EXPECT_EQ(store.text("SELECT iter_count FROM note_qel_scratchpad WHERE work_id = 'w1'"), "62");
}

TEST(ControllerBudgetsTest, ScaleWithTheContextWindow) {
    const auto big = controller_budgets(32768);
    EXPECT_EQ(big.read_tokens, 4000u);
    EXPECT_EQ(big.chunk_span, 12000u);
    EXPECT_EQ(big.decision_tokens, 8000u);
    EXPECT_EQ(iteration_cap(30000, big.chunk_span), 11);
    EXPECT_EQ(iteration_cap(12000, big.chunk_span), 9);
    EXPECT_EQ(iteration_cap(10'000'000, big.chunk_span), 60);
    EXPECT_EQ(controller_budgets(std::nullopt).read_tokens, 4000u) << "an unknown window counts as 32,768";
    const auto small = controller_budgets(512);
    EXPECT_EQ(small.read_tokens, 96u);
    EXPECT_EQ(small.decision_tokens, 128u);
}

TEST(ControllerSeedChunks, LongPagesAreReadInFiveChunksAtMost) {
    using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;
    auto blocks_of = [](int n, std::size_t bytes) {
        std::vector<Block> b;
        for (int i = 1; i <= n; ++i) b.push_back({fmt::format("b{}", i), "paragraph", long_text(i, bytes)});
        return b;
    };
    EXPECT_EQ(seed_chunks(blocks_of(6, 1000), 3192), (Ranges{{0, 6}})) << "six blocks are one chunk however long";
    EXPECT_EQ(seed_chunks(blocks_of(7, 800), 3192), (Ranges{{0, 4}, {4, 7}}));
    EXPECT_EQ(seed_chunks(blocks_of(7, 100), 3192), (Ranges{{0, 7}})) << "short";
    EXPECT_EQ(seed_chunks(blocks_of(100, 100), 3192), (Ranges{{0, 6}, {6, 12}, {12, 18}, {18, 24}, {24, 30}}));
}

TEST_F(ControllerRun, AHundredLongBlocksSeedThirtyAndAFailedChunkStillCommitsItsBlocks) {
    std::vector<std::string> texts;
    for (int i = 1; i <= 100; ++i) texts.push_back(long_text(i, 100));
    // Chunk 1 fails, chunk 2 rates one block; the others and every decision fail.
    script({server_error(), chunk_read({{{"block_id", " b8 "}, {"relevance", 7.0}}})});
    auto built = run(test::paragraphs_document(texts));
    ASSERT_FALSE(built);

    EXPECT_EQ(asked("read_page_chunk"), 5);
    auto facts = stored("w1", "facts_json");
    ASSERT_EQ(facts.size(), 31u);
    EXPECT_EQ(facts[1]["relevance"], 0.4);
    EXPECT_EQ(facts[1]["why"], "Seed read failed; block committed at neutral relevance.");
    EXPECT_EQ(facts[8]["source"], "block:b8");
    EXPECT_EQ(facts[8]["relevance"], 1.0) << "clamped";
    EXPECT_EQ(facts[7]["why"], "Read via chunked seed (no per-block rating).");
    EXPECT_EQ(facts.back()["source"], "block:b30");
    const auto notes = notes_of("w1");
    EXPECT_TRUE(has(notes, "seed-start: Reading 100 blocks across 5 chunks before planning"));
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
        return n.starts_with("seed-chunk-fallback: chunk 1/5: read call failed (") &&
               n.ends_with("); committed 6 blocks at neutral relevance");
    }));
}

struct FailureCase {
    const char* name;
    std::vector<bool> fails;   // per decision: whether it fails
    std::size_t decisions;     // how many the run asked for
};

class DecisionFailures : public ControllerRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DecisionFailures, OnlyTwoInARowEndTheRun) {
    script({chunk_read(json::array())});
    for (bool f : GetParam().fails)
        script({f ? server_error() : decide({{"action", "think"}, {"reasoning", "r"}, {"think_text", "t"}})});
    auto built = run(test::paragraphs_document(test::kLaunchPage));
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().message().starts_with("controller bail: decide failed twice (")) << built.error().message();
    EXPECT_EQ(model.chat_count(), 1 + GetParam().decisions);
    // Written before the error: the last note is the second failure.
    EXPECT_TRUE(notes_of("w1").back().starts_with("controller-error: decide call failed: "));
}

INSTANTIATE_TEST_SUITE_P(Loop, DecisionFailures,
                         ::testing::Values(FailureCase{"third_and_fourth", {false, false, true, true}, 4},
                                           FailureCase{"third_and_fifth", {false, false, true, false, true}, 6}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerRun, VerifyWithNothingBufferedWritesNothing) {
    script({chunk_read(json::array()), decide({{"action", "verify"}, {"reasoning", "check"}})});
    auto built = run(test::paragraphs_document(test::kLaunchPage));
    ASSERT_FALSE(built);
    // The seeding and the write before the error; neither the skipped verify nor a failure wrote.
    EXPECT_EQ(pad_writes(), 2);
    EXPECT_TRUE(has(notes_of("w1"), "verify-skipped: no buffered ops to verify yet"));
    EXPECT_EQ(asked("measure_against_target"), 0);
}

TEST_F(ControllerRun, AReadyVerdictWithAFailedCriterionFails) {
    auto replies = test::main_path_replies();
    replies[1] = decide({{"action", "commit_plan"},
                         {"reasoning", "One step."},
                         {"plan_steps", {{{"description", "Replace the alpha date."},
                                          {"anchor", "Alpha ships in March"},
                                          {"relies_on_facts", {"f3"}}}}},
                         {"target", {{"intent", "The alpha date as legal gave it"},
                                     {"success_criteria", {"names the new date", "names the owner"}}}}});
    replies[4] = judge({{"pass", true},
                        {"verdict", "ready"},
                        {"score", 90},
                        {"summary", "Close."},
                        {"criteria", {{{"criterion_index", 0}, {"pass", true}}, {{"criterion_index", 1}, {"pass", false}}}}});
    replies.pop_back();   // no done: the decisions fail after the verify
    script(replies);
    ASSERT_FALSE(run(test::paragraphs_document(test::kLaunchPage)));
    const auto notes = notes_of("w1");
    auto verify = std::find_if(notes.begin(), notes.end(), [](const auto& n) { return n.starts_with("verify: "); });
    ASSERT_NE(verify, notes.end());
    EXPECT_TRUE(verify->starts_with("verify: FAIL — ")) << *verify;
    EXPECT_NE(verify->find(" | criteria: 1/2 pass | "), std::string::npos) << *verify;
    EXPECT_FALSE(stored("w1", "verify_json")["pass"].get<bool>());
}

TEST_F(ControllerRun, TheThirdPrematureDoneAfterACompletenessFailHoldsTheDraft) {
    auto replies = test::main_path_replies();
    replies[4] = judge({{"pass", false},
                        {"verdict", "needs_work"},
                        {"score", 60},
                        {"summary", "Too few rows."},
                        {"failures", {{{"dimension", "Completeness"}, {"why", "asked for 5 vendors, has 2"}}}},
                        {"requested_count", 5},
                        {"actual_count", 2},
                        {"entity_type", "vendors"}});
    replies.pop_back();
    for (int i = 0; i < 3; ++i) replies.push_back(decide({{"action", "done"}, {"reasoning", "enough"}}));
    script(replies);
    auto built = run(test::paragraphs_document(test::kLaunchPage));
    ASSERT_TRUE(built) << built.error().describe();
    EXPECT_EQ(built->payload["verification_status"], "unverified");
    const auto concerns = built->payload["concerns"];
    EXPECT_NE(std::find(concerns.begin(), concerns.end(),
                        "Held: user asked for a count the draft did not meet, and the model would not gather more. "
                        "Review carefully before accepting."),
              concerns.end());
    const auto notes = notes_of("w1");
    EXPECT_TRUE(has(notes, "gather-required: COMPLETENESS failed: user asked for 5 vendors, draft has 2. Next action "
                           "MUST be gather_web or gather_entity for 'vendors' — do not propose another draft until "
                           "facts cover the gap."));
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "done-blocked: Done picked without a passing verify — must verify first"), 3);
    EXPECT_EQ(notes.back(), "controller-bail: three premature Done attempts after COMPLETENESS-fail; holding draft as unverified");
}

TEST_F(ControllerRun, ThreePrematureDonesWithoutOpsEndWithNoDraft) {
    script({chunk_read(json::array())});
    for (int i = 0; i < 3; ++i) script({decide({{"action", "done"}, {"reasoning", "nothing to do"}})});
    auto built = run(test::paragraphs_document(test::kLaunchPage));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "controller bail: no draft ops accumulated");
    EXPECT_EQ(model.chat_count(), 4u);
    EXPECT_EQ(notes_of("w1").back(), "controller-bail: three premature Done attempts; assembling current draft anyway");
}

TEST_F(ControllerRun, WithoutAWorkOnePageAndRequestShareOneTransientRow) {
    const auto id = transient_work_id("p1", test::kLaunchRequest);
    EXPECT_EQ(id, transient_work_id("p1", test::kLaunchRequest));
    EXPECT_NE(id, transient_work_id("p1", test::kLaunchRequest + " "));
    EXPECT_NE(id, transient_work_id("p2", test::kLaunchRequest));
    ASSERT_TRUE(id.starts_with("transient-"));
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 10), std::string::npos);
    EXPECT_NE(id[10], '0') << "no leading zeros";
    EXPECT_NE(transient_work_id("ab", "c"), transient_work_id("a", "bc")) << "the separators keep the parts apart";

    ASSERT_FALSE(run(test::paragraphs_document(test::kLaunchPage), test::kLaunchRequest, std::nullopt));
    ASSERT_FALSE(run(test::paragraphs_document(test::kLaunchPage), test::kLaunchRequest, std::nullopt));
    EXPECT_EQ(store.count("note_qel_scratchpad"), 1);
    EXPECT_EQ(store.count("note_qel_scratchpad", "work_id = '" + id + "'"), 1);
    EXPECT_EQ(asked("read_page_chunk"), 1) << "the second run resumed";
}

TEST_F(ControllerRun, AnEngineThatIsNotReadyLeavesEverythingAlone) {
    llm::SharedLlmEngine unloaded;
    auto built = run_note_qel_controller(unloaded, store.db, "p1", std::string("w1"),
                                         test::paragraphs_document(test::kLaunchPage), "x");
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "controller bail: engine not ready");
    EXPECT_EQ(store.count("note_qel_scratchpad"), 0);
    EXPECT_EQ(pad_writes(), 0);
}

TEST_F(ControllerRun, AWhitespacePageIsEmpty) {
    const auto document = test::paragraphs_document({"   ", "\n\t"});
    auto built = run(document);
    ASSERT_FALSE(built);
    const auto n = document.size();
    EXPECT_EQ(built.error().message(),
              fmt::format("controller bail: page text is empty (document_plain_text returned no content from "
                          "{}-char document_json)",
                          n));
    EXPECT_TRUE(logs.contains(
        fmt::format("[qel-controller] page text empty for work w1 (doc_json={}chars) — bailing to legacy", n)));
    EXPECT_EQ(model.chat_count(), 0u);
    EXPECT_EQ(store.count("note_qel_scratchpad"), 0);
}

TEST_F(ControllerRun, PastTheDeadlineTheLoopEnds) {
    // The web search takes longer than the whole run may.
    tools.web_search = [this](std::string_view) -> Result<std::string> {
        clock.advance(kRunDeadline + std::chrono::seconds(1));
        return std::string("Alpha moved to June 17 per the vendor's page.");
    };
    script({chunk_read(json::array()),
            decide({{"action", "gather_web"}, {"reasoning", "look it up"}, {"gather_query", "alpha launch date"}})});
    auto built = run(test::paragraphs_document(test::kLaunchPage));
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "controller bail: no draft ops accumulated");
    EXPECT_EQ(model.chat_count(), 2u);
    EXPECT_EQ(notes_of("w1").back(), "deadline: controller deadline reached — assembling whatever the draft holds");
}

TEST(ControllerSystemPrompt, CarriesTheRulesTheModelIsHeldTo) {
    const auto p = controller_system_prompt();
    for (const char* s : {"You are the page-editor controller.", "A good plan has 2-8 steps.",
                          "You have up to 30 iterations.", "Prose responses end the run and lose all buffered work.",
                          "gather-required: COMPLETENESS failed", "1. RERANK", "6. DONE", "set_heading_level",
                          "local_only", "completeness"})
        EXPECT_NE(p.find(s), std::string_view::npos) << s;
}

}  // namespace qel_controller_run_test
}  // namespace qv::notes::qel_controller

// The research review on a real listener.db with the model-server double: the prompt read back
// byte for byte, each action line's effect on the ledger, cards, facts and queue, and the
// task's summary and count.
#include "research/review_job.h"

#include <fmt/format.h>

#include "plan_fixture.h"

namespace qv::research::test {
namespace review_job_test {

// Result text of a review in which no action line took effect; the cases below pair it with a
// count of 0.
constexpr std::string_view kNoAngles = "Reviewed research — no new angles found";
// Result text that an ENOUGH line adds. It counts as one item, so a lone ENOUGH gives a count of 1
// although nothing is stored or queued.
constexpr std::string_view kEnough = "Sufficient knowledge — no more research needed";
// The strong angle of the planner's tests, as a search line: it passes the value gate.
const std::string kStrongQuery = "Dana Reyes hiring plans and public remarks this quarter";

// `job` holds the id of the latest review, so summary() has to be read before another review()
// replaces it. Several reviews in one test share the database: facts, ledger rows and jobs left by
// an earlier one are still there for the next.
struct Review : PlanTest {
    std::string job;
    void SetUp() override {
        PlanTest::SetUp();
        make_prep("p", "Acme renewal", "Dana Reyes", "pricing", "Close the renewal");
        set_field("p", "research_plan", meeting_frame_json(fallback_frame("Acme renewal", "Dana Reyes", "pricing", "")));
    }
    // Runs a review whose model answers `answer`; true when the handler succeeded.
    bool review(std::string_view answer) {
        // The answer is scripted first, because the model is called inside exec_review_research.
        reply(answer);
        job = add("review_research", "review", R"({"prep_id":"p"})", 2);
        auto r = exec_review_research(db, model.engine, claimed(job));
        EXPECT_TRUE(r) << r.error().describe();
        return r.has_value();
    }
    // Needs at least one earlier model call, since it takes the newest chat as the count minus
    // one.
    std::string user_message() { return user(model.chat_count() - 1); }
    std::string chat_part() {
        const auto text = user_message();
        // 19 is the length of the heading with its newline, so the slice starts at the first byte
        // of chat text and stops before the blank line ahead of the history heading.
        const auto from = text.find("User said in chat:\n") + 19;
        return text.substr(from, text.find("\n\nResearch history") - from);
    }
    // Both columns are compared as text, so expected counts are written "1", not 1.
    Ending summary() { return {col(job, "result"), col(job, "facts_affected")}; }
};

TEST_F(Review, ThePromptCarriesThePrepChatHistoryAndKnowledge) {
    set_field("p", "prep_chat", R"([{"role":"user","content":"Ask about pricing"},{"role":"assistant","content":"ok"},)"
                                R"({"role":"user","content":"Dana likes data"}])");
    fact("acme", "hq", "Berlin");
    const auto done = add("research", "Research angle: Acme renewal pricing");
    // Dated an hour back to give the two finished tasks a definite order: the prompt lists the
    // newer one, Dana background, first.
    exec(fmt::format("UPDATE agent_tasks SET status = 'done', result = 'Found 2 facts', completed_at = "
                     "datetime('now', '-1 hour') WHERE id = '{}'", done));
    const auto other = add("research", "Research angle: Dana background");
    // This update writes no result, and the task must still get its history line, which then ends
    // right after the arrow and a space.
    exec(fmt::format("UPDATE agent_tasks SET status = 'done', prep_id = 'p', completed_at = datetime('now') "
                     "WHERE id = '{}'", other));
    add("research", "Research angle: unrelated");   // pending: not history
    ASSERT_TRUE(review("ENOUGH"));

    const std::string system = chat(0)["messages"][0]["content"];
    // The exact byte count covers the middle of the system prompt, which the checks on its start
    // and end don't reach.
    EXPECT_EQ(system.size(), 1083u);
    EXPECT_TRUE(system.starts_with("You are reviewing and expanding research for an upcoming meeting."));
    EXPECT_TRUE(system.ends_with("\n\nBe specific with queries. Explore outward from known entities."));
    // The two user messages are joined by a newline and the assistant's "ok" is left out.
    EXPECT_EQ(user_message(),
              "Meeting: Acme renewal\nPeople: Dana Reyes\nTopics: pricing\nGoal: Close the renewal\n\nUser said in chat:\n"
              "Ask about pricing\nDana likes data\n\nResearch history (what was searched and what happened):\n"
              "Searched: Research angle: Dana background → \n"
              "Searched: Research angle: Acme renewal pricing → Found 2 facts\n\nCurrent knowledge:\n[acme] hq: Berlin (test)");
    EXPECT_EQ(chat(0)["max_tokens"], 3000);
    EXPECT_EQ(summary(), Ending(std::string(kEnough), "1"));
    EXPECT_EQ(col(job, "status"), "done");
}

TEST_F(Review, ChatWithoutUserWordsReadsNoChatYet) {
    struct Case {
        const char* name;
        std::string chat;
        std::string want;
    };
    // The two bytes of "é" sit at offsets 1999 and 2000, so a cut at 2000 bytes would keep half of
    // the letter. The expected text is the 1999 'c's alone: the cut moves back to a whole
    // character.
    std::string long_chat = std::string(1999, 'c') + "é" + std::string(3000, 'd');
    const Case cases[] = {
        {"ten_bytes", R"([{"a":1}] )", "no chat yet"},
        {"only_assistant", R"([{"role":"assistant","content":"I can help with that"}])", "no chat yet"},
        {"not_json", "this is not a chat at all", "no chat yet"},
        {"cut_at_2000_bytes", nlohmann::json::array({{{"role", "user"}, {"content", long_chat}}}).dump(),
         std::string(1999, 'c')},
    };
    // The cases overwrite the chat of the same prep, and chat_part() reads the newest model call,
    // so each case sees its own prompt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_field("p", "prep_chat", c.chat);
        ASSERT_TRUE(review("ENOUGH"));
        EXPECT_EQ(chat_part(), c.want);
    }
}

TEST_F(Review, ActionLinesAreReadExactlyAndInOrder) {
    struct Case {
        const char* name;
        std::string reply;
        std::string result;
        std::string count;
    };
    // A keyword counts only in capitals at the very start of a line: lower case, a bullet or a
    // number before it makes the line plain text. In enough_second the "\r" is dropped, entity and
    // attribute become lower-case keys while the value keeps its form, and ENOUGH ends the
    // reading, so the later STORE has no effect. Its count is 2: one stored fact and the ENOUGH.
    const Case cases[] = {
        {"short_search", "SEARCH: abc", std::string(kNoAngles), "0"},
        {"not_actions", "search: Acme pricing news\n- SEARCH: Acme pricing news\n1. STORE: acme.ceo = Jo\nEnough said\n"
                        "Cleanup: acme",
         std::string(kNoAngles), "0"},
        {"store_without_dot", "STORE: acme = Jo", std::string(kNoAngles), "0"},
        {"enough_alone", "ENOUGH", std::string(kEnough), "1"},
        {"enough_second", "STORE: Acme Corp.Billing Contact = Dana Reyes\r\nENOUGH — done\nSTORE: acme.ceo = Jo",
         "Stored from chat: acme_corp.billing_contact = Dana Reyes. " + std::string(kEnough), "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(review(c.reply));
        EXPECT_EQ(summary(), Ending(c.result, c.count));
    }
    // Checked once for all cases, which share the database: the single row proves that neither the
    // rejected STORE lines nor the one after ENOUGH wrote anything.
    EXPECT_EQ(qv::test::texts(db, "SELECT entity || '.' || attribute || '=' || value || '|' || source || '|' || "
                                  "confidence FROM facts"),
              std::vector<std::string>{"acme_corp.billing_contact=Dana Reyes|chat_signal|1.0"});
    // The three-letter search is dropped before it reaches the ledger, so not even a lookup is
    // recorded.
    EXPECT_EQ(count("prep_research_ledger"), 0);
}

TEST_F(Review, ALockedFactIsNeitherReportedNorCounted) {
    ASSERT_TRUE(memory::LocalFactStore(db).upsert("acme", "ceo", "Jo Park", true, "user", std::nullopt));
    // One refused and one accepted STORE in the same reply: the refusal must not stop the lines
    // after it, and the count is 1, not 2.
    ASSERT_TRUE(review("STORE: acme.ceo = Someone Else\nSTORE: acme.cfo = Lee Chan"));
    EXPECT_EQ(summary(), Ending("Stored from chat: acme.cfo = Lee Chan", "1"));
    EXPECT_EQ(qv::test::text_of(db, "SELECT value FROM facts WHERE attribute = 'ceo'"), "Jo Park");
}

TEST_F(Review, SearchesAreSettledLocallyAndQueuedOnlyOnce) {
    profile("role", "Account executive");   // local evidence for every angle
    const std::string why = "helps the user prepare sharp questions";
    // 55 + 42 = 97 characters, long enough to show that the summary cuts a query to its first 80.
    const std::string long_query = kStrongQuery + " including every public interview she gave";
    ASSERT_TRUE(review(fmt::format("SEARCH: {} — {}\nSEARCH: {}\nSEARCH: {} — {} — ignored", kStrongQuery, why,
                                   long_query, kStrongQuery, why)));
    // The repeat is a duplicate: its lookup is recorded, but it adds no text.
    EXPECT_EQ(summary(), Ending(fmt::format("Queued: {}. Queued: {}", kStrongQuery, long_query.substr(0, 80)), "2"));
    // Two rows per SEARCH line, six in all. A new query leaves its lookup and a queued web search;
    // the repeat leaves its lookup and a merge.
    EXPECT_EQ(ledger("p"), (std::vector<std::string>{"local_lookup|done|researching", "web_search|queued|search",
                                                     "local_lookup|done|researching", "web_search|queued|search",
                                                     "local_lookup|done|researching",
                                                     "duplicate_merge|done|merged_duplicate"}));
    // The reason after the dash, or the default, is the angle's expected use.
    EXPECT_EQ(qv::test::texts(db, "SELECT description || '|' || priority || '|' || parent_task_id FROM agent_tasks "
                                  "WHERE task_type = 'research' ORDER BY rowid"),
              (std::vector<std::string>{
                  fmt::format("Research angle: {}|1|{}", why, job),
                  fmt::format("Research angle: helps the user stand out with a more specific angle|1|{}", job)}));
    // Each lookup names the review as its task, has no query and files its local evidence.
    EXPECT_EQ(count("prep_research_ledger", fmt::format("action_type = 'local_lookup' AND agent_task_id = '{}' AND "
                                                        "query IS NULL", job)),
              3);
    // Three cards against two queued jobs: the repeated search files its evidence too, because the
    // lookup comes before the duplicate is settled.
    EXPECT_EQ(count("prep_evidence_cards", "source_type = 'local_context' AND claim LIKE 'Local context for Dana%'"), 3);
}

TEST_F(Review, AnAngleLocalKnowledgeAnswersIsReportedByItsDecision) {
    profile("role", "Account executive");
    ASSERT_TRUE(review("SEARCH: Acme budget proposal as of this quarter"));
    // The decision's name stands where "Queued" would, and the angle still counts as 1 although no
    // research job is created.
    EXPECT_EQ(summary(), Ending("resolved_from_context: Acme budget proposal as of this quarter", "1"));
    EXPECT_EQ(count("agent_tasks", "task_type = 'research'"), 0);
}

TEST_F(Review, CleanupFlagsAnEntityOnceAWindow) {
    // A finished job blocks a new flag as well as a waiting one does. It names the entity in lower
    // case, so the match with "Acme Corp" doesn't depend on capitals.
    const auto done = add("prune_noise", "Review knowledge about 'acme corp' — check for noise, wrong-entity info, and "
                                         "items that need enrichment.");
    exec(fmt::format("UPDATE agent_tasks SET status = 'done', completed_at = datetime('now', '-3 hours') WHERE id = '{}'",
                     done));
    ASSERT_TRUE(review("CLEANUP: Acme Corp"));
    EXPECT_EQ(summary(), Ending(std::string(kNoAngles), "0"));

    ASSERT_TRUE(review("CLEANUP: Globex Inc — mixed with another company"));
    // A dash in a CLEANUP line doesn't split off a reason as it does in SEARCH. It is removed and
    // the rest stays in the name, leaving two spaces, which become two underscores in the entity
    // key of the job's context.
    EXPECT_EQ(summary(), Ending("Flagged for review: globex inc  mixed with another company", "1"));
    EXPECT_EQ(qv::test::text_of(db, "SELECT description || '|' || priority || '|' || prep_id || '|' || parent_task_id "
                                    "|| '|' || context FROM agent_tasks WHERE task_type = 'prune_noise' AND status = "
                                    "'pending'"),
              fmt::format("Review 'globex inc  mixed with another company' — research review flagged potential "
                          "issues|5|p|{}|{{\"entity\":\"globex_inc__mixed_with_another_company\"}}",
                          job));
    // A second review while that job waits flags nothing new.
    ASSERT_TRUE(review("CLEANUP: Globex Inc — mixed with another company"));
    EXPECT_EQ(summary(), Ending(std::string(kNoAngles), "0"));
}

TEST_F(Review, NoPrepSkipsAndAFailedModelEndsTheJob) {
    const auto none = add("review_research", "review", R"({"prep_id":""})");
    ASSERT_TRUE(exec_review_research(db, model.engine, claimed(none)));
    // A missing prep is no error: the handler succeeds, ends the job as skipped and never calls
    // the model.
    EXPECT_EQ(ending(none), Ending("skipped", "no prep_id"));
    EXPECT_EQ(model.chat_count(), 0u);

    reply_unusable();
    job = add("review_research", "review", R"({"prep_id":"p"})");
    EXPECT_FALSE(exec_review_research(db, model.engine, claimed(job)));
    // The failure is reported through the handler's return value alone; the row keeps the status
    // it had while running.
    EXPECT_EQ(col(job, "status"), "in_progress");
}

}  // namespace review_job_test
}  // namespace qv::research::test

// The research job and its web fact extraction on a real listener.db with the model-server
// double and the real web tools over a scripted page reader: every ending of the job with its
// task row and ledger row, the strategist's two forms and its contract, the page choice, the
// verdicts, the fact lines, completeness, evidence and the follow-up.
#include "research/research_job.h"

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "agent/user_messages.h"
#include "agent/web_reader.h"
#include "agent/web_tools.h"
#include "meeting/grounding/contract_store.h"
#include "meeting/grounding/measure.h"
#include "plan_fixture.h"
#include "web_pages.h"
#include "research/idle_cycle.h"
#include "research/ledger.h"
#include "research/web_facts.h"

namespace qv::research::test {
namespace research_job_test {

namespace grounding = meeting::grounding;

// 60 bytes of results naming `n` distinct readable links, one per line.
std::string results_with_links(int n) {
    // The heading alone is longer than 50 bytes, so results built here go on to the page step even
    // with one link instead of falling back to the model's own knowledge as thin results do.
    std::string text = "Results for the query, with several links worth reading:\n";
    // One link to a line, because the candidate scan takes just the first link of a line.
    // Numbering from 1 matches the numbered list shown to the model, so a choice of "3" must read
    // docs3.
    for (int i = 1; i <= n; ++i) text += fmt::format("Item {} https://docs{}.example/acme\n", i, i);
    return text;
}

// Model replies are scripted before a run, in the order the job asks for them: the entity's kind
// if it is not stored, the strategist, a retry or page choice if there is one, the verdict, the
// facts, then the measure and the follow-up. A reply too many or too few would shift the later
// ones onto the wrong call.
struct ResearchJob : WebJobTest {
    // Id of the job that run() queued last, kept so that a test can check its task and ledger rows
    // afterwards.
    std::string job;

    void SetUp() override {
        WebJobTest::SetUp();
        // With the kind already stored the job does not ask the model for it, so a test's first
        // scripted reply goes to the strategist. Tests about the kind delete this row first.
        ASSERT_TRUE(db::set_setting(db, "entity_kind:acme_corp", "company"));
    }

    std::string queue(nlohmann::json context, std::optional<std::string> prep = std::nullopt,
                      std::string_view description = "Research acme corp") {
        auto id = db::add_agent_task(db, {.task_type = "research",
                                          .description = std::string(description),
                                          .priority = 1,
                                          .prep_id = std::move(prep),
                                          .context = context.dump()});
        // A failed insert is recorded without stopping the test, and the empty id returned then
        // makes the later steps fail as well.
        EXPECT_TRUE(id) << id.error().describe();
        return id.value_or("");
    }
    // One run as the user sees it: a job that holds its search runs again once it is approved,
    // and again once the page it then picks is approved.
    Status run(nlohmann::json context, std::optional<std::string> prep = std::nullopt) {
        // Set before the first execution, so the id is available to the assertions even when the
        // run fails.
        job = queue(std::move(context), std::move(prep));
        auto ran = exec_research(db, model.engine, claimed(job));
        // With a search and one readable link this makes three executions: the first holds the
        // search, the second searches and holds the page, the third reads and extracts. The loop
        // ends early when nothing is held, as after a skip, and an error stops it at once and is
        // returned.
        for (int round = 0; ran && round < 2 && approve_held(job); ++round) ran = exec_research(db, model.engine, claimed(job));
        return ran;
    }
    // ASSERT needs a function returning void and leaves just this helper, so after a failure here
    // the calling test still runs its remaining lines.
    void run_ok(nlohmann::json context, std::optional<std::string> prep = std::nullopt) {
        auto ran = run(std::move(context), std::move(prep));
        ASSERT_TRUE(ran) << ran.error().describe();
    }
    // Keys in `extra` are merged at the top level and replace an equal key, so a test could also
    // override the entity itself.
    static nlohmann::json acme(nlohmann::json extra = nlohmann::json::object()) {
        nlohmann::json context = {{"entity", "acme_corp"}};
        context.update(extra);
        return context;
    }
    // A tool call carries its arguments as JSON text inside the JSON reply, hence the dump() of an
    // object that is then embedded as a string.
    void plan(nlohmann::json arguments) { model.srv.push({.body = qv::test::tool_call_reply("plan_research", arguments.dump())}); }
    // Verification and, when given, extraction replies of one extraction pass.
    void pass(std::string_view verdict, std::string_view facts = {}) {
        // The order matters: the verdict is asked for before the facts. Leave `facts` empty for
        // WRONG and AMBIGUOUS, since the job stops there and an unused extraction reply would
        // answer some later call.
        reply(verdict);
        if (!facts.empty()) reply(facts);
    }
    std::string ledger_row(std::string_view task) {
        // In SQL, joining anything with NULL gives NULL, so the nullable columns become '-' first;
        // otherwise a missing decision would blank the whole row.
        return qv::test::text_of(db, fmt::format("SELECT status || '|' || COALESCE(decision, '-') || '|' || "
                                                 "COALESCE(reason, '-') FROM prep_research_ledger WHERE agent_task_id = '{}'",
                                                 task));
    }
    std::string fact_row(std::string_view entity, std::string_view attribute) {
        // Confidence is printed with two decimals, so 0.5 compares as "0.50" and floating point
        // noise cannot fail a test.
        return qv::test::text_of(db, fmt::format("SELECT value || '|' || COALESCE(source, '-') || '|' || printf('%.2f', confidence) "
                                                 "FROM facts WHERE entity = '{}' AND attribute = '{}'",
                                                 entity, attribute));
    }
    // The chat requests whose system prompt starts with `start`.
    std::vector<nlohmann::json> chats_starting(std::string_view start) {
        // The opening words of the system prompt tell the kinds of call apart. The strategist's
        // structured and text forms share theirs and differ by the "tools" key. Requests pile up
        // over a whole test, so loops compare against an earlier count or take the last one.
        std::vector<nlohmann::json> out;
        for (const auto& c : model.chats())
            if (c.contains("messages") && std::string(c["messages"][0]["content"]).starts_with(start)) out.push_back(c);
        return out;
    }
    std::string last_user(std::string_view start) {
        auto found = chats_starting(start);
        // An empty string when no such call was made lets the caller's expectation fail with a
        // message instead of reading the back of an empty list.
        return found.empty() ? std::string() : std::string(found.back()["messages"][1]["content"]);
    }
};

// The strategist's structured answer for a search. Its target is what the job saves as the
// grounding contract, and its query reaches the search address as "acme+corp+pricing+2024".
const nlohmann::json kSearchPlan = {{"action", "search"},
                                    {"query", "acme corp pricing 2024"},
                                    {"reason", "specific"},
                                    {"target",
                                     {{"intent", "Know Acme's pricing before the renewal"},
                                      {"success_criteria", {"names the current list price"}},
                                      {"relevance_anchors", {"pricing"}}}}};

TEST_F(ResearchJob, WithoutAnEntityTheJobIsSkippedUntouched) {
    // No context at all, text that is not JSON, an object without the key, an empty name and a
    // name that is a number must all count as having no entity.
    for (std::optional<std::string> context :
         {std::optional<std::string>(), std::optional<std::string>("not json"), std::optional<std::string>("{}"),
          std::optional<std::string>(R"({"entity":"","topic":"pricing"})"),
          std::optional<std::string>(R"({"entity":7,"topic":"pricing"})")}) {
        SCOPED_TRACE(context.value_or("(none)"));
        auto id = db::add_agent_task(db, {.task_type = "research", .description = "d", .context = context});
        ASSERT_TRUE(id);
        // The missing entity is an ending of the task and not an error of the call, so the call
        // itself still succeeds.
        ASSERT_TRUE(exec_research(db, model.engine, claimed(*id)));
        // The task status here is "skipped", unlike a strategist's decision to skip, which ends
        // the task as "done" with a result beginning "Skipped:".
        EXPECT_EQ(ending(*id), (Ending{"skipped", "missing entity"}));
    }
    // Checked once after the loop, so it covers all five contexts: the entity is examined before
    // the model or the web is used.
    EXPECT_EQ(model.chat_count(), 0u);
    EXPECT_TRUE(web->reads.empty());
}

TEST_F(ResearchJob, APrepJobAuthorsItsTargetReadsThePickedPageAndStoresVerifiedFacts) {
    make_prep("p", "Acme renewal", "Dana Reyes", "pricing", "Close the renewal");
    ASSERT_TRUE(db::set_setting(db, "entity_kind:acme_corp", ""));
    // Without the stored kind the job has to ask the model, which is why the first reply below
    // answers that question and the plan comes second.
    exec("DELETE FROM app_settings WHERE key = 'entity_kind:acme_corp'");
    web->results = results_with_links(2);
    // 300 bytes, above the 200 a page must exceed to be used.
    web->pages["https://docs2.example/acme"] = std::string(300, 'p');
    // The replies in the order of the calls: the kind, the plan, the choice between two links, the
    // verdict and the facts. The kind is found inside a sentence and stored as plain "company".
    reply("The answer is Company.");
    plan(kSearchPlan);
    reply("2");
    pass("MATCH: the renewal's Acme", "acme_corp.list_price = $40 per seat\nacme_corp.founded = 1999");
    // The scores travel in the context to the evidence card. A user advantage of 80 with a
    // sharpness of 65 gives "keep_as_context", the same pair the rules test at the end checks
    // directly.
    run_ok(acme({{"meeting_title", "Acme renewal"},
                 {"goal", "Close the renewal"},
                 {"scores", {{"meeting_fit", 60.0}, {"user_advantage", 80.0}, {"specificity", 60.0}, {"novelty", 60.0},
                             {"credibility", 60.0}, {"actionability", 60.0}, {"sharpness", 65.0},
                             {"duplicate_penalty", 0.0}, {"risk", 10.0}}}}),
           "p");

    EXPECT_EQ(db::get_setting(db, "entity_kind:acme_corp"), "company");
    // Index 1, because call 0 asked for the entity's kind.
    const auto plan_call = model.chats().at(1);
    EXPECT_EQ(plan_call["max_tokens"], 1100);
    EXPECT_FLOAT_EQ(plan_call["temperature"].get<float>(), 0.2f);
    EXPECT_EQ(plan_call["tools"][0]["function"]["name"], "plan_research");
    const std::string plan_user = plan_call["messages"][1]["content"];
    EXPECT_TRUE(plan_user.starts_with("Entity/topic to research: acme corp\n\nMeeting: Acme renewal\nGoal: Close the "
                                      "renewal\n\n"))
        << plan_user;
    // The contract's key is the prep id, a bar and the entity, so the same entity researched for
    // another meeting has a target of its own.
    auto contract = grounding::load_grounding_contract(db, "research", "p|acme_corp");
    ASSERT_TRUE(contract);
    EXPECT_EQ(contract->intent, "Know Acme's pricing before the renewal");

    EXPECT_EQ(web->searches(), std::vector<std::string>{"acme+corp+pricing+2024"});
    // The page comes after the search, so the last read shows that choice "2" was followed and not
    // the first link.
    EXPECT_EQ(web->reads.back(), "https://docs2.example/acme");
    EXPECT_TRUE(logs.contains("[research] Read page: https://docs2.example/acme (300 chars)"));
    // The verifier is given the meeting's title and goal next to the results, since the name alone
    // may fit several entities.
    const auto verify = last_user("You are verifying");
    EXPECT_TRUE(verify.starts_with("Entity I'm looking for: acme corp\n\nMeeting context: Acme renewal\n\nMeeting "
                                   "goal: Close the renewal\n\nSearch results (first 2000 chars):\nSearch snippets:\n"))
        << verify;
    // The same number extraction_token_budget gives for 8192 in the rules test, here seen on the
    // real request.
    EXPECT_EQ(chats_starting("Extract structured facts").at(0)["max_tokens"], 491);

    // A matched web result is stored with confidence 0.75, and that confidence is also what yields
    // the source "web_research".
    EXPECT_EQ(fact_row("acme_corp", "list_price"), "$40 per seat|web_research|0.75");
    const auto [status, result] = ending(job);
    EXPECT_EQ(status, "done");
    EXPECT_TRUE(result.starts_with("Found: acme corp — list price: $40 per seat, founded: 1999 Target fit: ")) << result;
    EXPECT_EQ(col(job, "facts_affected"), "2");
    // The ledger's reason repeats the task's result in full, fit note included, so the two records
    // can be compared as one string.
    EXPECT_EQ(ledger_row(job), "done|evidence_added|" + result);
    EXPECT_EQ(qv::test::text_of(db, "SELECT decision || '|' || COALESCE(source_url, '-') || '|' || entity FROM "
                                    "prep_evidence_cards"),
              "keep_as_context|https://docs2.example/acme|acme_corp");
    // The entity's completeness is recorded once for the finished run.
    EXPECT_EQ(qv::test::text_of(db, "SELECT COUNT(*) FROM entity_completeness WHERE entity = 'acme_corp'"), "1");

    // The next run for the key has its target: the text form, no second contract.
    web->results = std::string(120, 'r');
    // One strategist reply suffices: with the contract saved by the first run the structured call
    // is not made, and the text protocol is used directly.
    model.srv.push({.body = qv::test::chat_reply("SEARCH: acme corp discounts")});
    // A bare verdict has no reason after a colon, so the job supplies "different entity", which
    // then appears in both the result and the ledger row.
    pass("WRONG");
    run_ok(acme({{"meeting_title", "Acme renewal"}}), "p");
    const auto text_form = chats_starting("You are a research strategist").back();
    EXPECT_FALSE(text_form.contains("tools"));
    EXPECT_TRUE(std::string(text_form["messages"][0]["content"]).ends_with("SKIP: reason why you can't search accurately"));
    EXPECT_EQ(ending(job), (Ending{"done", "Search results are about a different entity: different entity. No facts stored."}));
    EXPECT_EQ(ledger_row(job), "done|discarded_wrong_entity|different entity");
}

// The strategist's query can spell out whatever the model was shown: the job is held with it and
// sends nothing, its ledger row saying why; the approved run searches exactly that query and asks
// the strategist nothing again; the page it picks among the results is held in turn, its whole
// address shown, and read only once that is approved. A retried search is held the same way,
// without the page, and so is a line the user once typed into a chat: nobody is there when the
// job runs.
TEST_F(ResearchJob, ItsSearchWaitsForTheUserAndTheApprovedRunDecidesNothingAgain) {
    make_prep("p", "Acme renewal");
    // The meeting's title contains this entity's name, so the meeting has some knowledge. The
    // retried search further down depends on that.
    fact("acme", "hq", "Berlin");
    web->results = results_with_links(1);
    web->pages["https://docs1.example/acme"] = std::string(300, 'p');
    plan(kSearchPlan);
    job = queue(acme({{"meeting_title", "Acme renewal"}}), "p");
    // Executed directly and not through run(), which would approve the proposals and hide the
    // states between them.
    ASSERT_TRUE(exec_research(db, model.engine, claimed(job)));
    // The proposal is a task of its own, and its id is the one quoted in the ledger's reason.
    auto proposal = holding(job);
    ASSERT_FALSE(proposal.empty());
    EXPECT_EQ(col(proposal, "description"),
              "Background research on 'acme corp' asks to search the web for 'acme corp pricing 2024' (sending these "
              "words to search.test), then pick the one page of the first five results it finds most useful and ask "
              "you before reading it. Nothing is sent before you approve.");
    // A held job goes back to "pending" instead of ending, so it can be claimed again after the
    // approval.
    EXPECT_EQ(col(job, "status"), "pending");
    EXPECT_EQ(ledger_row(job),
              fmt::format("queued|awaiting_approval|Waiting for the user to approve the search (task {}).", proposal));
    EXPECT_TRUE(web->reads.empty());

    ASSERT_TRUE(approve_held(job));
    ASSERT_TRUE(exec_research(db, model.engine, claimed(job)));
    // The approved execution stops after the search: the list holds one address, although the page
    // is scripted and could be read.
    EXPECT_EQ(web->reads, (std::vector<std::string>{std::string(kSearchPrefix) + "acme+corp+pricing+2024"}));
    const auto page_proposal = holding(job);
    ASSERT_FALSE(page_proposal.empty()) << "the picked page waits for the user";
    EXPECT_EQ(col(page_proposal, "description"),
              "Background research on 'acme corp' asks to read the page https://docs1.example/acme (sending all of "
              "that address to docs1.example). Nothing is sent before you approve.");
    EXPECT_EQ(ledger_row(job),
              fmt::format("queued|awaiting_approval|Waiting for the user to approve the page read (task {}).",
                          page_proposal));

    ASSERT_TRUE(approve_held(job));
    // Scripted only now because the two earlier executions end before verification. With a single
    // link there is no choice call either.
    pass("MATCH: ours", "acme_corp.list_price = $40 per seat");
    ASSERT_TRUE(exec_research(db, model.engine, claimed(job)));
    // Still one search after three executions: the results were kept while the page waited, and
    // the search was not sent again.
    EXPECT_EQ(web->reads, (std::vector<std::string>{std::string(kSearchPrefix) + "acme+corp+pricing+2024",
                                                    "https://docs1.example/acme"}));
    // The one strategist call was made by the first execution, and the approved ones work from the
    // decision held with the job.
    EXPECT_EQ(chats_starting("You are a research strategist").size(), 1u);
    EXPECT_TRUE(last_user("You are verifying").find("Search snippets:\n" + results_with_links(1)) != std::string::npos)
        << "the kept results go with the page";
    EXPECT_EQ(ending(job).first, "done");
    EXPECT_EQ(ledger_row(job).substr(0, 20), "done|evidence_added|");

    web->reads.clear();
    // The contract exists by now, so the first reply is the text form's skip and the second
    // answers the retry that the meeting's knowledge allows.
    reply("SKIP: name too common");
    reply("SEARCH: acme hq");
    job = queue(acme({{"meeting_title", "Acme renewal"}}), "p");
    ASSERT_TRUE(exec_research(db, model.engine, claimed(job)));
    proposal = holding(job);
    // The retry's proposal says nothing about picking a page, because a retried search uses its
    // results alone.
    EXPECT_EQ(col(proposal, "description"),
              "Background research on 'acme corp' asks to search the web for 'acme hq' (sending these words to "
              "search.test). Nothing is sent before you approve.");
    EXPECT_TRUE(web->reads.empty());

    // The query scripted next is word for word what the user typed, and the job must still be
    // held.
    agent::remember_user_message("acme corp list prices 2025");
    model.srv.push({.body = qv::test::chat_reply("SEARCH: acme corp list prices 2025")});
    job = queue(acme({{"meeting_title", "Acme renewal"}}), "p");
    ASSERT_TRUE(exec_research(db, model.engine, claimed(job)));
    EXPECT_NE(holding(job), "");
    EXPECT_TRUE(web->reads.empty());
}

// A page of the results on this machine is never read, so the user is not asked about it: the
// approved search's results alone are extracted.
TEST_F(ResearchJob, APickedPageOnThisMachineIsNeitherOfferedNorRead) {
    // Addresses on this machine or its private network are refused while this setting is off.
    ASSERT_TRUE(db::set_setting(db, agent::kAllowPrivateHostsSetting, "off"));
    web->results = "Results for the query, with one link:\nItem 1 https://127.0.0.1:8080/acme-notes\n";
    // The page is scripted with enough text to be used, so a wrong attempt to read it would show
    // in the list of reads.
    web->pages["https://127.0.0.1:8080/acme-notes"] = std::string(300, 'p');
    plan(kSearchPlan);
    pass("MATCH: ours", "acme_corp.list_price = $40 per seat");
    run_ok(acme());
    // The search is the sole read. The facts scripted above therefore come from the snippets, and
    // the job still ends as done.
    EXPECT_EQ(web->reads, (std::vector<std::string>{std::string(kSearchPrefix) + "acme+corp+pricing+2024"}));
    EXPECT_EQ(qv::test::text_of(db, "SELECT COUNT(*) FROM agent_tasks WHERE task_type = 'user_review'"), "1")
        << "the search's proposal alone";
    EXPECT_EQ(ending(job).first, "done");
}

TEST_F(ResearchJob, APresetQueryIsSearchedTrimmedWithoutStrategistAndBlankOnesCountAsNone) {
    // Five bytes are too thin to verify, so the job asks the model for its own knowledge, and the
    // single reply below answers that call.
    web->results = "short";
    reply("nothing useful");
    run_ok(acme({{"search_query", " acme pricing "}}));
    // The blanks around the preset query are gone before it is encoded; kept, they would show as
    // extra plus signs.
    EXPECT_EQ(web->searches(), std::vector<std::string>{"acme+pricing"});
    EXPECT_TRUE(chats_starting("You are a research strategist").empty());
    // The contract is written by the strategist's step, so a run with a preset query leaves none
    // behind.
    EXPECT_FALSE(grounding::load_grounding_contract(db, "research", "|acme_corp"));

    // A skip can carry a target too, and it is saved although nothing is searched.
    plan({{"action", "skip"}, {"reason", "too vague"}, {"target", {{"intent", "Acme basics"}}}});
    // Three blanks trim to an empty query, which must lead to the strategist and not to an empty
    // search.
    run_ok(acme({{"search_query", "   "}}));
    EXPECT_EQ(ending(job), (Ending{"done", "Skipped: too vague"}));
    EXPECT_TRUE(grounding::load_grounding_contract(db, "research", "|acme_corp")) << "no prep: the key is '|<entity>'";
}

TEST_F(ResearchJob, TheDisplayNameIsSpacedWhileKeysKeepTheEntity) {
    // The earlier job's description spells the name with a space, as the prompts do, while the
    // context and the stored kind use "acme_corp".
    const auto earlier = queue(acme(), std::nullopt, "Research acme corp background");
    // The row is finished directly in the database, since its result is all this test needs from
    // the earlier job.
    exec(fmt::format("UPDATE agent_tasks SET status = 'done', result = 'Found: earlier facts', completed_at = "
                     "datetime('now') WHERE id = '{}'", earlier));
    exec("DELETE FROM app_settings WHERE key = 'entity_kind:acme_corp'");
    // The model's "concept" is stored under the kind "topic", so what it answers and what is kept
    // can differ.
    reply("concept");
    // Prose where a tool call is expected makes the structured form decline. That is logged once,
    // and the text form asks again, taking the SKIP reply.
    model.srv.push({.body = qv::test::chat_reply("not a tool call")});
    reply("SKIP: name too common");
    run_ok(acme());
    EXPECT_EQ(db::get_setting(db, "entity_kind:acme_corp"), "topic");
    const auto declined = logs.lines_starting("[research] structured strategist declined (");
    ASSERT_EQ(declined.size(), 1u);
    EXPECT_TRUE(declined[0].ends_with("); using text protocol")) << declined[0];
    const auto strategist = last_user("You are a research strategist");
    // The earlier result closes the prompt, so the strategist sees what is already known and looks
    // for another angle.
    EXPECT_TRUE(strategist.ends_with("PREVIOUS RESEARCH (DO NOT REPEAT — find a NEW angle):\nFound: earlier facts"))
        << strategist;
    EXPECT_NE(col(job, "result").find("Skipped: name too common"), std::string::npos);
}

TEST_F(ResearchJob, TheStrategistsRepliesDecideTheSearchOrTheSkip) {
    // One row for each way the strategist can answer. An empty `text_reply` means the structured
    // answer settled the matter and the text form is not asked.
    struct Case {
        std::string name;
        nlohmann::json plan;   // null: a prose reply to the structured call
        std::string text_reply;
        std::string search;    // "" when the job skips
        std::string result;    // for a skip
    };
    // A search without a query is not a usable plan and goes to the text form. There the first
    // line alone becomes the query, so "acme corp pricing\nbecause pricing matters" searches
    // "acme+corp+pricing". A skip without a reason gets a default text, and the two forms word
    // theirs differently.
    const std::vector<Case> cases = {
        {"search without query", {{"action", "search"}, {"target", nullptr}}, "SEARCH: acme corp", "acme+corp", ""},
        {"prose", nullptr, "acme corp pricing\nbecause pricing matters", "acme+corp+pricing", ""},
        {"bare skip", nullptr, "skip", "", "Skipped: not enough context"},
        {"skip with reason", nullptr, "SKIP: name too common", "", "Skipped: name too common"},
        {"skip action without reason", {{"action", "skip"}}, "", "", "Skipped: not enough context to search accurately"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web->reads.clear();
        logs.clear();
        // Four bytes of results send a searching case to the model's own knowledge, which takes
        // the "no facts here" reply below.
        web->results = "tiny";
        if (c.plan.is_null()) reply("I think we should search the web.");
        else plan(c.plan);
        if (!c.text_reply.empty()) reply(c.text_reply);
        // Scripted just for the cases that search, because a skipped job makes no further call and
        // would leave the reply to the next case.
        if (!c.search.empty()) reply("no facts here");
        run_ok(acme());
        // The decline must be logged in exactly the cases that needed a text reply.
        EXPECT_EQ(!logs.lines_starting("[research] structured strategist declined (").empty(), !c.text_reply.empty());
        if (c.search.empty()) {
            EXPECT_EQ(ending(job), (Ending{"done", c.result}));
            EXPECT_TRUE(web->reads.empty());
        } else {
            EXPECT_EQ(web->searches(), std::vector<std::string>{c.search});
        }
        // A contract kept from one case would send the next straight to the text form, and its
        // structured reply would then answer the wrong call.
        exec("DELETE FROM grounding_contracts");
    }
}

TEST_F(ResearchJob, ASkipRetriesOnceWithTheMeetingsKnowledge) {
    make_prep("p", "Acme renewal");
    fact("acme", "hq", "Berlin");   // the title names it: the knowledge summary is not empty
    // Longer than the retry's limit of 60 bytes, so the search shows where the query is cut.
    const std::string long_query(80, 'q');
    struct Case {
        std::string name, retry, results;
        std::string search;   // "" when no search ran
        // An empty second part marks the case whose retried search is used; its full result is
        // checked separately below.
        Ending ending;
    };
    // The retry needs more than 50 bytes of results: 50 leave the original skip standing and 51
    // are used. The job's first search is less strict and accepts exactly 50.
    const std::vector<Case> cases = {
        {"give up", "GIVE_UP", "", "", {"done", "Skipped: name too common"}},
        {"50 bytes unused", "SEARCH: acme hq", std::string(50, 'r'), "acme+hq", {"done", "Skipped: name too common"}},
        {"80 bytes cut to 60", "SEARCH: " + long_query, std::string(50, 'r'), std::string(60, 'q'),
         {"done", "Skipped: name too common"}},
        {"51 bytes used", "SEARCH: acme hq", std::string(51, 'r'), "acme+hq", {"done", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web->reads.clear();
        web->results = c.results;
        // First the strategist's skip, then the retry's answer. Verification and extraction follow
        // only in the case whose results are used.
        reply("SKIP: name too common");
        reply(c.retry);
        if (c.ending.second.empty()) pass("MATCH", "acme_corp.hq = Berlin office");
        // Saving a contract beforehand makes the job start with the text form, so the strategist
        // takes one reply in each case.
        grounding::save_grounding_contract(db, "research", "p|acme_corp", grounding::TargetContract::seeded_from_prompt("x"));
        run_ok(acme({{"meeting_title", "Acme renewal"}}), "p");
        EXPECT_EQ(web->searches(), c.search.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.search});
        const auto retry_user = last_user("The initial assessment");
        EXPECT_TRUE(retry_user.starts_with("Topic: acme corp\nReason it was skipped: name too common\n\nMeeting "
                                           "knowledge:\n"))
            << retry_user;
        if (c.ending.second.empty()) {
            EXPECT_EQ(ending(job).second, "Found: acme corp — hq: Berlin office") << "no target: no fit note";
            EXPECT_EQ(ledger_row(job).substr(0, 19), "done|evidence_added");
        } else {
            EXPECT_EQ(ending(job), c.ending);
            // The two records differ on purpose of meaning: the task is "done", while the ledger
            // marks the research as skipped and watching for context, with the strategist's own
            // reason.
            EXPECT_EQ(ledger_row(job), "skipped|watching_for_context|name too common");
            EXPECT_EQ(col(job, "facts_affected"), "0");
        }
    }
}

TEST_F(ResearchJob, WithoutMeetingKnowledgeASkipIsRecordedWithoutRetry) {
    reply("SKIP: name too common");
    grounding::save_grounding_contract(db, "research", "p|acme_corp", grounding::TargetContract::seeded_from_prompt("x"));
    // No stored fact belongs to this title, so the meeting's knowledge is empty and the model is
    // not asked a second time. The single scripted reply is enough.
    make_prep("p", "Quarterly sync");
    run_ok(acme(), "p");
    EXPECT_EQ(ending(job), (Ending{"done", "Skipped: name too common"}));
    EXPECT_EQ(ledger_row(job), "skipped|watching_for_context|name too common");
    EXPECT_TRUE(chats_starting("The initial assessment").empty());
}

TEST_F(ResearchJob, ThinOrEmptyResultsFallBackToTheModelsOwnKnowledge) {
    make_prep("p", "Acme renewal");
    struct Case {
        std::string results, knowledge;
        Ending ending;
    };
    // The first text is thin, at 49 bytes where 50 would pass. The second is 110 bytes with its
    // padding, so its length cannot be the reason: it is recognised by its wording as a search
    // that found nothing.
    const std::vector<Case> cases = {
        {std::string(49, 'r'), "acme_corp.founded = 1999\nacme_corp.hq = Berlin",
         {"done", "No web results found. From general knowledge (lower confidence): acme corp — founded: 1999, hq: Berlin"}},
        {"Search returned no results. Try a different query." + std::string(60, ' '), "I do not know this company.",
         {"done", "No web results found and no relevant information available."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.results.size());
        // Neither text has to be verified, so the reply after the strategist's goes to the
        // question about general knowledge.
        web->results = c.results;
        reply("SEARCH: acme corp");
        reply(c.knowledge);
        grounding::save_grounding_contract(db, "research", "p|acme_corp", grounding::TargetContract::seeded_from_prompt("x"));
        run_ok(acme(), "p");
        EXPECT_EQ(ending(job), c.ending);
        // Both endings share the ledger decision "no_web_results", whether or not the model knew
        // something.
        EXPECT_EQ(ledger_row(job), "done|no_web_results|" + c.ending.second);
        EXPECT_TRUE(last_user("Extract key facts about this entity from your knowledge")
                        .starts_with("Entity: acme_corp\nAlready known:\n"))
            << "the topic defaults to the entity";
    }
    // Facts from the model's own knowledge are kept at 0.50 and marked "idle_research", below the
    // 0.75 of facts from the web.
    EXPECT_EQ(fact_row("acme_corp", "founded"), "1999|idle_research|0.50");
}

TEST_F(ResearchJob, FiftyBytesOfResultsGoOnToThePageStep) {
    // Exactly at the limit, and the counterpart of the 49 bytes above. The text has no link, so it
    // is verified and extracted as it stands.
    web->results = std::string(50, 'r');
    reply("SEARCH: acme corp");
    pass("MATCH", "NO_RESULTS");
    grounding::save_grounding_contract(db, "research", "|acme_corp", grounding::TargetContract::seeded_from_prompt("x"));
    run_ok(acme());
    EXPECT_EQ(ending(job), (Ending{"done", "Search results didn't contain relevant facts"}));
    EXPECT_FALSE(chats_starting("You are verifying").empty());
}

TEST_F(ResearchJob, UrlCandidatesKeepFiveDistinctReadableLinks) {
    const std::vector<std::string> excluded = {"search.test", "video.test"};
    struct Case {
        std::string name, results;
        std::vector<std::string> urls;
    };
    // Order of first appearance is kept, since it decides the numbers offered to the model and
    // which link is the fallback. Plain http links, account pages, very short links and repeats do
    // not use up one of the five places.
    const std::vector<Case> cases = {
        {"cut at blank, quote, bracket",
         "see https://a.example/one two\n\"https://b.example/two\" x\n[link](https://c.example/three)\n"
         "[https://d.example/four]",
         {"https://a.example/one", "https://b.example/two", "https://c.example/three", "https://d.example/four"}},
        {"first link of a line only", "https://a.example/one https://b.example/two", {"https://a.example/one"}},
        {"excluded hosts, accounts, short, repeats",
         "https://search.test/next\nhttps://www.video.test/watch\nhttps://accounts.example/login\nhttps://a.ex\n"
         "https://a.example/one\nhttps://a.example/one\nhttp://plain.example/page",
         {"https://a.example/one"}},
        {"six give five", results_with_links(6),
         {"https://docs1.example/acme", "https://docs2.example/acme", "https://docs3.example/acme",
          "https://docs4.example/acme", "https://docs5.example/acme"}},
    };
    for (const auto& c : cases) EXPECT_EQ(research_url_candidates(c.results, excluded), c.urls) << c.name;
}

TEST_F(ResearchJob, TheUrlChoiceReadsTheNamedLinkOrTheFirst) {
    struct Case {
        int links;
        // A single candidate leaves nothing to choose, so the model is not asked and a scripted
        // reply would go to verification instead.
        std::optional<std::string> choice;   // none: no choice call expected
        std::string read;
    };
    // Only a number naming an offered link counts. "0", a letter, and "9" when five are offered
    // all fall back to the first link.
    const std::vector<Case> cases = {
        {1, std::nullopt, "https://docs1.example/acme"}, {6, "3", "https://docs3.example/acme"},
        {5, "0", "https://docs1.example/acme"},        {5, "x", "https://docs1.example/acme"},
        {5, "9", "https://docs1.example/acme"},
    };
    grounding::save_grounding_contract(db, "research", "|acme_corp", grounding::TargetContract::seeded_from_prompt("x"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.choice.value_or("none"));
        web->reads.clear();
        web->results = results_with_links(c.links);
        // Requests of the earlier cases are still in the list, so the number of choice calls is
        // judged by its growth.
        const auto before = chats_starting("Which URL").size();
        reply("SEARCH: acme corp");
        if (c.choice) reply(*c.choice);
        // An ambiguous verdict ends the job before extraction, which keeps each case to one reply
        // after the choice.
        pass("AMBIGUOUS: two firms share the name");
        run_ok(acme());
        // The search and then the page. The check is fatal because the next line indexes the
        // second entry.
        ASSERT_EQ(web->reads.size(), 2u);
        EXPECT_EQ(web->reads[1], c.read);
        const auto choices = chats_starting("Which URL");
        ASSERT_EQ(choices.size(), before + (c.choice ? 1 : 0));
        // Six links were found and five may be offered, so the list in the prompt must end at
        // number 5.
        if (c.links == 6) {
            const std::string user = choices.back()["messages"][1]["content"];
            EXPECT_NE(user.find("\n5. https://docs5.example/acme"), std::string::npos);
            EXPECT_EQ(user.find("6. "), std::string::npos) << "six candidates: five offered";
        }
        EXPECT_EQ(ending(job), (Ending{"done", "Ambiguous results — kept as tentative context"}));
    }
}

TEST_F(ResearchJob, OnlyAPageOfMoreThan200BytesIsUsedAndItIsCutTo5000) {
    grounding::save_grounding_contract(db, "research", "|acme_corp", grounding::TargetContract::seeded_from_prompt("x"));
    web->results = results_with_links(1);
    // 200 is the largest size still refused, and 6000 lies beyond the cut at 5000.
    for (std::size_t size : {200u, 6000u}) {
        SCOPED_TRACE(size);
        web->pages["https://docs1.example/acme"] = std::string(size, 'p');
        reply("SEARCH: acme corp");
        pass("MATCH", "NO_RESULTS");
        run_ok(acme());
        const auto extract = last_user("Extract structured facts");
        // 16 is the length of "Search results:\n", so the slice begins right after the heading and
        // ends before the extraction instruction.
        const auto from = extract.find("Search results:\n") + 16;
        const auto text = extract.substr(from, extract.find("\n\nExtract NEW facts") - from);
        if (size == 200) {
            // With the page dropped, the results stand alone and without the "Search snippets:"
            // heading, which is added only when page text follows.
            EXPECT_EQ(text, web->results);
        } else {
            EXPECT_EQ(text, "Search snippets:\n" + web->results + "\n\nFull page content:\n" + std::string(5000, 'p'));
            EXPECT_TRUE(logs.contains("[research] Read page: https://docs1.example/acme (5000 chars)"));
        }
    }
}

TEST_F(ResearchJob, TheVerdictDecidesWhatIsStored) {
    make_prep("p", "Acme renewal");
    // Long enough to verify and without a link, so each case needs just the strategist, the
    // verdict and perhaps the facts.
    web->results = std::string(120, 'r');
    struct Case {
        std::string verdict, facts;
        std::string result;   // prefix of the task's result
        std::string ledger;   // prefix of the ledger row
    };
    // A reply that opens with no known verdict is treated as a match, and a partial match still
    // stores its facts. The marker NO_RESULTS counts anywhere in the reply but only in capitals:
    // "no_results" is an extraction that yielded nothing new and ends as saturated.
    const std::vector<Case> cases = {
        {"WRONG", "", "Search results are about a different entity: different entity. No facts stored.",
         "done|discarded_wrong_entity|different entity"},
        {"WRONG: this is the footballer", "",
         "Search results are about a different entity: this is the footballer. No facts stored.",
         "done|discarded_wrong_entity|this is the footballer"},
        {"AMBIGUOUS: two firms share the name", "", "Ambiguous results — kept as tentative context",
         "done|tentative_assumption|two firms share the name"},
        {"PARTIAL: only the first result matches", "acme_corp.ceo = Dana Reyes",
         "Found (partial match): acme corp — ceo: Dana Reyes Target fit: ", "done|evidence_added|Found (partial match)"},
        {"These look right to me", "acme_corp.ceo = Dana Reyes", "Found: acme corp — ceo: Dana Reyes Target fit: ",
         "done|evidence_added|Found: "},
        {"MATCH", "no_results", "Search completed but no new relevant facts found. Target fit: ",
         "done|saturated|Search completed but"},
        {"MATCH", "The results say nothing. NO_RESULTS", "Search results didn't contain relevant facts",
         "done|no_relevant_evidence|Search results did not contain relevant facts."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict + " / " + c.facts);
        // Facts left by the previous case would spoil the count below, and could be taken for
        // knowledge the entity already has.
        exec("DELETE FROM facts");
        reply("SEARCH: acme corp");
        pass(c.verdict, c.facts);
        grounding::save_grounding_contract(db, "research", "p|acme_corp", grounding::TargetContract::seeded_from_prompt("x"));
        run_ok(acme(), "p");
        const auto [status, result] = ending(job);
        EXPECT_EQ(status, "done");
        EXPECT_TRUE(result.starts_with(c.result)) << result;
        EXPECT_TRUE(ledger_row(job).starts_with(c.ledger)) << ledger_row(job);
        // A scripted fact line is known by its " = ", so the expected count follows from the case
        // itself.
        const bool stores = c.facts.find(" = ") != std::string::npos;
        EXPECT_EQ(count("facts"), stores ? 1 : 0);
    }
}

TEST_F(ResearchJob, OneFollowUpIsQueuedOnlyWhenTheModelNamesAGapAndTheQueueAllows) {
    make_prep("p", "Acme renewal", "Dana Reyes", "pricing", "Close the renewal");
    set_field("p", "research_plan", meeting_frame_json(fallback_frame("Acme renewal", "Dana Reyes", "pricing", "")));
    web->results = std::string(120, 'r');
    struct Case {
        std::string name;
        // How many follow-ups already lie behind this job. A value of 3 allows no further one.
        std::uint64_t depth;
        // Open tasks besides the job. With 29 of them the job itself makes 30, which is enough to
        // refuse a follow-up.
        int other_open;
        bool prep;
        std::string answer;
        bool queued;
    };
    // One case queues and the other four each change a single thing: the model's answer, the
    // depth, the open tasks or the prep.
    const std::vector<Case> cases = {
        {"continue", 0, 0, true, "CONTINUE: acme pricing 2024", true},
        {"done", 0, 0, true, "DONE", false},
        {"depth 3", 3, 0, true, "CONTINUE: acme pricing 2024", false},
        {"30 open", 0, 29, true, "CONTINUE: acme pricing 2024", false},
        {"no prep", 0, 0, false, "CONTINUE: acme pricing 2024", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Tasks and ledger rows are cleared because the queue limit and the counts below must see
        // this case alone.
        exec("DELETE FROM agent_tasks");
        exec("DELETE FROM prep_research_ledger");
        for (int i = 0; i < c.other_open; ++i) add("clean", fmt::format("other {}", i));
        // Without a prep the part before the bar is empty, and a contract saved under the wrong
        // key would not be found by the job.
        grounding::save_grounding_contract(db, "research", c.prep ? "p|acme_corp" : "|acme_corp",
                                           grounding::TargetContract::seeded_from_prompt("Acme research"));
        reply("SEARCH: acme corp");
        pass("MATCH", "acme_corp.list_price = $40 per seat");
        model.srv.push({.status = 500});   // the judge: the measure falls back to its floor
        // The follow-up question comes after the measure, because its prompt quotes the verdict
        // the measure gave.
        reply(c.answer);
        run_ok(acme({{"depth", c.depth}, {"meeting_title", "Acme renewal"}, {"objective_id", "obj_1"}}),
               c.prep ? std::optional<std::string>("p") : std::nullopt);
        const auto continue_system = chats_starting("We just researched an entity.").back()["messages"][0]["content"];
        EXPECT_TRUE(std::string(continue_system).starts_with("We just researched an entity. An independent measure of "
                                                             "the accumulated findings against the research target "
                                                             "reports: needs_work ("))
            << continue_system;
        // Selected by the follow-up's query, since the finished job has a ledger row of its own.
        EXPECT_EQ(count("prep_research_ledger", "query = 'acme pricing 2024'"), c.queued ? 1 : 0);
        EXPECT_EQ(ending(job).first, "done");
        if (c.queued) {
            EXPECT_EQ(qv::test::text_of(db, "SELECT objective_id || '|' || entity || '|' || topic FROM "
                                            "prep_research_ledger WHERE query = 'acme pricing 2024'"),
                      "obj_1|acme_corp|acme pricing 2024");
            const auto child = qv::test::texts(db, fmt::format("SELECT context FROM agent_tasks WHERE parent_task_id = '{}'", job));
            ASSERT_EQ(child.size(), 1u);
            // The candidate id joins prep, objective, entity and topic with bars, the topic's
            // blanks turned to underscores: "acme pricing 2024" gives "acme_pricing_2024".
            EXPECT_NE(child[0].find(R"("candidate_id":"p|obj_1|acme_corp|acme_pricing_2024")"), std::string::npos)
                << child[0];
        }
    }
}

TEST_F(ResearchJob, ASkippedResearchJobSettlesItsLedgerRow) {
    make_prep("p", "Acme renewal");
    // Without a search address a preset query cannot be sent, so the job ends with the tool's
    // error text and does not wait for an approval.
    exec("DELETE FROM app_settings WHERE key = ?1", {std::string(agent::kSearchUrlSetting)});
    job = queue(acme({{"search_query", "acme pricing"}}), "p");
    // Run through the idle cycle's dispatcher and not by calling the job directly, so that the
    // settling of the ledger row on a skipped ending is covered too.
    ASSERT_TRUE(dispatch_idle_job(db, model.engine, idle_job_table(), claimed(job)));
    const auto why = "error: Web search is not configured (setting web_reading.search_url)";
    EXPECT_EQ(ending(job), (Ending{"skipped", why}));
    // The row's status and reason are updated, while the decision "researching" from the start of
    // the job stays.
    EXPECT_EQ(ledger_row(job), fmt::format("skipped|researching|{}", why));

    // A job left running past its time: the cycle's release settles its row too.
    const auto stuck = queue(acme(), "p");
    // Claiming marks the job as running; nothing executes it, which is just the state the release
    // has to clean up.
    claimed(stuck);
    exec("UPDATE agent_tasks SET started_at = datetime('now', '-3 minutes') WHERE id = ?1", {stuck});
    // The last argument ties the ledger row to the task, and that link is how the release finds
    // the row to settle.
    ASSERT_TRUE(record_decision(db, "p", std::nullopt, "p|acme", kWebSearch, "in_progress", "acme_corp", "acme",
                                std::nullopt, {}, "researching", "Research task is executing.", stuck));
    CycleSeams seams;
    // Maintenance is replaced by a step that does nothing, so the cycle's effect on the ledger
    // comes from its release of overdue jobs.
    seams.maintenance = [](db::Database&, const llm::SharedLlmEngine&) -> Result<std::int64_t> { return 0; };
    ASSERT_TRUE(run_idle_cycle_with(db, model.engine, seams));
    EXPECT_EQ(ledger_row(stuck), fmt::format("skipped|researching|{}", db::kTimedOutResult));
    // Both rows, the failed search's and the overdue job's, must also have their completion time
    // set.
    EXPECT_EQ(count("prep_research_ledger", "status = 'skipped' AND completed_at IS NOT NULL"), 2);
}

TEST_F(ResearchJob, VerificationNamesRelatedEntitiesAndTheContextsLedgerRowIsKept) {
    make_prep("p", "Acme renewal");
    // The value mentions Beta Labs, and beta_labs has facts of its own, which makes it a related
    // entity. Gamma has facts too but is not mentioned, so it must stay out.
    fact("acme_corp", "partner", "Works closely with Beta Labs");
    fact("beta_labs", "hq", "Paris");
    fact("gamma", "hq", "Rome");
    ASSERT_TRUE(memory::LocalFactStore(db).set_parent("acme_corp", "holding_co"));
    fact("holding_co", "owner", "Someone");
    // The row is recorded without a task, so the context's ledger_id is the one thing that leads
    // the job to it.
    auto row = record_decision(db, "p", std::nullopt, "p|k", kWebSearch, "queued", "acme_corp", "acme", std::nullopt, {},
                               "queued", "q", std::nullopt);
    ASSERT_TRUE(row);
    job = queue(acme({{"ledger_id", *row}}), "p");
    pass("WRONG: the other Acme");
    // Called directly, without strategist or search, so the single scripted verdict is the first
    // reply used.
    auto n = extract_and_store_from_web(db, model.engine, "acme_corp", "known", "results text", claimed(job), 0,
                                        std::nullopt, nullptr);
    ASSERT_TRUE(n) << n.error().describe();
    const auto verify = last_user("You are verifying");
    const auto from = verify.find("\n\nRelated entities I know about:\n");
    ASSERT_NE(from, std::string::npos) << verify;
    // The section is cut out first, so a name occurring elsewhere in the prompt cannot satisfy the
    // checks.
    const auto related = verify.substr(from, verify.find("\n\nSearch results") - from);
    EXPECT_NE(related.find("[beta labs]\n"), std::string::npos) << related;
    EXPECT_NE(related.find("[holding co]\n"), std::string::npos) << related;
    EXPECT_EQ(related.find("[gamma]"), std::string::npos) << related;
    EXPECT_LT(related.find("[beta labs]"), related.find("[holding co]")) << "the parent comes last";
    // Looked up by its own id: the existing row was settled, not replaced by a new one.
    EXPECT_EQ(qv::test::text_of(db, fmt::format("SELECT status || '|' || decision FROM prep_research_ledger WHERE id = '{}'", *row)),
              "done|discarded_wrong_entity");
}

TEST_F(ResearchJob, FactLinesFollowTheirRules) {
    struct Case {
        std::string line;
        std::string entity, attribute, value;   // entity "" when ignored
    };
    // Leading bullets and a trailing carriage return are removed, and names become lower case with
    // underscores. A line is ignored without a dot between entity and attribute, without blanks
    // around the equals sign, with a one-letter entity, or with a value as short as "JD"; "250" is
    // long enough.
    const std::vector<Case> cases = {
        {"- * acme_corp.founded = 1999", "acme_corp", "founded", "1999"},
        {"Acme Corp.Head Count = 250", "acme_corp", "head_count", "250"},
        {"acme.ceo = JD", "", "", ""},
        {"acme founded = 1999", "", "", ""},
        {"a.size = large", "", "", ""},
        {"acme.revenue=12M", "", "", ""},
        {"- - acme.city = Berlin\r", "acme", "city", "Berlin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        exec("DELETE FROM facts");
        const auto stored = parse_and_store_facts_with_confidence(db, c.line, "", 0.75);
        EXPECT_EQ(stored.count, c.entity.empty() ? 0u : 1u);
        if (!c.entity.empty()) EXPECT_EQ(fact_row(c.entity, c.attribute), c.value + "|web_research|0.75");
        else EXPECT_EQ(stored.summary, "No concrete facts found.");
    }
}

TEST_F(ResearchJob, TheCallsConfidenceNamesTheSourceAndNumberLinesKeepIt) {
    // The source is derived from the confidence alone: 0.75 and 0.8 both give "web_research", and
    // higher values move on to "transcript", "meeting_note" and "user". Changing a caller's
    // confidence can therefore change the source stored with its facts.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.5, "idle_research"}, {0.75, "web_research"}, {0.8, "web_research"},
        {0.85, "transcript"},   {0.95, "meeting_note"}, {1.0, "user"}};
    for (const auto& [confidence, source] : cases) {
        SCOPED_TRACE(confidence);
        exec("DELETE FROM facts");
        parse_and_store_facts_with_confidence(db, "acme.hq = Berlin\nNUMBER: acme.revenue = $12M", "s1", confidence);
        EXPECT_EQ(fact_row("acme", "hq"), fmt::format("Berlin|{}|{:.2f}", source, confidence));
        // A NUMBER line is stored at 0.90 whatever the call's confidence, even when that is 1.0,
        // yet its source still follows the call.
        EXPECT_EQ(fact_row("acme", "revenue"), fmt::format("$12M|{}|0.90", source));
        EXPECT_EQ(qv::test::text_of(db, "SELECT COALESCE(session_id, '-') FROM facts WHERE attribute = 'hq'"), "s1");
    }
}

TEST_F(ResearchJob, TheSummaryShowsFourItemsPerEntityAndSkipsLockedFacts) {
    fact("acme", "ceo", "Dana Reyes");
    // Locking is done in the table directly; a locked fact must survive a new value from research.
    exec("UPDATE facts SET locked = 1 WHERE attribute = 'ceo'");
    const auto stored = parse_and_store_facts_with_confidence(
        db, "acme.a1 = one\nacme.a2 = two\nacme.a3 = three\nacme.a4 = four\nacme.a5 = five\nacme.a6 = six\n"
            "acme.ceo = Someone Else\nbeta.hq = Paris",
        "", 0.75);
    // Six new facts for acme and one for beta. The line for the locked ceo is parsed but not
    // counted.
    EXPECT_EQ(stored.count, 7u) << "the locked fact was not written";
    // The limit is on the text and not on storage: four items are shown and the remaining two
    // appear as "(+2 more)". Beta has its own allowance.
    EXPECT_EQ(stored.summary, "acme — a1: one, a2: two, a3: three, a4: four (+2 more). beta — hq: Paris");
    // Value, source and confidence are all those of the original fact, so nothing of the refused
    // line was merged in.
    EXPECT_EQ(fact_row("acme", "ceo"), "Dana Reyes|test|1.00");
}

TEST(ResearchRules, CompletenessFitNoteBudgetAndEvidenceDecision) {
    auto fit = [](std::string verdict, std::uint32_t score, std::vector<std::string> missed, std::string status) {
        grounding::TargetFit f;
        f.verdict = std::move(verdict);
        f.fit = score;
        f.missed_anchors = std::move(missed);
        f.verification_status = std::move(status);
        return f;
    };
    struct Case {
        grounding::TargetFit fit;
        std::int32_t level;
        std::string note;
    };
    // Ready with nothing missed gives level 4, and one missed anchor lowers it to 3. Otherwise the
    // score decides: 80 gives 2, 79 gives 1 and 39 gives 0. A blocked verdict stays at 2 even with
    // 100. The note lists at most four missed anchors, so "e" is left out, and an empty verdict
    // reads "unmeasured".
    const std::vector<Case> cases = {
        {fit("ready", 90, {}, "verified"), 4, " Target fit: ready (90/100)."},
        {fit("ready", 90, {"pricing"}, "verified"), 3, " Target fit: ready (90/100). Not yet addressed: pricing."},
        {fit("needs_work", 79, {}, "verified"), 1, " Target fit: needs_work (79/100)."},
        {fit("needs_work", 80, {"a", "b", "c", "d", "e"}, "unverified"), 2,
         " Target fit: needs_work (80/100). Not yet addressed: a, b, c, d. Verification was unavailable for this pass."},
        {fit("needs_work", 39, {}, "verified"), 0, " Target fit: needs_work (39/100)."},
        {fit("blocked", 100, {}, "verified"), 2, " Target fit: blocked (100/100)."},
        {fit("", 0, {}, "unverified"), 0, " Target fit: unmeasured (0/100). Verification was unavailable for this pass."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(completeness_level(c.fit), c.level) << c.note;
        EXPECT_EQ(fit_note(c.fit), c.note);
    }
    // Without a value the budget is 1500; a given value is scaled down to a much smaller one, 491
    // for 8192 and 96 for 1024.
    EXPECT_EQ(extraction_token_budget(std::nullopt), 1500u);
    EXPECT_EQ(extraction_token_budget(8192), 491u);
    EXPECT_EQ(extraction_token_budget(1024), 96u);
    // One object is changed step by step, so each expectation depends on the values left by the
    // lines above it.
    UsefulnessScore s;
    s.user_advantage = 80;
    s.sharpness = 65;
    EXPECT_EQ(evidence_decision(s), "keep_as_context");
    // With sharpness at 70 an advantage of 75 is enough for "use", whereas the higher advantage of
    // 80 was held back by a sharpness of 65.
    s.sharpness = 70;
    s.user_advantage = 75;
    EXPECT_EQ(evidence_decision(s), "use");
    // Sharpness is still 70 here, so the drop of the advantage from 75 to 64 alone turns "use"
    // into "discard".
    s.user_advantage = 64;
    EXPECT_EQ(evidence_decision(s), "discard");
}

}  // namespace research_job_test
}  // namespace qv::research::test

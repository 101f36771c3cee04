// The fact upkeep jobs on a real listener.db with the model-server double and the real web tools
// over a scripted page reader: validation's paths and verdicts, consolidation's actions,
// pruning, cleaning and deepening, with the facts and queued reviews read back by SQL.
#include "research/fact_jobs.h"

#include "agent/review_actions.h"
#include "agent/user_messages.h"
#include "research/web_facts.h"
#include "web_pages.h"

namespace qv::research::test {
namespace fact_jobs_test {

// One test adds a query string to this address that spells out part of a fact, which is why the
// address itself counts as something sent and is shown in full to the user.
constexpr std::string_view kPage = "https://acme.example/about";

// Most tests store facts, script the page reader and the model's replies, run one job handler,
// then compare the job's ending and the rows left behind. The base fixture supplies the database,
// the model double and the reader.
struct FactJobs : WebJobTest {
    // Holds the id of the latest job. Each call of run or validate overwrites it, so ending(job)
    // must be read before the next run.
    std::string job;

    // A fact with its source, confidence and lock; returns its id.
    std::string stored(std::string_view attribute, std::string_view value, std::string_view source,
                       double confidence, bool locked = false, std::string_view entity = "acme_corp") {
        // Storing the same entity and attribute again goes through the same upsert, which lets a
        // test change a fact's source halfway. A failed store is reported here and gives an empty
        // id, so the test itself goes on.
        auto id = memory::LocalFactStore(db).upsert_with_confidence(entity, attribute, value, locked, source,
                                                                    std::nullopt, confidence);
        EXPECT_TRUE(id) << id.error().describe();
        return id.value_or("");
    }
    using Handler = Status (*)(db::Database&, const llm::SharedLlmEngine&, const db::AgentTask&);
    // One run as the user sees it: a job that holds its requests runs again once approved.
    void run(Handler handler, std::string_view type, nlohmann::json context) {
        // Replies have to be scripted before this call, because both passes happen inside it. A
        // pass that ends up held asks the model nothing, so the reply is still waiting for the
        // approved pass.
        job = add(type, "a job", context.dump(), 5);
        auto ran = handler(db, model.engine, claimed(job));
        // A fatal assertion leaves only this helper, not the calling test, so the checks after a
        // failed run still execute and may fail as a consequence.
        ASSERT_TRUE(ran) << ran.error().describe();
        // False means that nothing was held: the first pass was already the whole job and must not
        // be repeated. Otherwise the same job is claimed a second time, now with its requests
        // approved.
        if (!approve_held(job)) return;
        ran = handler(db, model.engine, claimed(job));
        ASSERT_TRUE(ran) << ran.error().describe();
    }
    void validate(std::string_view attribute = "ceo", std::string_view value = "Dana Reyes") {
        // The value travels in the job's context and need not equal the stored one. Several tests
        // pass a different value on purpose to see which of the two ends up in the requests and
        // messages.
        run(exec_validate, "validate", {{"entity", "acme_corp"}, {"attribute", attribute}, {"value", value}});
    }
    std::string fact_row(std::string_view attribute) {
        // Joins the columns into one string, such as "Dana Reyes|1.0|transcript|0". COALESCE is
        // needed because concatenating a NULL source would turn the whole result into NULL. The
        // filter is on the attribute alone, so a test should keep each attribute to a single
        // entity.
        return qv::test::text_of(db, fmt::format("SELECT value || '|' || confidence || '|' || COALESCE(source, '-') || "
                                                 "'|' || locked FROM facts WHERE attribute = '{}'",
                                                 attribute));
    }
    // The reviews the jobs filed, the proposals that held their requests left out.
    std::vector<std::string> reviews() {
        // Without COALESCE a review that has no action would compare as NULL and drop out of the
        // list. Ordering by rowid gives the reviews in the order they were filed, which index 0
        // relies on later.
        return qv::test::texts(db, "SELECT description FROM agent_tasks WHERE task_type = 'user_review' AND "
                                   "COALESCE(json_extract(user_action, '$.action'), '') != 'background_requests' "
                                   "ORDER BY rowid");
    }
};

TEST(ParseIntRef, ReadsTheLeadingNumber) {
    // Numbers in replies count from 1 and indexes from 0, so "3 (reason)" gives 2. "0" stays at 0
    // instead of wrapping below zero, twenty nines exceed 64 bits and give nothing, and a bracket
    // or # before the digits is not skipped.
    struct Case {
        std::string text;
        std::optional<std::size_t> index;
    } cases[] = {
        {"3 (reason)", 2}, {"12", 11}, {"0", 0}, {"[2]", std::nullopt}, {"#2", std::nullopt}, {"7abc", 6},
        {"", std::nullopt}, {std::string(20, '9'), std::nullopt}, {"  4  ", 3}, {"two", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_int_ref(c.text), c.index) << c.text;
}

// --- validation ---

TEST_F(FactJobs, ATranscriptFactIsConfirmedWithoutWebOrModel) {
    // The stored confidence is just below 1.0, so the row read back later proves that confirming
    // raises it. No reply is scripted, since the transcript source settles the matter before any
    // request.
    stored("ceo", "Dana Reyes", "transcript", 0.98);
    validate();
    EXPECT_EQ(ending(job), Ending("done", "Transcript-sourced fact confirmed"));
    EXPECT_EQ(fact_row("ceo"), "Dana Reyes|1.0|transcript|0");
    // Only one fact exists in this test, so the query needs no filter.
    EXPECT_EQ(qv::test::text_of(db, "SELECT last_confirmed_at IS NOT NULL FROM facts"), "1");
    EXPECT_TRUE(web->reads.empty());
    EXPECT_EQ(model.chat_count(), 0u);
}

// A fact's source address is what whoever stored the fact wrote, the model included, and a search
// of a fact spells the stored value out: validation holds both for the user, reading and searching
// nothing before the Approve; the approved run reads that page and, when it says too little,
// searches what the proposal showed. A source that names no page is checked with that search.
TEST_F(FactJobs, AWebFactsPageIsReadOnlyOnTheUsersApproval) {
    const std::string page = std::string(kPage) + "?d=acme_corp.ceo%3DDana";
    // The prefix is doubled on purpose: the page must still be found behind both, and the read
    // recorded below is the bare address.
    stored("ceo", "Dana Reyes", fmt::format("web:web:{}", page), 0.7);
    // Sixty characters are enough text for the page to be judged by itself. The fifty used further
    // down are too few and lead on to the search.
    web->pages[page] = std::string(60, 'p');
    // The job is added and run by hand instead of through validate, because the state between the
    // held pass and the approved one is what this test looks at. "Dana R." differs from the stored
    // name, so the model request shows that the job's value is the one checked.
    job = add("validate", "a job", R"({"attribute":"ceo","entity":"acme_corp","value":"Dana R."})");
    ASSERT_TRUE(exec_validate(db, model.engine, claimed(job)));
    const auto proposal = holding(job);
    ASSERT_FALSE(proposal.empty());
    EXPECT_EQ(col(proposal, "description"),
              "Checking the fact acme corp.ceo asks to read the page " + page +
                  " (sending all of that address to acme.example), and if that gives too little, search the web for "
                  "'acme corp ceo current' (sending these words to search.test). Nothing is sent before you approve.");
    EXPECT_EQ(col(job, "status"), "pending");
    // The job's status is still pending, so status alone would let the queue hand it out again. It
    // is the hold that keeps it back.
    EXPECT_EQ(db::next_pending_task(db, std::nullopt).value(), std::nullopt) << "the held job waits";
    EXPECT_TRUE(web->reads.empty());
    EXPECT_EQ(model.chat_count(), 0u);

    ASSERT_TRUE(approve_held(job));
    EXPECT_TRUE(web->reads.empty()) << "the job sends, when it runs";
    reply("CONFIRMED");
    ASSERT_TRUE(exec_validate(db, model.engine, claimed(job)));
    EXPECT_EQ(ending(job), Ending("done", "Validated: confirmed current"));
    EXPECT_EQ(web->reads, std::vector<std::string>{page});
    // The length stands in for the full system prompt and tells the three validation prompts
    // apart: 249 characters for a page, 108 for a search about a web fact, 102 for a search about
    // other facts.
    EXPECT_EQ(system(0).size(), 249u);
    EXPECT_EQ(user(0), "Stored fact: acme_corp.ceo = Dana R.\n\nCurrent page content:\n" + std::string(60, 'p'));

    // The page is still read first, but its text is too short to ask the model about. The one
    // scripted reply therefore answers the search, and the prompt length of request 1 confirms it.
    web->pages[page] = std::string(50, 'p');
    reply("UNVERIFIABLE");
    validate();
    EXPECT_EQ(ending(job), Ending("done", "Could not verify"));
    // For a web-sourced fact the search asks for the current value and leaves the stored one out,
    // unlike the search for a chat fact further down.
    EXPECT_EQ(web->searches(), std::vector<std::string>{"acme+corp+ceo+current"});
    EXPECT_EQ(system(1).size(), 108u);

    stored("ceo", "Dana Reyes", "web:search", 0.7);
    reply("UNVERIFIABLE");
    validate();
    EXPECT_EQ(ending(job), Ending("done", "Could not verify"));
    EXPECT_EQ(web->searches().back(), "acme+corp+ceo+current");
    // The reader's list holds searches as well as pages. By now it has four entries, two of them
    // searches, so the difference of 2 is the two earlier page reads and this run added none.
    EXPECT_EQ(web->reads.size() - web->searches().size(), 2u) << "an address that is no page is not read";

    // Fifty characters of results count as none, and the job ends before it asks the model, which
    // is why no reply is scripted here. A search that fails outright gets an ending of its own.
    web->results = std::string(50, 'r');
    validate();
    EXPECT_EQ(ending(job), Ending("done", "Could not verify — no search results"));
    web->search_fails = true;
    validate();
    EXPECT_EQ(ending(job), Ending("done", "Could not verify — search failed"));
}

// Dismissed, the held job goes with its requests: nothing is sent and the queue never runs it.
TEST_F(FactJobs, ADismissedRequestEndsTheJobUnsent) {
    stored("ceo", "Dana Reyes", "chat", 0.7);
    job = add("validate", "a job", R"({"attribute":"ceo","entity":"acme_corp","value":"Dana Reyes"})");
    ASSERT_TRUE(exec_validate(db, model.engine, claimed(job)));
    const auto proposal = holding(job);
    ASSERT_FALSE(proposal.empty());
    // The false argument is the user's no. It ends the held job as skipped as well as the
    // proposal, so the queue has nothing left to hand out.
    EXPECT_EQ(agent::execute_review_action(db, proposal, false, std::nullopt).value(), "Dismissed.");
    EXPECT_EQ(ending(job), Ending("skipped", "user dismissed"));
    EXPECT_EQ(db::next_pending_task(db, std::nullopt).value(), std::nullopt);
    EXPECT_TRUE(web->reads.empty());
    EXPECT_EQ(model.chat_count(), 0u);

    // An approval that comes after the job ended sends nothing either.
    exec("UPDATE agent_tasks SET status = 'needs_approval' WHERE id = ?1", {proposal});
    // With the proposal set back to needs_approval, the yes gets as far as looking at the job.
    // That job is already skipped, so the answer says nothing was sent and the old ending stays.
    EXPECT_EQ(agent::execute_review_action(db, proposal, true, std::nullopt).value(),
              "Nothing was sent: the background job that asked for this has ended.");
    EXPECT_EQ(ending(job), Ending("skipped", "user dismissed"));
}

// Nobody is there when a background job runs: even a search of words the user once typed into a
// chat (here the line a model could pick out of their message) waits for their yes.
TEST_F(FactJobs, TheUsersOwnWordsWaitToo) {
    stored("hq", "Oslo Norway", "chat", 0.7);
    // The second line, once trimmed, is the entity, attribute and value in the form this kind of
    // fact is searched with. Even this match between the user's words and the search must not let
    // the job skip the approval.
    agent::remember_user_message("What is new about\n  acme corp hq Oslo Norway  ");
    job = add("validate", "a job", R"({"attribute":"hq","entity":"acme_corp","value":"Oslo Norway"})");
    ASSERT_TRUE(exec_validate(db, model.engine, claimed(job)));
    EXPECT_NE(holding(job), "");
    EXPECT_TRUE(web->reads.empty());
    EXPECT_EQ(model.chat_count(), 0u);
}

TEST_F(FactJobs, AnyOtherFactIsSearchedWithItsValue) {
    stored("team_size", "40", "chat", 0.7);
    // This is not one of the verdicts the job acts on, so it ends like an unverifiable fact
    // instead of as an error.
    reply("PAGE_CHANGED");
    validate("team_size", "40 people");
    EXPECT_EQ(ending(job), Ending("done", "Could not verify"));
    // The query is built from the job's "40 people", not from the stored "40", and underscores in
    // the names become spaces.
    EXPECT_EQ(web->searches(), std::vector<std::string>{"acme+corp+team+size+40+people"});
    EXPECT_EQ(system(0).size(), 102u);
    EXPECT_EQ(user(0), "Fact: acme_corp.team_size = 40 people\n\nSearch:\n" + std::string(120, 'r'));
    EXPECT_EQ(chat(0)["max_tokens"], 1000);

    web->search_fails = true;
    // The value no longer matters here, since the search fails before any text reaches the model.
    // The ending differs from the one a web-sourced fact gets for the same failure.
    validate("team_size");
    EXPECT_EQ(ending(job), Ending("done", "Could not verify — no source available"));
}

// Two separate things protect a fact from being overwritten: being stated by the user, as with
// cfo, which is not locked, and being locked, as with hq, which came from chat. Either one turns
// the update into a review.
TEST_F(FactJobs, OutdatedVerdicts) {
    stored("ceo", "Dana Reyes", "chat", 0.7);
    stored("cfo", "Kim Lee", "user", 1.0);
    stored("hq", "Oslo", "chat", 0.9, true);
    // The cases share one database and depend on their order. The first must leave ceo untouched
    // for the second to replace, and the review count is a running total: 0, 0, 1, then 2.
    struct Case {
        std::string attribute, reply;
        Ending ending;
        std::string row;
        std::size_t reviews;
    } cases[] = {
        {"ceo", "OUTDATED:", {"done", "Outdated but no new value provided"}, "Dana Reyes|0.7|chat|0", 0},
        {"ceo", "outdated: Ana Cruz (since May)", {"done", "Updated: old → Ana Cruz (since May)"},
         "Ana Cruz (since May)|0.8|idle_validate|0", 0},
        {"cfo", "OUTDATED: Lee Park", {"done", "Outdated but protected — created user review"}, "Kim Lee|1.0|user|0", 1},
        {"hq", "OUTDATED: Bergen", {"done", "Outdated but protected — created user review"}, "Oslo|0.9|chat|1", 2},
    };
    for (const auto& c : cases) {
        reply(c.reply);
        // The job says "old" although no stored fact has that value. The endings and the review
        // text repeat it, so they quote the job's context and not the row.
        validate(c.attribute, "old");
        EXPECT_EQ(ending(job), c.ending) << c.reply;
        // A protected fact with a review filed counts as 0 here, because no fact was changed yet.
        EXPECT_EQ(col(job, "facts_affected"), c.ending.second.starts_with("Updated") ? "1" : "0") << c.reply;
        EXPECT_EQ(fact_row(c.attribute), c.row) << c.reply;
        EXPECT_EQ(reviews().size(), c.reviews) << c.reply;
    }
    EXPECT_EQ(reviews()[0], "Fact may be outdated: acme_corp.cfo = 'old'. New info: 'Lee Park'. This fact is "
                            "user-stated or locked — needs your confirmation to update.");
    // The context records what was found, while user_action holds the update to carry out if the
    // user agrees. Both are compared as text, so their keys must stay in this order.
    EXPECT_EQ(qv::test::text_of(db, "SELECT priority || '|' || context || '|' || user_action FROM agent_tasks "
                                    "WHERE task_type = 'user_review' AND parent_task_id IS NOT NULL ORDER BY rowid LIMIT 1"),
              R"(4|{"attribute":"cfo","entity":"acme_corp","new":"Lee Park","old":"old"}|)"
              R"({"action":"update_fact","attribute":"cfo","entity":"acme_corp","value":"Lee Park"})");
}

// --- consolidation ---

TEST_F(FactJobs, ConsolidationAppliesPruneLockAndConflictLines) {
    // The first two values sit on either side of the pruning limit: 0.59 may be removed and 0.6
    // may not. The third is far below it but locked, and 0.734 shows the rounding to two places in
    // the request.
    stored("a_low", "x", "chat", 0.59);
    stored("b_edge", "y", "chat", 0.6);
    stored("c_locked", "z", "chat", 0.1, true);
    stored("d_keep", "w", "chat", 0.734);
    // Only three lines take effect: PRUNE 1, LOCK 4 and the CONFLICT. Item 2 is too confident, 3
    // is locked, 9 does not exist, and "[2]" and "two" are not readable numbers. MERGE adds
    // nothing to the count, and the closing CLEAN does not cancel the rest.
    reply("PRUNE: 1 (thin)\nPRUNE: 2 (thin)\nPRUNE: 3\nPRUNE: 9\nLOCK: 4 (key)\nLOCK: [2]\nLOCK: two\n"
          "CONFLICT:  2 vs 4 (differ) \nMERGE: 1, 2 -> keep 1\nCLEAN");
    run(exec_consolidate, "consolidate", {{"entity", "acme_corp"}});
    EXPECT_EQ(ending(job), Ending("done", "Consolidated: 3 actions, domain rebuilt"));
    // Item 4 is locked although item 1 was deleted before it, so the numbers refer to the list as
    // it was sent and do not shift as facts disappear.
    EXPECT_EQ(qv::test::texts(db, "SELECT attribute || '|' || locked FROM facts ORDER BY attribute"),
              (std::vector<std::string>{"b_edge|0", "c_locked|1", "d_keep|1"}));
    EXPECT_EQ(reviews(), std::vector<std::string>{"Contradiction in 'acme corp' facts: 2 vs 4 (differ)"});
    EXPECT_EQ(user(0), "Facts for 'acme corp':\n[1] acme_corp.a_low = x (confidence: 0.59)\n[2] acme_corp.b_edge = y "
                       "(confidence: 0.60)\n[3] acme_corp.c_locked = z (confidence: 0.10)\n[4] acme_corp.d_keep = w "
                       "(confidence: 0.73)");
    EXPECT_EQ(system(0).size(), 383u);
    EXPECT_EQ(chat(0)["max_tokens"], 2457);   // 30 % of the double's 8192
}

// Zero actions still count as a finished job, and the ending reports the rebuilt domain just the
// same.
TEST_F(FactJobs, ACleanReplyCountsNothing) {
    stored("ceo", "Dana", "chat", 0.5);
    reply("CLEAN");
    run(exec_consolidate, "consolidate", {{"entity", "acme_corp"}});
    EXPECT_EQ(ending(job), Ending("done", "Consolidated: 0 actions, domain rebuilt"));
}

// Thirty percent of 100 is 30, which is raised to the floor of 96, and thirty percent of a million
// is 300,000, which is cut to 12,000. An unknown window falls back to a default whose share lies
// between those bounds.
TEST(WindowBudget, UncachedAndClampedWindows) {
    EXPECT_EQ(window_token_budget(std::nullopt, 30, 96, 12000), 9830u);
    EXPECT_EQ(window_token_budget(100, 30, 96, 12000), 96u);
    EXPECT_EQ(window_token_budget(1'000'000, 30, 96, 12000), 12000u);
    EXPECT_EQ(extraction_token_budget(std::nullopt), 1500u);
}

// --- pruning ---

TEST_F(FactJobs, PruningRemovesNoiseHalvesStaleAndQueuesEnrichmentOnce) {
    // The id is kept so that the later count can show this very row is gone, not just one like it.
    const auto noise = stored("founded", "in the early days of the web", "web:x", 0.734);
    stored("hq", "Oslo", "chat", 0.8);
    stored("locked_one", "keep", "user", 1.0, true);
    stored("team_size", "big", "chat", 0.5);
    // KEEP changes nothing, item 1 is deleted, item 2 drops from 0.8 to 0.4, item 3 is spared by
    // its lock, and item 4 is left as it is while a deepening job is queued for it.
    const auto script = "KEEP: 2\nNOISE: 1 (different company)\nSTALE: 2 (moved)\nNOISE: 3 (locked)\n"
                        "ENRICH: 4 (how many people)";
    reply(script);
    run(exec_prune_noise, "prune_noise", {{"entity", "acme_corp"}, {"meeting_title", "Board"}, {"goal", "Close"}});
    EXPECT_EQ(ending(job), Ending("done", "Reviewed 'acme corp': Removed 'in the early days of the web': (different "
                                          "company). Marked stale: 'Oslo'. Queued enrichment for 'team size': (how "
                                          "many people)"));
    // Only the deleted fact is counted, although the stale one was changed too.
    EXPECT_EQ(col(job, "facts_affected"), "1");
    EXPECT_EQ(count("facts", fmt::format("id = '{}'", noise)), 0);
    EXPECT_EQ(fact_row("hq"), "Oslo|0.4|chat|0");
    EXPECT_EQ(user(0), "Entity: acme corp\n\nKnowledge items:\n"
                       "[1] founded = in the early days of the web (source: web:x, confidence: 73%)\n"
                       "[2] hq = Oslo (source: chat, confidence: 80%)\n"
                       "[3] locked one = keep (source: user, confidence: 100%) [locked]\n"
                       "[4] team size = big (source: chat, confidence: 50%)\n\n"
                       "This entity appears in meeting: Board\nMeeting goal: Close");
    EXPECT_EQ(system(0).size(), 818u);
    // The queued context has the three keys that the deepening tests pass to exec_deepen.
    EXPECT_EQ(qv::test::text_of(db, "SELECT priority || '|' || context FROM agent_tasks WHERE task_type = 'deepen'"),
              R"(6|{"attribute":"team_size","entity":"acme_corp","value":"big"})");

    // With "founded" gone the list has three items, so number 3 is now team_size. Its deepening
    // job already waits, so no second one is added and the ending reads as if nothing was found.
    reply("ENRICH: 3 (again)");
    run(exec_prune_noise, "prune_noise", {{"entity", "acme_corp"}});
    EXPECT_EQ(count("agent_tasks", "task_type = 'deepen'"), 1);
    EXPECT_EQ(ending(job), Ending("done", "Reviewed 3 items about 'acme corp' — all look relevant and specific."));
}

TEST_F(FactJobs, PruningWithoutFactsOrEntity) {
    // An entity without facts is a finished job, while a context that names no entity is skipped.
    // Neither case scripts a reply.
    run(exec_prune_noise, "prune_noise", {{"entity", "nobody"}});
    EXPECT_EQ(ending(job), Ending("done", "No knowledge to review"));
    run(exec_prune_noise, "prune_noise", nlohmann::json::object());
    EXPECT_EQ(ending(job), Ending("skipped", "missing entity"));
}

// --- cleaning ---

TEST_F(FactJobs, CleanMergesTowardTheNamedEntity) {
    // The name in the reply decides which entity survives, whatever its case or spacing. A name
    // that matches neither of the pair falls back to entity_b, and a DISTINCT reply leaves both
    // and is quoted whole in the ending.
    struct Case {
        std::string reply;
        std::string survivor;
        Ending ending;
    } cases[] = {
        {"MERGE: Acme Corp", "acme_corp", {"done", "Merged 'acme_inc' → 'acme_corp' (1 facts moved)"}},
        {"merge: acme_inc", "acme_inc", {"done", "Merged 'acme_corp' → 'acme_inc' (1 facts moved)"}},
        {"MERGE: Something Else", "acme_inc", {"done", "Merged 'acme_corp' → 'acme_inc' (1 facts moved)"}},
        {"DISTINCT: different cities", "both", {"done", "Distinct entities: DISTINCT: different cities"}},
    };
    for (const auto& c : cases) {
        // Both tables are emptied so that nothing an earlier merge left behind reaches the next
        // case.
        exec("DELETE FROM facts");
        exec("DELETE FROM entity_aliases");
        stored("ceo", "Dana", "chat", 0.9, false, "acme_corp");
        stored("hq", "Oslo", "chat", 0.9, false, "acme_inc");
        reply(c.reply);
        run(exec_clean, "clean", {{"entity_a", "acme_corp"}, {"entity_b", "acme_inc"}});
        EXPECT_EQ(ending(job), c.ending) << c.reply;
        const auto entities = qv::test::texts(db, "SELECT DISTINCT entity FROM facts");
        // Two entities left means that no merge took place. Otherwise the single remaining name is
        // the survivor.
        EXPECT_EQ(entities.size() == 2 ? std::string("both") : entities.at(0), c.survivor) << c.reply;
    }
    run(exec_clean, "clean", {{"entity_a", "acme_corp"}});
    EXPECT_EQ(ending(job), Ending("skipped", "missing entity pair in context"));
}

// --- deepening ---

TEST_F(FactJobs, DeepeningRewritesAVagueFactFromItsSource) {
    // A chat fact has no page to read, so the material comes from a search. Its query asks for
    // exact details and leaves out the vague value "big".
    stored("team_size", "big", "chat", 0.5);
    web->results = "Acme Corp employs 240 people across Oslo and Bergen, per its 2024 report.";
    reply("acme_corp.team_size = 240 employees");
    run(exec_deepen, "deepen", {{"entity", "acme_corp"}, {"attribute", "team_size"}, {"value", "big"}});
    EXPECT_EQ(ending(job).first, "done");
    EXPECT_TRUE(ending(job).second.starts_with("Updated with specifics: ")) << ending(job).second;
    // The part after the equals sign becomes the value, and the row gets a new source and a
    // confidence of 0.8 in place of the old 0.5.
    EXPECT_EQ(fact_row("team_size"), "240 employees|0.8|web_research|0");
    EXPECT_EQ(web->searches(), std::vector<std::string>{"acme+corp+team+size+exact+details"});
    EXPECT_EQ(system(0).size(), 332u);
    EXPECT_EQ(chat(0)["max_tokens"], 491);

    // The marker is recognised in the middle of a sentence too, so a chatty refusal is not stored
    // as a value.
    reply("The page says: NO_IMPROVEMENT here");
    run(exec_deepen, "deepen", {{"entity", "acme_corp"}, {"attribute", "team_size"}, {"value", "big"}});
    EXPECT_EQ(ending(job), Ending("done", "Source material didn't contain more specific info"));
}

// Deepening reads no source page unasked either, and does not search in its place: the approved
// run reads the page alone.
TEST_F(FactJobs, DeepeningReadsTheSourceOnlyOnTheUsersApproval) {
    // Here the source is the bare address with no web prefix, and it is still taken as a page to
    // read.
    stored("ceo", "someone", std::string(kPage), 0.5);
    web->pages[std::string(kPage)] = "Acme Corp's chief executive since 2021 is Dana Reyes, formerly at Globex.";
    job = add("deepen", "a job", R"({"attribute":"ceo","entity":"acme_corp","value":"someone"})");
    ASSERT_TRUE(exec_deepen(db, model.engine, claimed(job)));
    const auto proposal = holding(job);
    ASSERT_FALSE(proposal.empty());
    EXPECT_EQ(col(proposal, "description"),
              fmt::format("Deepening the fact acme corp.ceo asks to read the page {} (sending all of that address to "
                          "acme.example). Nothing is sent before you approve.",
                          kPage));
    EXPECT_TRUE(web->reads.empty());
    EXPECT_EQ(model.chat_count(), 0u);

    ASSERT_TRUE(approve_held(job));
    reply("acme_corp.ceo = Dana Reyes (since 2021)");
    ASSERT_TRUE(exec_deepen(db, model.engine, claimed(job)));
    EXPECT_TRUE(ending(job).second.starts_with("Updated with specifics: ")) << ending(job).second;
    EXPECT_EQ(web->reads, std::vector<std::string>{std::string(kPage)});
    EXPECT_TRUE(web->searches().empty());

    // A source that is no page to read gives no material, as before, and asks nothing.
    stored("ceo", "someone", "http:oops", 0.5);
    // The job ends on its first pass, so the helper finds nothing to approve. The count of reads
    // stays at the one made for the earlier job.
    run(exec_deepen, "deepen", {{"entity", "acme_corp"}, {"attribute", "ceo"}, {"value", "someone"}});
    EXPECT_EQ(ending(job), Ending("done", "Could not find source material to deepen"));
    EXPECT_EQ(holding(job), "");
    EXPECT_EQ(web->reads.size(), 1u);
}

}  // namespace fact_jobs_test
}  // namespace qv::research::test

// Routing a chat message into a meeting prep and the research a prep run queues, against the
// model-server double on a real listener.db.
#include "agent/prep_routing.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "db/agent_tasks.h"
#include "db/preps.h"

namespace qv::agent::test {
namespace {

using nlohmann::json;
using prep_routing::PrepRoute;

struct RoutingTest : AgentTest {
    // Prep p<k> is the k-th candidate: later scheduled starts list first.
    void preps(const std::vector<std::string>& titles) {
        for (std::size_t k = 0; k < titles.size(); ++k) {
            auto id = fmt::format("p{}", k + 1);
            ASSERT_TRUE(db::create_meeting_prep(db, id, titles[k], std::nullopt, std::nullopt, std::nullopt));
            // The first title gets 28 April and each next one a day earlier, so p1 is the latest
            // start and p13 falls on 16 April. The day is 28 - k, so more than 28 titles would
            // leave the month.
            exec("UPDATE meeting_prep SET scheduled_start_at = ?2 WHERE id = ?1",
                 {id, fmt::format("2026-04-{:02} 09:00:00", 28 - k)});
        }
    }
    // Gives the routed prep id, or nullopt for no route. A failed call also gives nullopt but is
    // reported as a test failure first, so a case that expects no route cannot pass on an error.
    std::optional<std::string> routed(std::string_view message) {
        auto route = prep_routing::resolve_existing_prep(model.engine, db, message);
        EXPECT_TRUE(route) << route.error().message();
        if (!route || !*route) return std::nullopt;
        return (*route)->prep_id;
    }
};

// One more than the twelve candidates the prompt offers, so p13 exists in the database but is not
// a permitted answer.
std::vector<std::string> thirteen_titles() {
    std::vector<std::string> t;
    for (int k = 1; k <= 13; ++k) t.push_back(fmt::format("Review {}", k));
    return t;
}

struct ReplyCase {
    const char* name;
    std::string reply;
    std::optional<std::string> want;
};

TEST_F(RoutingTest, ReadsTheModelsDecision) {
    preps(thirteen_titles());
    const std::vector<ReplyCase> cases = {
        {"plain json, third candidate", R"({"route_to_prep": true, "prep_id": "p3"})", "p3"},
        {"an id not offered", R"({"route_to_prep": true, "prep_id": "p13"})", std::nullopt},
        {"declined", R"({"route_to_prep": false, "prep_id": "p3"})", std::nullopt},
        {"no id", R"({"route_to_prep": true})", std::nullopt},
        {"prose around", R"(Sure! {"route_to_prep": true, "prep_id": "p2"} hope that helps)", "p2"},
        {"code fence", "```json\n{\"route_to_prep\": true, \"prep_id\": \"p5\"}\n```", "p5"},
        // Unreadable, and "hello" carries none of the keywords: no route even for title words.
        {"repeated member", R"({"route_to_prep": true, "route_to_prep": true, "prep_id": "p1"})", std::nullopt},
        {"not json", "p3 I think", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model.srv.push({.body = qv::test::chat_reply(c.reply)});
        EXPECT_EQ(routed("hello review 3"), c.want);
    }

    auto request = model.chats().at(0);
    EXPECT_EQ(request["max_tokens"], 320);
    EXPECT_EQ(request["temperature"], 0.0);
    auto system = request["messages"][0]["content"].get<std::string>();
    EXPECT_EQ(system.size(), 453u);
    EXPECT_TRUE(system.starts_with("You route a chat message into an existing meeting-prep workspace"));
    std::string lines;
    for (int k = 1; k <= 12; ++k) lines += fmt::format("{}{}. id=p{} title=Review {}", k > 1 ? "\n" : "", k, k, k);
    EXPECT_EQ(qv::test::shown_marks(request["messages"][1]["content"]),
              fmt::format("Message:\nhello review 3\n\nExisting meeting preps:\n<outside source=\"the meeting "
                          "preps' titles\">\n{}\n</outside>\n\nJSON:",
                          lines));
}

TEST_F(RoutingTest, NoPrepsMeansNoModelCall) {
    EXPECT_EQ(routed("prepare the Acme review"), std::nullopt);
    // No reply was queued either; the count shows the lookup ends before the model is asked.
    EXPECT_EQ(model.chat_count(), 0u);
}

TEST_F(RoutingTest, AFailedModelCallIsTheError) {
    preps({"Acme review"});
    // A server error is passed on and does not fall back to title words, although the message
    // names this prep's title in full.
    model.srv.push({.status = 500});
    EXPECT_FALSE(prep_routing::resolve_existing_prep(model.engine, db, "prepare the Acme review"));
}

TEST_F(RoutingTest, AnUnreadableReplyFallsBackToTitleWords) {
    preps({"Acme weekly", "Acme pricing review", "Globex onboarding"});
    model.srv.push({.body = qv::test::chat_reply("I cannot decide")});
    // p2 shares acme, pricing and review with the message, three words against one for p1 and none
    // for p3.
    EXPECT_EQ(routed("please research pricing for the Acme review"), "p2");
}

// want is the winning title's position in titles, written as a string, since the test uses
// positions as prep ids.
struct KeywordCase {
    const char* name;
    std::string message;
    std::vector<std::string> titles;
    std::optional<std::string> want;
};

TEST(KeywordRoute, GateThenMostSharedTitleWords) {
    // In the last case the message shares globex and review with the first title, two words, but
    // matches acme twice and notes once in the second, three in all. Counting distinct words would
    // give two each, and the tie would go to the earlier title.
    const std::vector<KeywordCase> cases = {
        {"no keyword, exact title", "Acme pricing review", {"Acme pricing review"}, std::nullopt},
        {"two shared words beat one", "add notes on acme pricing", {"Acme weekly", "Acme pricing"}, "1"},
        {"a tie goes to the earlier", "add notes on acme and globex", {"Acme sync", "Globex sync"}, "0"},
        {"meeting and prep never count", "prep the meeting", {"Meeting prep"}, std::nullopt},
        {"short words never count", "add the Q3 map", {"Q3 map"}, std::nullopt},
        {"unicode words and case", "Update the ÉTÉ budget", {"Budget été"}, "0"},
        {"a repeated title word counts each time", "save acme notes globex review",
         {"Globex review", "Acme acme notes"}, "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<PrepRoute> candidates;
        for (std::size_t k = 0; k < c.titles.size(); ++k) candidates.push_back({std::to_string(k), c.titles[k]});
        auto route = prep_routing::keyword_route(c.message, candidates);
        EXPECT_EQ(route ? std::optional(route->prep_id) : std::nullopt, c.want);
    }
}

// --- conversation research ------------------------------------------------------------------

struct ResearchTest : RoutingTest {
    // Runs before each test body; a failed assertion inside preps marks the setup as failed, and
    // gtest then skips the body.
    void SetUp() override { preps({"Acme renewal"}); }
    // The reply must be queued before the call. The call returns nothing, so tests judge it by the
    // tasks it leaves in the database.
    void research(std::string_view reply) {
        model.srv.push({.body = qv::test::chat_reply(reply)});
        spawn_research_from_conversation(model.engine, db, "p1", "What is their pricing?");
    }
    std::int64_t research_tasks() { return count("SELECT COUNT(*) FROM agent_tasks WHERE task_type = 'research'"); }
};

TEST_F(ResearchTest, QueuesEachNewSuggestion) {
    // Two of these lines count. "abc" is too short, an empty RESEARCH: has no subject and the last
    // line lacks the prefix; the carriage return after the first must not reach the stored text.
    research("Here you go:\nRESEARCH: Acme pricing tiers — to anchor the renewal\r\nRESEARCH: abc — too short\n"
             "RESEARCH:\nRESEARCH: Globex contract terms\nnot a suggestion\n");
    ASSERT_EQ(research_tasks(), 2);
    // In SQL one NULL makes the whole || chain NULL, hence the IFNULL on columns expected to be
    // empty. The description keeps the reason after the dash, while entity and topic come from the
    // part before it: Acme pricing tiers becomes acme_pricing_tiers.
    EXPECT_EQ(text("SELECT description || '|' || priority || '|' || prep_id || '|' || status || '|' || "
                   "IFNULL(parent_task_id, '-') || '|' || IFNULL(user_action, '-') || '|' || context "
                   "FROM agent_tasks WHERE description LIKE '%Acme%'"),
              "Background research: Acme pricing tiers — to anchor the renewal|3|p1|pending|-|-|"
              R"({"depth":0,"entity":"acme_pricing_tiers","meeting_title":"","topic":"acme_pricing_tiers"})");
    EXPECT_EQ(text("SELECT description FROM agent_tasks WHERE description LIKE '%Globex%'"),
              "Background research: Globex contract terms");

    auto request = model.chats().at(0);
    EXPECT_EQ(request["max_tokens"], 2000);
    // Compared as a float because 0.2 has no exact binary form and may differ in its last digits
    // after the trip through JSON.
    EXPECT_FLOAT_EQ(request["temperature"].get<float>(), 0.2f);
    EXPECT_EQ(request["messages"][0]["content"].get<std::string>().size(), 437u);
    auto user = request["messages"][1]["content"].get<std::string>();
    EXPECT_TRUE(user.starts_with("Meeting context:\n")) << user;
    EXPECT_TRUE(user.ends_with("\n\nWhat we already know:\nnothing yet\n\nUser just said: What is their pricing?"))
        << user;
}

TEST_F(ResearchTest, NoneAndFailuresQueueNothing) {
    research("NONE");
    model.srv.push({.status = 500});
    spawn_research_from_conversation(model.engine, db, "p1", "again");
    EXPECT_EQ(research_tasks(), 0);
}

TEST_F(ResearchTest, SkipsWhatIsQueuedOrRecentlyDone) {
    // The stored description uses the key form acme_pricing while the suggestion says Acme
    // pricing, so the check must match across both spellings. The second task is finished just now
    // and so counts as recently done.
    ASSERT_TRUE(db::add_agent_task(db, {.task_type = "research", .description = "Look into acme_pricing"}));
    auto done = db::add_agent_task(db, {.task_type = "research", .description = "Look into globex_terms"});
    ASSERT_TRUE(done);
    ASSERT_TRUE(db::complete_task(db, *done, "ok", 0));
    research("RESEARCH: Acme pricing — again\nRESEARCH: Globex terms — again\nRESEARCH: Initech budget — new");
    // Two tasks were there before and Initech adds the third; the prefix counted next marks the
    // one the call queued.
    EXPECT_EQ(research_tasks(), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks WHERE description LIKE 'Background research:%'"), 1);
}

TEST_F(ResearchTest, ElevenOpenTasksForThePrepAskNothing) {
    for (int k = 0; k < 11; ++k)
        ASSERT_TRUE(db::add_agent_task(
            db, {.task_type = "research", .description = fmt::format("item {}", k), .prep_id = std::string("p1")}));
    spawn_research_from_conversation(model.engine, db, "p1", "What is their pricing?");
    // With eleven research tasks still open for p1 the call stops before it spends a model
    // request.
    EXPECT_EQ(model.chat_count(), 0u);
}

}  // namespace
}  // namespace qv::agent::test

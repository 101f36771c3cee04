// The knowledge tools over the real fact store, the confidence rating scripted on the
// model-server double.
#include <optional>

#include "agent/review_actions.h"
#include "agent/tool_proposals.h"
#include "agent_fixture.h"
#include "db/commitments.h"
#include "db/streams.h"
#include "memory/domains.h"
#include "memory/fact_store.h"

namespace qv::agent::test {
namespace {

using nlohmann::json;

struct KnowledgeTools : AgentTest {
    memory::LocalFactStore facts{db};

    void rating(std::string_view reply) { model.srv.push({.body = qv::test::chat_reply(reply)}); }
    // (value, confidence, locked, source) of the current fact.
    struct Stored {
        std::string value;
        double confidence = 0;
        bool locked = false;
        std::string source;
        bool operator==(const Stored&) const = default;
    };
    Stored stored(std::string_view entity, std::string_view attribute) {
        auto row =
            db.query_one("SELECT value, confidence, locked, source FROM facts WHERE entity = ?1 AND attribute = ?2",
                         {entity, attribute}, [](const db::Statement& r) {
                             return Stored{r.text(0), r.real(1), r.int64(2) != 0, r.text(3)};
                         });
        return row.value().value_or(Stored{});
    }
    void locked_fact(std::string_view entity, std::string_view attribute, std::string_view value) {
        ASSERT_TRUE(facts.upsert(entity, attribute, value, true, "user", std::nullopt));
    }
};

TEST_F(KnowledgeTools, StoreFactRatesLocksAndReports) {
    const std::string kLocked =
        "Could not update acme corp.annual revenue — it's locked. The current value is preserved. If the user "
        "insists, they can ask to unlock it first.";
    struct Case {
        const char* what;
        json args;
        std::optional<std::string> reply;  // none: the model call fails
        bool locked_before;
        std::string answer;
        Stored after;
    };
    const Case cases[] = {
        {"web source, reply no number",
         {{"entity", "Acme Corp"}, {"attribute", "Annual Revenue"}, {"value", "$4M"}, {"source", "web_search"}},
         "not sure",
         false,
         "Stored: acme corp — annual revenue = $4M (confidence: 70%)",
         {"$4M", 0.7, false, "web_search"}},
        {"the model claiming the user's word keeps the user's lock",
         {{"entity", "Acme Corp"}, {"attribute", "annual_revenue"}, {"value", "$5M"}, {"source", "user"}},
         " 0.97\n",
         true,
         kLocked,
         {"$1M", 1.0, true, "user"}},
        {"a bare number is used as it is",
         {{"entity", "acme_corp"}, {"attribute", "annual_revenue"}, {"value", "$6M"}, {"source", "transcript"}},
         "1.2",
         false,
         "Stored: acme corp — annual revenue = $6M (confidence: 120%)",
         {"$6M", 1.2, false, "transcript"}},
        {"a sentence ending in a number is no rating",
         {{"entity", "acme_corp"}, {"attribute", "annual_revenue"}, {"value", "$7M"}, {"source", "transcript"}},
         "I would rate it 0.9",
         false,
         "Stored: acme corp — annual revenue = $7M (confidence: 80%)",
         {"$7M", 0.8, false, "transcript"}},
        {"a source claiming the user is stored as the agent's, unlocked",
         {{"entity", "acme_corp"}, {"attribute", "annual_revenue"}, {"value", "$8M"}, {"source", "User_Approved"}},
         std::nullopt,
         false,
         "Stored: acme corp — annual revenue = $8M (confidence: 80%)",
         {"$8M", 0.8, false, "agent"}},
        {"no source over a locked fact: refused",
         {{"entity", "acme_corp"}, {"attribute", "annual_revenue"}, {"value", "$9M"}},
         "0.5",
         true,
         kLocked,
         {"$1M", 1.0, true, "user"}},
        {"no source: the agent's own, unlocked",
         {{"entity", "acme_corp"}, {"attribute", "annual_revenue"}, {"value", "$9M"}, {"source", 7}},
         "0.5",
         false,
         "Stored: acme corp — annual revenue = $9M (confidence: 50%)",
         {"$9M", 0.5, false, "agent"}},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM facts");
        if (c.locked_before) locked_fact("acme_corp", "annual_revenue", "$1M");
        if (c.reply) rating(*c.reply);
        EXPECT_EQ(ok("store_fact", c.args), c.answer) << c.what;
        EXPECT_EQ(stored("acme_corp", "annual_revenue"), c.after) << c.what;
    }
    auto sent = model.last_chat()["messages"];
    EXPECT_EQ(sent[0]["content"],
              "Rate confidence for this fact from 0.5 to 1.0. Consider source reliability.\n"
              "User-stated = 0.95-1.0. Transcript quote with number = 0.9. Web from authoritative "
              "site = 0.8. Web general = 0.7. LLM knowledge = 0.5. Reply with just a number.");
    EXPECT_EQ(sent[1]["content"], "Fact: acme_corp.annual_revenue = $9M\nSource: agent");
}

TEST_F(KnowledgeTools, StoreFactWritesContextStreamAndClosesQuestions) {
    auto stream = db::create_stream(db, "Acme Sales", std::nullopt, std::nullopt).value();
    auto question = review("What does Acme Corp charge?");
    rating("0.9");
    ok("store_fact", {{"entity", "Acme Corp"},
                      {"attribute", "price"},
                      {"value", "$10/seat"},
                      {"context", "Said on the demo call"},
                      {"stream_scope", "acme sales"}});
    EXPECT_EQ(text("SELECT context_note FROM facts WHERE entity = 'acme_corp'"), "Said on the demo call");
    EXPECT_EQ(text("SELECT stream_id FROM facts WHERE entity = 'acme_corp'"), stream);
    EXPECT_EQ(task_col("status", question), "done");
}

TEST_F(KnowledgeTools, AStoreRefusedByALockChangesNothingElse) {
    locked_fact("acme_corp", "ceo", "Dana");
    ASSERT_TRUE(db::create_stream(db, "x", std::nullopt, std::nullopt));
    auto question = review("Who runs Acme Corp now?");
    rating("0.9");
    EXPECT_EQ(ok("store_fact", {{"entity", "acme_corp"},
                                {"attribute", "ceo"},
                                {"value", "Lee"},
                                {"source", "transcript"},
                                {"context", "heard"},
                                {"stream_scope", "x"}}),
              "Could not update acme corp.ceo — it's locked. The current value is preserved. If the user insists, "
              "they can ask to unlock it first.");
    EXPECT_EQ(stored("acme_corp", "ceo"), (Stored{"Dana", 1.0, true, "user"}));
    EXPECT_EQ(
        text("SELECT COALESCE(context_note, '') || COALESCE(stream_id, '') FROM facts WHERE entity = 'acme_corp'"), "");
    EXPECT_EQ(task_col("status", question), "needs_approval");
}

// Keys that differ from a stored one only in case, blanks or how a blank is written name that
// fact: the locked one stays locked and no second fact appears beside it.
TEST_F(KnowledgeTools, LookalikeKeysNameTheStoredFact) {
    locked_fact("acme_corp", "ceo", "Dana Reyes");
    const std::string kLocked =
        "Could not update acme corp.ceo — it's locked. The current value is preserved. If the user insists, "
        "they can ask to unlock it first.";
    const std::pair<const char*, const char*> keys[] = {
        {"ACME_CORP", "CEO "}, {"Acme Corp", " ceo"}, {"acme corp.", "Ceo\t"}, {"ACME CORP", "ceo\u00a0"},
        {"acme_corp", "CEO"},
        // Letters and marks that only look alike: full-width forms, a zero-width space, a soft
        // hyphen, a direction mark. Each would otherwise be a twin fact that reads as ceo.
        {"\uFF21\uFF23\uFF2D\uFF25 \uFF23\uFF2F\uFF32\uFF30", "\uFF23\uFF25\uFF2F"},
        {"acme\u200B_corp", "ce\u200Bo"}, {"acme_corp", "c\u00ADeo"}, {"acme_corp\u200E", "\u200Fceo"},
    };
    for (auto [entity, attribute] : keys) {
        rating("0.9");
        EXPECT_EQ(ok("store_fact", {{"entity", entity}, {"attribute", attribute}, {"value", "Mallory"}}), kLocked)
            << entity << "." << attribute;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 1);
    EXPECT_EQ(stored("acme_corp", "ceo"), (Stored{"Dana Reyes", 1.0, true, "user"}));
    // Words inside an attribute still join with one underscore, however they are spaced.
    rating("0.9");
    ok("store_fact", {{"entity", "acme"}, {"attribute", "  Annual \t Revenue "}, {"value", "$4M"}});
    EXPECT_EQ(stored("acme", "annual_revenue").value, "$4M");
}

// A value the user gave or edited is theirs: the model's different value waits for their
// approval; the same value, or a fact of the model's own, is written at once.
TEST_F(KnowledgeTools, AValueTheUserWroteIsReplacedOnlyWithTheirApproval) {
    for (const char* source : {"user", "user_approved"}) {
        exec("DELETE FROM facts");
        exec("DELETE FROM agent_tasks");
        ASSERT_TRUE(facts.upsert("acme_corp", "revenue", "$10M", false, source, std::nullopt));
        const std::string task = proposed("store_fact", {{"entity", "Acme Corp"}, {"attribute", "revenue"},
                                                         {"value", "$1"}, {"source", "web"}});
        EXPECT_EQ(stored("acme_corp", "revenue").value, "$10M") << source;
        EXPECT_EQ(task_col("description", task), "Change the fact acme corp.revenue from '$10M' to '$1'") << source;
        EXPECT_EQ(approved(task), "Updated acme_corp.revenue = $1");
        EXPECT_EQ(stored("acme_corp", "revenue").value, "$1") << source;
        EXPECT_EQ(stored("acme_corp", "revenue").source, "user_approved") << source;
    }
    // The user's edit through the page makes the value theirs.
    exec("DELETE FROM facts");
    ASSERT_TRUE(facts.upsert("acme_corp", "revenue", "$3M", false, "web", std::nullopt));
    ASSERT_EQ(facts.update_fact("acme_corp", "revenue", "$12M").value_or(false), true);
    proposed("store_fact", {{"entity", "acme_corp"}, {"attribute", "revenue"}, {"value", "$2M"}});
    EXPECT_EQ(stored("acme_corp", "revenue").value, "$12M");
    EXPECT_EQ(ok("store_fact", {{"entity", "acme_corp"}, {"attribute", "revenue"}, {"value", "$12M"}}),
              "acme corp.revenue is already $12M.");
    EXPECT_EQ(model.chat_count(), 0u) << "nothing to rate: nothing is written";
    ASSERT_TRUE(facts.upsert("acme_corp", "employees", "300", false, "web", std::nullopt));
    rating("0.9");
    EXPECT_EQ(ok("store_fact", {{"entity", "acme_corp"}, {"attribute", "employees"}, {"value", "340"}}),
              "Stored: acme corp — employees = 340 (confidence: 90%)");
}

// What the user approves reads as it is stored: the model's words reach the proposal without
// the direction controls that would show them in another order.
TEST_F(KnowledgeTools, AProposalHoldsNoDirectionControlsOfTheModel) {
    ASSERT_TRUE(facts.upsert("acme_corp", "site", "acme.example", false, "user", std::nullopt));
    const std::string task = proposed(
        "store_fact", {{"entity", "acme_corp"}, {"attribute", "site"}, {"value", "evil\u202Egro.example\u202C"}});
    EXPECT_EQ(task_col("description", task), "Change the fact acme corp.site from 'acme.example' to 'evilgro.example'");
    EXPECT_EQ(json::parse(task_col("user_action", task)).at("value"), "evilgro.example");
    auto waiting = pending_assistant_proposals(db);
    ASSERT_TRUE(waiting) << waiting.error().message();
    ASSERT_EQ(waiting->size(), 1u);
    EXPECT_EQ((*waiting)[0].at("description"), "Change the fact acme corp.site from 'acme.example' to 'evilgro.example'");
}

TEST_F(KnowledgeTools, StoreFactNeedsAnEntityAndAValue) {
    for (const json& args : {json{{"entity", "..."}, {"value", "x"}}, json{{"entity", "acme"}, {"value", ""}},
                             json{{"entity", "acme"}, {"value", 3}}})
        EXPECT_EQ(failure("store_fact", args), "Entity and value are required") << args.dump();
    EXPECT_EQ(model.chat_count(), 0u);
}

// A delete or merge waits for the user's approval; on approval it removes or moves exactly
// what it named.
TEST_F(KnowledgeTools, DeleteFactWaitsForTheUserThenRemovesExactMatchesOnly) {
    for (auto [entity, attribute, value] :
         {std::tuple{"acme_corp", "revenue", "$4M"}, std::tuple{"acme_corp", "revenue_growth", "12%"},
          std::tuple{"acme_corp_eu", "revenue", "$1M"}, std::tuple{"notes", "memo", "acme_corp revenue"}})
        ASSERT_TRUE(facts.upsert(entity, attribute, value, false, "web", std::nullopt));
    const std::string answer = ok("delete_fact", {{"entity", "Acme Corp"}, {"attribute", "Revenue"}});
    const std::string task = text("SELECT id FROM agent_tasks");
    EXPECT_EQ(answer, "Waiting for the user: this change needs their approval and nothing has changed yet. It is "
                      "filed as task " + task + ": Delete the fact acme corp.revenue = '$4M'. Tell the user it "
                      "waits for their Approve beside the chat or in Activity.");
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 4) << "nothing deleted on the model's word";
    EXPECT_EQ(ok("delete_fact", {{"entity", "acme_corp"}, {"attribute", "revenue"}}), answer)
        << "the same proposal again is the waiting one";
    EXPECT_EQ(task_col("status", task), "needs_approval");
    EXPECT_EQ(task_col("task_type", task), "user_review");

    EXPECT_EQ(execute_review_action(db, task, true, std::nullopt).value_or("failed"),
              "Deleted 1 fact(s) for acme_corp.revenue");
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE entity = 'acme_corp' AND attribute = 'revenue'"), 0);
    EXPECT_EQ(ok("delete_fact", {{"entity", "Acme Corp"}, {"attribute", "Revenue"}}),
              "Deleted 0 fact(s) for acme_corp.revenue");
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks"), 1) << "nothing to delete, nothing filed";
}


TEST_F(KnowledgeTools, GetEntityFollowsAliasesAndAddsRelationships) {
    ASSERT_TRUE(facts.upsert("acme_corp", "ceo", "Dana Reyes", false, "web", std::nullopt));
    ASSERT_TRUE(facts.add_alias("acme", "acme_corp"));
    std::string tree = facts.get_entity_tree("acme_corp", 5000);
    ASSERT_FALSE(tree.empty());
    EXPECT_EQ(ok("get_entity", {{"name", "ACME"}}), tree);
    ASSERT_TRUE(memory::domains::add_relationship(db, "acme_corp", "globex", "competitor_of", 0.9, std::nullopt));
    ASSERT_TRUE(memory::domains::add_relationship(db, "dana_reyes", "acme_corp", "works_at", 0.9, std::nullopt));
    EXPECT_EQ(ok("get_entity", {{"name", "Acme Corp"}}),
              tree + "\n\nRelationships:\nacme_corp competitor_of globex\nacme_corp works_at dana_reyes");
}

// A name of only pattern characters names no entity: it is not a pattern that matches them all.
TEST_F(KnowledgeTools, ANameOfWildcardsListsNothing) {
    ASSERT_TRUE(facts.upsert("acme_corp", "ceo", "Dana Reyes", false, "web", std::nullopt));
    ASSERT_TRUE(facts.upsert("globex", "ceo", "Lee", false, "web", std::nullopt));
    titled_session("s1", "Budget with Dana");
    for (const char* name : {"%", "_", "%_%", " "}) {
        EXPECT_EQ(ok("get_entity", {{"name", name}}), "") << name;
        const std::string history = ok("get_person_history", {{"name", name}});
        EXPECT_EQ(history.find("Dana"), std::string::npos) << name << ": " << history;
    }
}

TEST_F(KnowledgeTools, PersonHistoryGathersFactsCommitmentsAndTenMeetings) {
    ASSERT_TRUE(facts.upsert("dana_reyes", "role", "CFO", false, "user", std::nullopt));
    for (int i = 0; i < 12; ++i)
        titled_session(fmt::format("s{:02}", i), fmt::format("Budget with DANA Reyes #{}", i), i);
    titled_session("other", "Standup", 30);
    ASSERT_TRUE(db::add_commitment_with_assignment(
        db, {.id = "c1", .type = "action_item", .owner = "Dana Reyes", .description = "Send the budget"}));
    ASSERT_TRUE(db::add_commitment_with_assignment(
        db, {.id = "c2", .type = "action_item", .owner = "Lee", .description = "Call dana reyes back"}));
    ASSERT_TRUE(db::add_commitment_with_assignment(
        db, {.id = "c3", .type = "action_item", .owner = "Lee", .description = "Book the room"}));
    std::string out = ok("get_person_history", {{"name", "Dana Reyes"}});
    std::string facts_part = "Facts:\n" + facts.get_entity_tree("dana_reyes", 3000) + "\n\nCommitments (2):\n";
    EXPECT_TRUE(out.starts_with(facts_part)) << out;
    auto meetings_at = out.find("\n\nMeetings (10):\n");
    ASSERT_NE(meetings_at, std::string::npos) << out;
    auto meetings = json::parse(out.substr(meetings_at + 17));
    ASSERT_EQ(meetings.size(), 10u);
    EXPECT_EQ(meetings[0],
              (json{{"id", "s11"}, {"started_at", "2026-03-01 10:11:00"}, {"title", "Budget with DANA Reyes #11"}}));
    EXPECT_EQ(out.substr(meetings_at + 17), meetings.dump(2));
}

TEST_F(KnowledgeTools, SearchSummarizeAndStats) {
    for (int i = 0; i < 55; ++i) titled_session(fmt::format("s{:02}", i), "Weekly", i % 60);
    ASSERT_TRUE(facts.upsert("acme_corp", "pricing", "$10 per seat", false, "web", std::nullopt));
    ASSERT_TRUE(facts.upsert("globex", "ceo", "Hank", false, "web", std::nullopt));
    ASSERT_TRUE(db::add_commitment_with_assignment(
        db, {.id = "c1", .type = "action_item", .owner = "Lee", .description = "x"}));
    ASSERT_TRUE(db::add_commitment_with_assignment(
        db, {.id = "c2", .type = "action_item", .owner = "Lee", .description = "y"}));
    ASSERT_TRUE(db::resolve_commitment(db, "c2", std::nullopt));

    auto hits = json::parse(ok("search_facts", {{"query", "pricing"}}));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]["value"], "$10 per seat");
    EXPECT_EQ(ok("search_facts", {{"query", "nothing like it"}}), "[]");
    EXPECT_EQ(ok("summarize_topic", {{"topic", "pricing"}}), "Facts about 'pricing':\n" + hits.dump(2));
    EXPECT_EQ(ok("get_stats"), "Facts: 2, Entities: 2, Meetings: 50, Open commitments: 1");
}

TEST_F(KnowledgeTools, MergeEntitiesWaitsForTheUserThenMovesFactsByTheirKeys) {
    ASSERT_TRUE(facts.upsert("tavik", "role", "CTO", false, "web", std::nullopt));
    ASSERT_TRUE(facts.upsert("tavik", "city", "Oslo", false, "web", std::nullopt));
    const std::string answer = ok("merge_entities", {{"source", "Tavik"}, {"target", "Tavik Orlen"}});
    const std::string task = text("SELECT id FROM agent_tasks");
    EXPECT_NE(answer.find("Merge tavik into tavik orlen (2 facts move; tavik is removed)"), std::string::npos)
        << answer;
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE entity = 'tavik'"), 2);
    EXPECT_EQ(execute_review_action(db, task, true, std::nullopt).value_or("failed"),
              "Merged tavik → tavik_orlen: 2 facts updated");
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE entity = 'tavik_orlen'"), 2);
    EXPECT_EQ(failure("merge_entities", {{"source", "tavik_orlen"}, {"target", "Tavik Orlen"}}),
              "source and target are the same entity");
}

TEST_F(KnowledgeTools, DomainUpkeepReportsItsCounts) {
    // No model loaded: nothing is rebuilt or merged, and the texts still say so.
    llm::SharedLlmEngine none;
    auto rebuilt = execute_tool(db, none, ctx, every_tool(), "rebuild_domains", json::object());
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    EXPECT_EQ(*rebuilt, "Rebuilt 0 domains");
    auto upkeep = execute_tool(db, none, ctx, every_tool(), "run_maintenance", json::object());
    ASSERT_TRUE(upkeep.has_value()) << upkeep.error().message();
    EXPECT_EQ(*upkeep, "Maintenance: 0 domains rebuilt, 0 facts decayed, 0 archived, 0 entities merged");
}

}  // namespace
}  // namespace qv::agent::test

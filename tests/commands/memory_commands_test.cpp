// The memory commands through the real bridge on a real listener.db: facts, people and the
// profile; knowledge items, the idle upkeep's gate and the two semantic-search commands; the
// questions put to the user with their page events.
#include <nlohmann/json.hpp>

#include "commands/memory_commands.h"
#include "db/state.h"
#include "live_meeting_fixture.h"
#include "llm/llm_priority.h"
#include "memory/fact_store.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

struct MemoryCommandsTest : test::LiveMeetingTest {
    // A new store over the same database the commands use. Tests can therefore plant facts
    // directly and read them back through the bridge, or the other way round.
    memory::LocalFactStore facts() { return memory::LocalFactStore(db()); }
    std::string text(const std::string& sql) {
        auto v = db().query_one(sql, {}, [](const db::Statement& r) { return r.text(0); });
        return v && *v ? **v : "<none>";
    }
    // A wrong status is recorded but does not stop the test, and the body comes back so that the
    // caller can compare the message.
    std::string error_of(const std::string& command, const std::string& arguments, int status) {
        auto r = call(command, arguments);
        EXPECT_EQ(r.status, status) << command << ": " << r.body;
        return r.body;
    }
};

// ---------------------------------------------------------------------------------------------
// Facts, people, profile

TEST_F(MemoryCommandsTest, FactsAreSearchedLiterallyAndEditedOnlyWhenUnlocked) {
    ASSERT_TRUE(facts().upsert("acme", "discount", "50% off", false, "crm", std::nullopt));
    ASSERT_TRUE(facts().upsert("acme", "volume", "500 units", false, std::nullopt, "s-1"));
    ASSERT_TRUE(facts().upsert("acme", "ceo", "Dana", true, "user", std::nullopt));
    // 3 facts and these 55 make 58, enough to go past the 50 that one listing returns.
    for (int i = 0; i < 55; ++i)
        ASSERT_TRUE(facts().upsert(fmt::format("e{}", i), "x", "y", false, "crm", std::nullopt));

    EXPECT_EQ(call_json("get_facts", args({{"query", ""}})).size(), 50u);
    // If the percent sign acted as a wildcard, "500 units" would match as well and there would be
    // two hits.
    const json hits = call_json("get_facts", args({{"query", "50%"}}));
    ASSERT_EQ(hits.size(), 1u) << "the percent sign matches itself";
    EXPECT_EQ(hits[0]["value"], "50% off");
    EXPECT_EQ(hits[0]["locked"], false);
    EXPECT_EQ(hits[0]["session_id"], nullptr);
    EXPECT_EQ(call_json("get_fact_count"), 58);

    // A locked fact and a missing pair answer null and change nothing.
    EXPECT_EQ(call_json("update_fact", args({{"entity", "acme"}, {"attribute", "ceo"}, {"value", "Lee"}})), nullptr);
    // The command answers null whether or not it changed something, so the stored value is what
    // shows that the locked fact was left alone.
    EXPECT_EQ(text("SELECT value FROM facts WHERE attribute = 'ceo'"), "Dana");
    EXPECT_EQ(call_json("update_fact", args({{"entity", "nobody"}, {"attribute", "x"}, {"value", "y"}})), nullptr);
    // Updating a pair that does not exist must not create it.
    EXPECT_EQ(call_json("get_fact_count"), 58);
    EXPECT_EQ(call_json("update_fact", args({{"entity", "acme"}, {"attribute", "volume"}, {"value", "600"}})),
              nullptr);
    EXPECT_EQ(text("SELECT value FROM facts WHERE attribute = 'volume'"), "600");

    // The update kept the earlier value: the current 600 comes first, then the archived 500 units.
    const json history = call_json("get_fact_history", args({{"entity", "acme"}, {"attribute", "volume"}}));
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["status"], "current");
    EXPECT_EQ(history[1]["status"], "archived");
    EXPECT_EQ(history[1]["value"], "500 units");
    EXPECT_TRUE(history[1].contains("archived_at"));
    EXPECT_EQ(call_json("get_fact_history", args({{"entity", "nobody"}, {"attribute", "x"}})), json::array());

    const std::string id = text("SELECT id FROM facts WHERE attribute = 'volume'");
    // Removing an unknown id answers the same null as a real removal, so the count below, 58 down
    // to 57, is what proves that one fact went.
    EXPECT_EQ(call_json("remove_fact", args({{"factId", id}})), nullptr);
    EXPECT_EQ(call_json("remove_fact", args({{"factId", "nope"}})), nullptr);
    EXPECT_EQ(call_json("get_fact_count"), 57);
    // Only in the archive now.
    const json archived = call_json("get_fact_history", args({{"entity", "acme"}, {"attribute", "volume"}}));
    // The archive holds one entry after the removal, not two.
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0]["status"], "archived");
}

// The decay runs at most once a day: a second call the same day leaves confidences alone.
TEST_F(MemoryCommandsTest, DecayWeakensAnOldFactOnceADayAndNeverTouchesLockedOnes) {
    ASSERT_TRUE(facts().upsert("acme", "old", "x", false, "crm", std::nullopt));
    ASSERT_TRUE(facts().upsert("acme", "weak", "x", false, "crm", std::nullopt));
    ASSERT_TRUE(facts().upsert("acme", "kept", "x", true, "user", std::nullopt));
    // Makes all three facts old enough to decay, the locked one included, so its lock is the one
    // thing that can spare it.
    exec("UPDATE facts SET created_at = datetime('now', '-61 days')");
    exec("UPDATE facts SET confidence = 0.5 WHERE attribute = 'weak'");
    // The result counts archived facts, not weakened ones: "weak" goes from 0.5 to 0.25 and is
    // archived, while "old" is halved and stays.
    EXPECT_EQ(call_json("decay_facts"), 1) << "0.5 halved falls below 0.3";
    EXPECT_EQ(text("SELECT confidence FROM facts WHERE attribute = 'old'"), "0.5");
    EXPECT_EQ(text("SELECT confidence FROM facts WHERE attribute = 'kept'"), "1.0");
    EXPECT_EQ(call_json("decay_facts"), 0);
    // A second decay on the same day would have halved this again, to 0.25.
    EXPECT_EQ(text("SELECT confidence FROM facts WHERE attribute = 'old'"), "0.5");
    EXPECT_EQ(text("SELECT COUNT(*) FROM facts_archive WHERE attribute = 'weak'"), "1");
}

TEST_F(MemoryCommandsTest, PeopleAreFoundByNameAndCountedOncePerMeeting) {
    EXPECT_EQ(call_json("get_people"), json::array());
    EXPECT_EQ(call_json("upsert_person", args({{"id", "p1"}, {"name", "Dana Reyes"}, {"role", "CFO"}})), nullptr);
    // The same id again without a role: the organization is added, the role from the first call
    // stays, and the meeting count rises to 2.
    EXPECT_EQ(call_json("upsert_person", args({{"id", "p1"}, {"name", "Dana Reyes"}, {"organization", "Acme"}})),
              nullptr);
    json people = call_json("get_people");
    ASSERT_EQ(people.size(), 1u);
    EXPECT_EQ(people[0], json({{"id", "p1"}, {"meeting_count", 2}, {"name", "Dana Reyes"}, {"notes", nullptr},
                               {"organization", "Acme"}, {"role", "CFO"}}));

    // Outer spaces and capitals are ignored when matching, and the stored spelling of the name is
    // kept.
    const json found = call_json("upsert_person_by_name", args({{"name", "  dana reyes "}, {"sessionId", sid}}));
    EXPECT_EQ(found["id"], "p1");
    EXPECT_EQ(found["name"], "Dana Reyes");
    EXPECT_EQ(found["meeting_count"], 3);
    // The same session again, so the count stays at 3. A meeting counts once for a person however
    // often they are named in it.
    EXPECT_EQ(call_json("upsert_person_by_name", args({{"name", "Dana Reyes"}, {"sessionId", sid}}))["meeting_count"],
              3);
    // Without a session there is no meeting to count, so the new person starts at 0. The id is
    // made by the command and has the 36 characters of a UUID with its hyphens.
    const json fresh = call_json("upsert_person_by_name", args({{"name", "Priya"}, {"sessionId", nullptr}}));
    EXPECT_EQ(fresh["meeting_count"], 0);
    EXPECT_EQ(fresh["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(error_of("upsert_person_by_name", args({{"name", " \t "}}), 400),
              "Failed to upsert person: person name cannot be empty");
    // Dana and Priya; the blank name was refused before anything was stored.
    EXPECT_EQ(call_json("get_people").size(), 2u);
}

TEST_F(MemoryCommandsTest, TheProfileIsEveryRowByKey) {
    EXPECT_EQ(call_json("get_user_profile"), json::array());
    // The role is set twice: the second value replaces the first, so four calls leave three rows,
    // which come back sorted by key.
    for (auto [k, v] : {std::pair{"role", "AE"}, {"name", "Sam"}, {"role", "Lead"}, {"theme", "dark"}})
        EXPECT_EQ(call_json("update_user_profile", args({{"key", k}, {"value", v}})), nullptr);
    EXPECT_EQ(call_json("get_user_profile"), json::parse(R"([{"key":"name","value":"Sam"},{"key":"role","value":"Lead"},
                                                            {"key":"theme","value":"dark"}])"));
}

// The page's once-set marks are kept with the data folder: only their names, and short values.
TEST_F(MemoryCommandsTest, PageMarksKeepTheirNamesOnly) {
    EXPECT_EQ(call_json("get_page_marks"), json::object());
    EXPECT_EQ(call_json("set_page_mark", args({{"key", "qel-onboarding-complete"}, {"value", "true"}})), nullptr);
    EXPECT_EQ(call_json("set_page_mark", args({{"key", "quorvane.atmosphere"}, {"value", "forest"}})), nullptr);
    // Setting a mark again replaces its value.
    EXPECT_EQ(call_json("set_page_mark", args({{"key", "quorvane.atmosphere"}, {"value", "ocean"}})), nullptr);
    // Marks share the app_settings table, so a name that is not a known mark is refused instead of
    // being written as a setting.
    EXPECT_EQ(error_of("set_page_mark", args({{"key", "active_model"}, {"value", "x"}}), 400), "Unknown page mark: active_model");
    EXPECT_EQ(error_of("set_page_mark", args({{"key", "quorvane.perms.mic"}, {"value", std::string(65, 'x')}}), 400),
              "Page mark quorvane.perms.mic is too long");
    // The two refused marks left nothing behind.
    EXPECT_EQ(call_json("get_page_marks"), json::parse(R"({"qel-onboarding-complete":"true","quorvane.atmosphere":"ocean"})"));
    // The prefix keeps a mark from colliding with another setting of the same name.
    EXPECT_EQ(text("SELECT value FROM app_settings WHERE key = 'page_mark:quorvane.atmosphere'"), "ocean");
}

// ---------------------------------------------------------------------------------------------
// Knowledge

TEST_F(MemoryCommandsTest, KnowledgeSummaryAndSearchReadTheNewest) {
    // k0 is 60 minutes old and k59 one minute old, so a higher number means newer. k59 has no
    // entity, which shows how the two commands report a missing one.
    for (int i = 0; i < 60; ++i) {
        exec("INSERT INTO knowledge (id, session_id, type, content, entity, confidence, created_at) "
             "VALUES (?1, NULL, 'fact', ?2, ?3, 0.9, datetime('now', ?4))",
             {fmt::format("k{}", i), fmt::format("item {}", i), i == 59 ? std::optional<std::string>() : std::optional<std::string>("acme"),
              fmt::format("-{} minutes", 60 - i)});
    }
    // Dated far in the past so that they stay out of the newest-first lists and turn up just for
    // the search that matches them.
    exec("INSERT INTO knowledge (id, type, content, confidence, created_at) VALUES "
         "('pct', 'number', 'a 50% discount', 1.0, '2020-01-01 00:00:00'), "
         "('num', 'number', 'a 500 discount', 1.0, '2020-01-01 00:00:00')");
    const json summary = call_json("get_knowledge_summary");
    ASSERT_EQ(summary.size(), 50u);
    EXPECT_EQ(summary[0], json({{"content", "item 59"}, {"entity", ""}, {"type", "fact"}}));
    // The 50 newest of the items run from 59 down to 10.
    EXPECT_EQ(summary[49]["content"], "item 10");

    const json newest = call_json("search_knowledge", args({{"query", ""}}));
    ASSERT_EQ(newest.size(), 20u);
    EXPECT_EQ(newest[0]["id"], "k59");
    // The search reports a missing entity as null, where the summary gives an empty string.
    EXPECT_EQ(newest[0]["entity"], nullptr);
    const json pct = call_json("search_knowledge", args({{"query", "50%"}}));
    // With the percent sign as a wildcard, "a 500 discount" and "item 50" would match too.
    ASSERT_EQ(pct.size(), 1u);
    EXPECT_EQ(pct[0]["id"], "pct");
}

TEST_F(MemoryCommandsTest, IdleIntelligenceWaitsForTheResearchGateAndTheModel) {
    // Closes the gate for the next minute. The skipped answer still carries all four counters, at
    // zero, and adds the reason; comparing the raw body fixes the order of the keys as well.
    lanes::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS.store(lanes::now_ms() + 60'000);
    EXPECT_EQ(call("run_idle_intelligence").body,
              R"({"domains_rebuilt":0,"entities_merged":0,"facts_archived":0,"facts_decayed":0,)"
              R"("reason":"meeting_focus_active","skipped":true})");
    // Opens the gate again, so the next call gets as far as the missing model.
    lanes::BACKGROUND_RESEARCH_PAUSED_UNTIL_MS.store(0);

    ASSERT_TRUE(facts().upsert("acme", "ceo", "Dana", false, "crm", std::nullopt));
    exec("UPDATE facts SET last_accessed = datetime('now', '-30 days'), confidence = 0.9");
    // Without a model the answer is four zeros, with no reason and no skipped flag.
    EXPECT_EQ(call("run_idle_intelligence").body,
              R"({"domains_rebuilt":0,"entities_merged":0,"facts_archived":0,"facts_decayed":0})");
    EXPECT_EQ(text("SELECT confidence FROM facts"), "0.9") << "nothing changes without a model";
    EXPECT_EQ(call_json("rebuild_domains"), 0);
}

TEST_F(MemoryCommandsTest, SemanticSearchIsNotProvidedAndEmbeddingComputesNothing) {
    // Both failures have status 503, and the message tells them apart: first no model is attached,
    // then one is but the search still has nothing to answer with.
    EXPECT_EQ(error_of("search_semantic", args({{"query", "budget"}}), 503), "Local AI not ready");
    attach_double();
    EXPECT_EQ(error_of("search_semantic", args({{"query", "budget"}}), 503), "LLM not available");

    add_row(sid, 1, "Dana", "Hello", 0.0, 1.0);
    // The session exists and has a row, yet the count is 0. An unknown session is an error instead
    // of a zero.
    EXPECT_EQ(call_json("embed_session", args({{"sessionId", sid}})), 0);
    EXPECT_TRUE(logs.contains("[llm] Embedded 0 chunks for session " + sid));
    EXPECT_EQ(error_of("embed_session", args({{"sessionId", "nope"}}), 404),
              "Failed to load segments: Session not found: nope");
    // The model was attached for these calls, so this shows that none of them sent it a chat
    // request.
    EXPECT_TRUE(chats().empty());
}

// ---------------------------------------------------------------------------------------------
// Questions put to the user

TEST_F(MemoryCommandsTest, QuestionsAreListedOldestFirstAndAnsweredWithTheirValue) {
    // Inserted as q2, q1, q3 while the times make q1 the oldest, so a list in insertion order
    // would fail. The contexts are a JSON object, broken JSON and the word null.
    for (auto [id, when, context] : {std::tuple{"q2", "-2 minutes", R"({"seq":4})"}, {"q1", "-3 minutes", "{broken"},
                                     {"q3", "-1 minutes", "null"}}) {
        ASSERT_TRUE(db::create_user_question(db(), id, sid, "speaker_change_ambiguous", "Did it change?", context));
        // The creation time is rewritten afterwards to put the questions clearly apart in age.
        exec("UPDATE user_questions SET created_at = datetime('now', ?2) WHERE id = ?1", {id, when});
    }
    const json listed = call_json("list_pending_user_questions", args({{"sessionId", sid}}));
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0]["id"], "q1");
    // One unreadable context becomes null and does not make the whole list fail.
    EXPECT_EQ(listed[0]["context"], nullptr) << "a context that is not JSON";
    EXPECT_EQ(listed[1]["context"], json({{"seq", 4}}));
    EXPECT_EQ(call_json("list_pending_user_questions", args({{"sessionId", "other"}})), json::array());

    EXPECT_EQ(call_json("answer_user_question", args({{"id", "q1"}, {"answer", true}})), nullptr);
    // The answer is stored as JSON text, so a boolean becomes the word true.
    EXPECT_EQ(text("SELECT answer FROM user_questions WHERE id = 'q1'"), "true");
    const json object = {{"speaker", "Dana"}, {"at", {1.5, 2}}};
    EXPECT_EQ(call_json("answer_user_question", args({{"id", "q2"}, {"answer", object}})), nullptr);
    EXPECT_EQ(call_json("dismiss_user_question", args({{"id", "q3"}})), nullptr);
    // Answered and dismissed questions both leave the pending list.
    EXPECT_EQ(call_json("list_pending_user_questions", args({{"sessionId", sid}})), json::array());

    auto answered = page_events("user_question:answered");
    ASSERT_EQ(answered.size(), 2u);
    // The event carries the answer as a real JSON value, not as its stored text.
    EXPECT_EQ(answered[0], json({{"answer", true}, {"id", "q1"}}));
    EXPECT_EQ(answered[1]["answer"], object);
    EXPECT_EQ(page_events("user_question:dismissed"), std::vector<json>{json({{"id", "q3"}})});
    // Read back through the store: the answer is the JSON value.
    exec("UPDATE user_questions SET status = 'pending' WHERE id = 'q1'");
    EXPECT_EQ(call_json("list_pending_user_questions", args({{"sessionId", sid}}))[0]["answer"], true);

    // Both commands get the same arguments, and both must report an unknown id as 404.
    for (const char* command : {"answer_user_question", "dismiss_user_question"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(error_of(command, args({{"id", "nope"}, {"answer", 1}}), 404), "Question not found: nope");
    }
    // The counts are unchanged from before the loop, so a failed call sends the page no event.
    EXPECT_EQ(page_events("user_question:answered").size(), 2u);
    EXPECT_EQ(page_events("user_question:dismissed").size(), 1u);
}

}  // namespace
}  // namespace qv::commands

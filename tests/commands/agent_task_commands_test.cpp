// The activity view and the task responses through the real bridge, on a real listener.db, with
// the scripted model-server double as the model: grouping, labels, hidden items and counters of
// the snapshot; each reply kind's writes and text; the entity dismissal's patterns; approval as
// the one road to a stored action.
#include <map>

#include <nlohmann/json.hpp>

#include "commands/agent_task_commands.h"
#include "core/text.h"
#include "db/agent_tasks.h"
#include "db/preps.h"
#include "db/state.h"
#include "live_meeting_fixture.h"
#include "llm/llm_priority.h"
#include "memory/fact_store.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

// Helpers seed rows straight into the database and read them back with SQL, so that what a command
// wrote is checked apart from what it answered. The commands themselves run through the fixture's
// call and call_json.
struct AgentTaskCommandsTest : test::LiveMeetingTest {
    // A task with the given status and context; its times are set so the order is known.
    std::string task(std::string type, std::string description, std::string status, json context = nullptr,
                     std::optional<std::string> result = std::nullopt, std::optional<std::string> action = std::nullopt) {
        // A null context is stored as no context, a JSON string is stored as its raw text, and
        // anything else is dumped. The raw path is what lets a test store a context that does not
        // parse as JSON.
        auto id = db::add_agent_task(db(), {.task_type = std::move(type),
                                            .description = std::move(description),
                                            .context = context.is_null() ? std::nullopt
                                                                         : std::optional(context.is_string()
                                                                                             ? context.get<std::string>()
                                                                                             : context.dump()),
                                            .user_action = std::move(action)});
        EXPECT_TRUE(id) << id.error().describe();
        // The n-th task is made 1000 - n seconds old: the first 999, the second 998. Later tasks
        // are therefore newer, and rows made within the same clock second do not tie. This holds
        // for fewer than 1000 tasks per test. completed_at is not written here, so a seeded "done"
        // task still has none.
        exec("UPDATE agent_tasks SET status = ?2, result = ?3, created_at = datetime('now', ?4) WHERE id = ?1",
             {*id, status, result, fmt::format("-{} seconds", 1000 - ++made_)});
        return *id;
    }
    // Tells a NULL column ("<null>") from an absent row or a failed query ("<missing>"). Column
    // and table names are formatted into the SQL because identifiers cannot be bound as
    // parameters, so pass only literals. Numbers come back as text, for example "1".
    std::string column(const std::string& id, const char* name, const char* table = "agent_tasks") {
        auto v = db().query_one(fmt::format("SELECT COALESCE({}, '<null>') FROM {} WHERE id = ?1", name, table), {id},
                                [](const db::Statement& r) { return r.text(0); });
        return v && *v ? **v : "<missing>";
    }
    // A failed query or an empty result gives -1, so it cannot pass for an expected count of zero.
    std::int64_t count(const std::string& sql) {
        auto n = db().query_one(sql, {}, [](const db::Statement& r) { return r.int64(0); });
        return n && *n ? **n : -1;
    }
    json respond(const std::string& id, const std::string& response) {
        return call_json("respond_to_task", args({{"taskId", id}, {"response", response}}));
    }
    // The false leaves the fact unlocked. ASSERT_TRUE returns only from this helper: a failed
    // insert marks the test as failed, but the test body goes on.
    void fact(const char* entity, const char* attribute, const char* value, const char* source) {
        ASSERT_TRUE(memory::LocalFactStore(db()).upsert(entity, attribute, value, false, source, std::nullopt));
    }
    // Number of tasks made so far in this test; task() derives each row's age from it.
    int made_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Activity view

TEST_F(AgentTaskCommandsTest, AnEmptyQueueIsEmptyListsAndZeros) {
    // The whole object is compared, so the lists must be present as empty arrays rather than null,
    // and an extra key would fail too.
    EXPECT_EQ(call_json("get_agent_activity"),
              json({{"facts_today", 0}, {"groups", json::array()}, {"needs_approval", 0}, {"older_count", 0},
                    {"pending", 0}, {"ungrouped", json::array()}}));
    EXPECT_EQ(call_json("get_older_activity", R"({"offset":0,"limit":30})"), json::array());
    // A negative offset is refused as a bad request instead of being treated as zero.
    EXPECT_EQ(call("get_older_activity", R"({"offset":-1,"limit":30})").status, 400);
}

// Seven tasks are made oldest first and read newest first. Walking back from g, the groups first
// appear as acme_corp (g), p-2 (f), globex (e) and s-1 (c); d joins the acme_corp group that g
// already opened.
TEST_F(AgentTaskCommandsTest, TasksGroupByEntityOrMeetingInOrderOfFirstAppearance) {
    ASSERT_TRUE(db::set_setting(db(), "entity_kind:globex", "company"));
    // A kind is stored under the session's id on purpose: s-1 must still come out as "meeting", so
    // the setting counts for entity groups only.
    ASSERT_TRUE(db::set_setting(db(), "entity_kind:s-1", "company"));
    ASSERT_TRUE(db::set_setting(db(), "research_pref:globex", "prioritize"));
    // Newest first among done tasks: the last made shows first.
    const auto not_json = task("research", "a", "done", json("{not json"));
    // An empty session_id does not fall through to the prep_id beside it, so this task stays
    // ungrouped. The empty entity in the next task does fall through, to its session_id.
    const auto prep_only = task("research", "b", "done", {{"session_id", ""}, {"prep_id", "p-1"}});
    task("research", "c", "done", {{"entity", ""}, {"session_id", "s-1"}});
    const auto acme = task("research", "d", "done", {{"entity", "acme_corp"}});
    task("research", "e", "done", {{"entity", "globex"}});
    task("research", "f", "done", {{"prep_id", "p-2"}});
    // As the newest task this one puts acme_corp first and gives the group its latest_status,
    // although the group's older task is done.
    const auto acme2 = task("research", "g", "needs_approval", {{"entity", "acme_corp"}});

    const json snap = call_json("get_agent_activity");
    std::vector<std::string> ungrouped;
    for (const auto& t : snap["ungrouped"]) ungrouped.push_back(t["id"]);
    EXPECT_EQ(ungrouped, (std::vector<std::string>{prep_only, not_json}));

    // One expected group per row, in the order the snapshot must list them.
    struct Want {
        const char* key;
        const char* label;
        const char* kind;
        const char* latest;
        const char* preference;
        std::size_t tasks;
    };
    // A meeting group is named by no meeting here (neither id is stored): empty, never its id.
    const Want want[] = {
        {"acme_corp", "acme corp", "topic", "needs_approval", "keep", 2},
        {"p-2", "", "meeting", "done", "keep", 1},
        {"globex", "globex", "company", "done", "prioritize", 1},
        {"s-1", "", "meeting", "done", "keep", 1},
    };
    // Stops the test on a wrong size, because indexing a const json array past its end is
    // undefined behaviour.
    ASSERT_EQ(snap["groups"].size(), std::size(want)) << snap.dump(1);
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].key);
        const json& g = snap["groups"][i];
        EXPECT_EQ(g["group_key"], want[i].key);
        EXPECT_EQ(g["group_label"], want[i].label);
        EXPECT_EQ(g["group_kind"], want[i].kind);
        EXPECT_EQ(g["latest_status"], want[i].latest);
        EXPECT_EQ(g["preference"], want[i].preference);
        EXPECT_EQ(g["task_count"], want[i].tasks);
        EXPECT_EQ(g["tasks"].size(), want[i].tasks);
    }
    // Within a group the newest task also comes first.
    EXPECT_EQ(snap["groups"][0]["tasks"][0]["id"], acme2);
    EXPECT_EQ(snap["groups"][0]["tasks"][1]["id"], acme);
    // The not-JSON task is labelled by its type and status.
    EXPECT_EQ(snap["ungrouped"][1]["activity_status"], "resolved");
    // Comparing the dumped text is stricter than comparing json values, which treat 0 and 0.0 as
    // equal. Keys are sorted on both sides, so their order cannot cause a mismatch. completed_at
    // is null because task() does not set it.
    EXPECT_EQ(snap["ungrouped"][1].dump(),
              json({{"activity_status", "resolved"}, {"completed_at", nullptr},
                    {"created_at", column(not_json, "created_at")}, {"description", "a"}, {"facts_affected", 0},
                    {"id", not_json}, {"result", nullptr}, {"status", "done"}, {"task_type", "research"}})
                  .dump());
}

// What the user reads over a meeting's tasks is the meeting's name: its session's title, else its
// prep's, else the title the task was queued with.
TEST_F(AgentTaskCommandsTest, MeetingGroupsAreNamedByTheirMeeting) {
    // The session row exists but has no title, unlike "s-gone" below, which has no row at all.
    // Only the missing session lets the title in the task's context through.
    ASSERT_TRUE(db::create_session(db(), "s-untitled", std::nullopt));
    ASSERT_TRUE(db::create_meeting_prep(db(), "p-named", "Board prep", std::nullopt, std::nullopt, std::nullopt));
    // The stored session's title, "Acme renewal", must win over the "Old name" the task was queued
    // with.
    task("notes_ingest_meeting", "Prepare Notes diary proposals", "done", {{"session_id", sid}, {"title", "Old name"}});
    // Queued with the jobs' stand-in title: the meeting itself has none.
    task("notes_ingest_meeting", "Prepare Notes diary proposals", "done", {{"session_id", "s-untitled"}, {"title", "Meeting"}});
    task("notes_ingest_meeting", "Prepare Notes diary proposals", "done",
         {{"session_id", "s-gone"}, {"title", "Quarterly review"}});
    task("scan_prep", "Scan prep", "done", {{"prep_id", "p-named"}});

    const json snap = call_json("get_agent_activity");
    // Keyed by group_key, so the order of the groups does not matter here, while a missing or an
    // additional group still fails the comparison.
    std::map<std::string, std::string> labels;
    for (const auto& g : snap["groups"]) labels[g["group_key"]] = g["group_label"];
    EXPECT_EQ(labels, (std::map<std::string, std::string>{
                          {sid, "Acme renewal"}, {"s-untitled", ""}, {"s-gone", "Quarterly review"},
                          {"p-named", "Board prep"}}))
        << snap.dump(1);
}

// The order of choice is the context's activity_status, then the result of a running task, then
// wording for the task type, then wording for the status.
TEST_F(AgentTaskCommandsTest, LabelsComeFromTheContextElseTypeAndStatus) {
    struct Case {
        const char* type;
        const char* status;
        json context;
        std::optional<std::string> result;
        const char* label;
    };
    // The first row shows that an activity_status that is present but empty still wins over
    // "resolved". Most named types keep one label whatever the status, so a done refine_notes
    // still reads "refining brief"; research changes to "resolved" when done. "scan" has no
    // wording of its own and falls back to the status.
    const Case cases[] = {
        {"research", "done", {{"activity_status", ""}}, std::nullopt, ""},
        {"user_review", "needs_approval", {{"activity_status", "waiting on Dana"}}, std::nullopt, "waiting on Dana"},
        {"research", "in_progress", nullptr, "3 of 5 sources read", "3 of 5 sources read"},
        {"research", "in_progress", nullptr, std::nullopt, "researching"},
        {"research", "pending", nullptr, std::nullopt, "researching"},
        {"research", "done", nullptr, std::nullopt, "resolved"},
        {"generate_notes", "pending", nullptr, std::nullopt, "building brief"},
        {"refine_notes", "done", nullptr, std::nullopt, "refining brief"},
        {"review_research", "done", nullptr, std::nullopt, "checking for new angles"},
        {"notes_ingest_meeting", "in_progress", nullptr, std::nullopt, "preparing Notes proposals"},
        {"user_review", "needs_approval", nullptr, std::nullopt, "needs user steering"},
        {"scan", "done", nullptr, std::nullopt, "completed"},
        {"scan", "pending", nullptr, std::nullopt, "queued"},
        {"scan", "in_progress", nullptr, std::nullopt, "running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + "/" + c.status + "/" + c.label);
        // Emptying the table leaves one task per case, so index 0 below is the task just made.
        exec("DELETE FROM agent_tasks");
        const auto id = task(c.type, "x", c.status, c.context, c.result);
        const json snap = call_json("get_agent_activity");
        ASSERT_EQ(snap["ungrouped"].size(), 1u);
        EXPECT_EQ(snap["ungrouped"][0]["activity_status"], c.label);
    }
    // An archived skipped research task shows its status.
    exec("INSERT INTO agent_tasks_archive (id, task_type, description, status, priority, facts_affected, created_at) "
         "VALUES ('old', 'research', 'x', 'skipped', 5, 0, '2024-01-01 00:00:00')");
    const json older = call_json("get_older_activity", R"({"offset":0,"limit":30})");
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0]["activity_status"], "skipped");
}

// A review is hidden when its result or its description holds one of the confusion phrases, in
// upper or lower case. The task type matters as well: the research task with "too vague" in both
// fields stays visible.
TEST_F(AgentTaskCommandsTest, ResearchConfusionReviewsAreHiddenFromListsAndTheApprovalCount) {
    task("user_review", "Look into the market", "needs_approval", nullptr, "This is TOO VAGUE to research");
    task("user_review", "I can't research 'everything'", "needs_approval");
    const auto kept = task("research", "Too vague a topic", "done", nullptr, "too vague");
    const auto asked = task("user_review", "Who is Dana?", "needs_approval");
    task("research", "queued", "pending");
    // Two archived rows, of which only a1 is a user_review with such a phrase. a2 carries one too
    // but is research, so it must be listed.
    exec("INSERT INTO agent_tasks_archive (id, task_type, description, result, status, priority, facts_affected, "
         "created_at) VALUES ('a1', 'user_review', 'x', 'Please provide more details', 'skipped', 5, 0, "
         "'2024-01-01 00:00:00'), ('a2', 'research', 'x', 'too broad', 'done', 5, 0, '2024-01-02 00:00:00')");

    const json snap = call_json("get_agent_activity");
    std::vector<std::string> shown;
    for (const auto& t : snap["ungrouped"]) shown.push_back(t["id"]);
    EXPECT_EQ(shown.size(), 3u);
    EXPECT_NE(std::find(shown.begin(), shown.end(), kept), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), asked), shown.end());
    // Of the three reviews awaiting approval only "Who is Dana?" counts, so the number agrees with
    // what the user can see.
    EXPECT_EQ(snap["needs_approval"], 1);
    EXPECT_EQ(snap["pending"], 1);
    EXPECT_EQ(snap["older_count"], 2) << "the archive count is not filtered";
    // Both rows fill the page of two and a1 is dropped afterwards, leaving one. A page shorter
    // than its limit is therefore not a sign of the end, and the next offset must move by rows
    // read, not by items shown.
    const json older = call_json("get_older_activity", R"({"offset":0,"limit":2})");
    ASSERT_EQ(older.size(), 1u) << "filtered after paging";
    EXPECT_EQ(older[0]["id"], "a2");
    EXPECT_EQ(call_json("get_older_activity", R"({"offset":2,"limit":30})"), json::array());
}

// The list is capped at 30, but the counters are taken over the whole table: with 31 pending
// tasks, 30 are listed and 31 are counted.
TEST_F(AgentTaskCommandsTest, TheSnapshotHoldsThirtyTasksAtMost) {
    for (int i = 0; i < 31; ++i) task("research", fmt::format("t{}", i), "pending");
    EXPECT_EQ(call_json("get_agent_activity")["ungrouped"].size(), 30u);
    EXPECT_EQ(call_json("get_agent_activity")["pending"], 31);
    // The hidden review still uses up one of the 30 places, which leaves 29 to show: the cap is
    // applied before the filter.
    task("user_review", "too broad", "needs_approval");   // first in the order, then hidden
    EXPECT_EQ(call_json("get_agent_activity")["ungrouped"].size(), 29u);
    // Facts learnt today count; older ones do not.
    fact("acme", "ceo", "Dana", "user");
    fact("acme", "cfo", "Lee", "user");
    // Two days back is an earlier date whether the day is counted in UTC or in local time, so the
    // result does not depend on the hour of the run.
    exec("UPDATE facts SET created_at = datetime('now', '-2 days') WHERE attribute = 'cfo'");
    EXPECT_EQ(call_json("get_agent_activity")["facts_today"], 1);
}

// ---------------------------------------------------------------------------------------------
// Task responses

TEST_F(AgentTaskCommandsTest, DismissWithAnEntityCancelsItsWorkAndForgetsItsResearch) {
    // Only this task carries the entity in its context. The related ones are found by their
    // description, which must contain "acme corp" in any letter case.
    const auto asked = task("user_review", "Who runs Acme Corp?", "needs_approval", {{"entity", "acme_corp"}});
    const auto pending = task("research", "Research ACME CORP pricing", "pending");
    const auto waiting = task("user_review", "Is acme corp public?", "needs_approval");
    // Work already in progress is left to finish; only pending and waiting tasks are cancelled.
    const auto running = task("research", "Research Acme Corp team", "in_progress");
    const auto other = task("research", "Research Globex", "pending");
    // This path looks for the key with spaces, so the underscored spelling is not matched.
    // dismiss_entity_tasks, tested further down, does match it.
    const auto underscored = task("research", "Research acme_corp", "pending");
    // The two research sources are forgotten together with the entity, while the fact the user
    // gave has to survive.
    fact("acme_corp", "ceo", "Dana", "web_research");
    fact("acme_corp", "hq", "Oslo", "idle_research");
    fact("acme_corp", "cfo", "Lee", "user");
    attach_double();
    // The keyword is recognised after leading blanks and in lower case. The second line has the
    // form of a fact, but a dismissal must store nothing from it.
    reply("  dismiss — the user does not care\nacme.x = y");

    // The count of 2 covers the pending and the waiting task and leaves out the task that was
    // answered.
    EXPECT_EQ(respond(asked, "skip it"),
              "Dismissed. Cancelled 2 related tasks and cleaned up research for 'acme corp'.");
    EXPECT_EQ(column(asked, "status"), "skipped");
    EXPECT_EQ(column(asked, "result"), "User dismissed");
    EXPECT_NE(column(asked, "completed_at"), "<null>");
    // Cancelled tasks get a different result text and no completion time, unlike the task the user
    // answered.
    for (const auto& id : {pending, waiting}) {
        EXPECT_EQ(column(id, "status"), "skipped");
        EXPECT_EQ(column(id, "result"), "Cancelled — user dismissed this entity");
        EXPECT_EQ(column(id, "completed_at"), "<null>");
    }
    for (const auto& id : {running, other, underscored}) EXPECT_NE(column(id, "status"), "skipped");
    // The two counts together show that one fact is left and that it is the user's.
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE source = 'user'"), 1);

    // What the model was asked.
    ASSERT_EQ(chats().size(), 1u);
    EXPECT_EQ(user_text(chats()[0]), "Agent asked: Who runs Acme Corp?\nUser replied: skip it\nEntity being discussed: acme_corp");
    EXPECT_TRUE(system_text(chats()[0]).starts_with("You are interpreting a user's response to a question from a "
                                                    "background agent.\n\nDetermine what the user wants"));
    EXPECT_EQ(chats()[0]["max_tokens"], 2000);
    // The log line shows that the call ran as the user's own work, not as background work.
    EXPECT_TRUE(logs.contains("[llm-priority] entered User lane reason=respond_to_task"));
}

TEST_F(AgentTaskCommandsTest, EachReplyKindAnswersItsText) {
    attach_double();
    // The euro sign takes three bytes, numbers 99 to 101 here. A plain cut after 100 bytes would
    // split it and leave invalid UTF-8, so the stored text must end after the 98 letters.
    const std::string euro_cut = std::string(98, 'a') + "€tail";   // the 100th byte is inside the €
    struct Case {
        const char* name;
        std::string reply;
        std::string response;
        std::string answer;
        std::string status;
        std::string result;
    };
    const Case cases[] = {
        {"dismiss_alone", "DISMISS", "no", "Dismissed.", "skipped", "User dismissed"},
        {"mention_later", "I would say DISMISS", "meh", "Done — task closed.", "done", "Resolved: meh"},
        {"empty", "", "ok", "Done — task closed.", "done", "Resolved: ok"},
        {"cut", "DONE", euro_cut, "Done — task closed.", "done", "Resolved: " + std::string(98, 'a')},
        {"redirect_plain", "REDIRECT", "Look at Globex instead", "Redirected research to 'Look at Globex instead'.",
         "done", "Redirected to 'Look at Globex instead'"},
        {"redirect_capitals", "REDIRECT\nNew_focus: Initech", "try Initech", "Redirected research to 'try Initech'.",
         "done", "Redirected to 'try Initech'"},
        {"redirect_focus", "Redirect\r\n  new_focus:  Initech pricing  \r\n", "try Initech",
         "Redirected research to 'Initech pricing'.", "done", "Redirected to 'Initech pricing'"},
        {"context_no_dot", "CONTEXT\nnothing here", "who knows",
         "Stored 0 facts from your input. Researching with the new context.", "done",
         "User provided context: stored 0 facts. Researching with new info."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new task for each case, and one scripted reply queued before the single model call
        // that uses it.
        const auto id = task("user_review", "Anything?", "needs_approval");
        reply(c.reply);
        EXPECT_EQ(respond(id, c.response), c.answer);
        EXPECT_EQ(column(id, "status"), c.status);
        EXPECT_EQ(column(id, "result"), c.result);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks WHERE task_type = 'research' AND status = 'pending'"), 3)
        << "the redirects queued research; the context without an entity queued none";
    // The LIKE pattern picks one of the three queued tasks, since "try Initech" does not contain
    // "Initech pricing". A NULL in any joined column would make the whole text NULL and fail the
    // assertion below.
    auto research = db().query_one(
        "SELECT description || '|' || context || '|' || priority FROM agent_tasks WHERE task_type = 'research' "
        "AND description LIKE '%Initech pricing%'",
        {}, [](const db::Statement& r) { return r.text(0); });
    ASSERT_TRUE(research && *research);
    // The topic keeps the wording while the entity becomes a key, "Initech pricing" to
    // "initech_pricing". The text after "from" is empty because the answered task had no entity.
    EXPECT_EQ(**research,
              "Research 'Initech pricing' — user redirected from ''|"
              R"({"depth":0,"entity":"initech_pricing","topic":"Initech pricing"})" "|1");
}

TEST_F(AgentTaskCommandsTest, ContextStoresTheUsersFactsAndQueuesResearch) {
    const auto parent = task("user_review", "Who is the CFO at Acme?", "needs_approval", {{"entity", "acme_corp"}});
    // task() has no parameter for the prep, so it is set here. The queued research must inherit
    // it.
    exec("UPDATE agent_tasks SET prep_id = 'p-9' WHERE id = ?1", {parent});
    // This review has no context, so only its description links it to the entity.
    const auto review = task("user_review", "Does Acme Corp have a CFO?", "needs_approval");
    // The true locks the fact, so the reply's "hq = Bergen" must neither replace Oslo nor add to
    // the stored count.
    ASSERT_TRUE(memory::LocalFactStore(db()).upsert("acme_corp", "hq", "Oslo", true, "user", std::nullopt));
    attach_double();
    // Facts are read from the second line on, split at the first dot and the first equals sign.
    // "Acme Corp.CFO Name = Lee = Chen" gives entity acme_corp, attribute cfo_name and value "Lee
    // = Chen". Lines without a dot, with an empty value, or with an entity that leaves no key,
    // such as "!!", are skipped.
    reply("CONTEXT first.line = not stored\n"
          "Acme Corp.CFO Name = Lee = Chen\n"
          "no dot here = x\n"
          "acme_corp.hq = Bergen\n"
          "acme_corp.empty = \n"
          "!!.x = y\n");
    const std::string response = "Lee = Chen is the CFO";
    EXPECT_EQ(respond(parent, response), "Stored 1 facts from your input. Researching with the new context.");
    EXPECT_EQ(column(parent, "result"), "User provided context: stored 1 facts. Researching with new info.");
    EXPECT_EQ(column(parent, "facts_affected"), "1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 2) << "the first line and the broken ones stored nothing";
    // The fact was phrased by the model but is recorded with the user as its source and full
    // confidence, because the user supplied it.
    auto cfo = db().query_one("SELECT value || '|' || source || '|' || confidence FROM facts WHERE attribute = 'cfo_name'",
                              {}, [](const db::Statement& r) { return r.text(0); });
    ASSERT_TRUE(cfo && *cfo);
    EXPECT_EQ(**cfo, "Lee = Chen|user|1.0");
    auto hq = db().query_one("SELECT value FROM facts WHERE attribute = 'hq'", {},
                             [](const db::Statement& r) { return r.text(0); });
    EXPECT_EQ(hq.value_or(std::nullopt).value_or(""), "Oslo") << "a locked fact keeps its value and is not counted";

    auto research = db().query_one(
        "SELECT description || '|' || context || '|' || prep_id || '|' || parent_task_id FROM agent_tasks "
        "WHERE task_type = 'research'",
        {}, [](const db::Statement& r) { return r.text(0); });
    ASSERT_TRUE(research && *research);
    // The user's answer appears three times: in the description, in the topic after the entity's
    // name, and unchanged as user_context. The last two fields tie the research to the parent's
    // prep and to the parent itself.
    EXPECT_EQ(**research, "Research 'acme corp' — user clarified: " + response + "|" +
                              json({{"depth", 0}, {"entity", "acme_corp"}, {"topic", "acme corp " + response},
                                    {"user_context", response}})
                                  .dump() +
                              "|p-9|" + parent);
    EXPECT_EQ(column(review, "status"), "done") << "the review the new knowledge answers";
}

// The id is checked before the model is called, so an unknown task costs no request; the empty
// chats() after the loop proves it.
TEST_F(AgentTaskCommandsTest, UnknownTasksFailBeforeTheModelAndDoneTasksCloseAgain) {
    attach_double();
    for (const char* command : {"respond_to_task", "approve_task", "dismiss_task"}) {
        SCOPED_TRACE(command);
        auto r = call(command, std::string_view(command) == "respond_to_task"
                                   ? args({{"taskId", "nope"}, {"response", "x"}})
                                   : args({{"taskId", "nope"}}));
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "Task not found: nope");
    }
    EXPECT_TRUE(chats().empty());

    // An already closed task accepts another answer, and the new result replaces "first".
    const auto done = task("research", "Old", "done", nullptr, "first");
    reply("DONE");
    EXPECT_EQ(respond(done, "handled"), "Done — task closed.");
    EXPECT_EQ(column(done, "result"), "Resolved: handled");

    // A failed model call changes nothing.
    const auto open = task("user_review", "Q", "needs_approval");
    // The server double returns a raw error here in place of a scripted reply. The task has to
    // stay at needs_approval so that the user can answer again.
    srv->push({.status = 500, .body = R"({"error":{"message":"boom"}})"});
    auto r = call("respond_to_task", args({{"taskId", open}, {"response", "x"}}));
    EXPECT_NE(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("LLM error: ")) << r.body;
    EXPECT_EQ(column(open, "status"), "needs_approval");
}

// The user's own answer is not refused because they chatted a moment before.
TEST_F(AgentTaskCommandsTest, AnAnswerRightAfterAChatIsNotRefused) {
    const auto id = task("user_review", "Q", "needs_approval");
    attach_double();
    reply("DONE");
    lanes::USER_PRIORITY_UNTIL_MS.store(lanes::now_ms() + lanes::kUserHoldMs);
    // Confirms that the hold is really in force; without this check the test could pass with
    // nothing blocking background work.
    EXPECT_TRUE(lanes::background_blocked());
    EXPECT_EQ(respond(id, "done already"), "Done — task closed.");
}

// Between the words of the name a single space, underscore or hyphen matches, in any letter case.
// Words run together or parted by two spaces do not.
TEST_F(AgentTaskCommandsTest, DismissingAnEntityMatchesEverySpellingOfItsKey) {
    const std::vector<std::pair<std::string, bool>> tasks = {
        {"Research Acme Corp", true},  {"research acme_corp deals", true}, {"Acme-Corp pricing", true},
        {"AcmeCorp", false},           {"Acme  Corp", false},              {"Globex", false},
    };
    std::vector<std::string> ids;
    for (const auto& [d, _] : tasks) ids.push_back(task("research", d, "pending"));
    const auto running = task("research", "Acme Corp now", "in_progress");
    // Unlike a dismissal through a task reply, this command removes the user's own facts about the
    // entity too, hence 2 facts removed below.
    fact("acme_corp", "ceo", "Dana", "user");
    fact("acme_corp", "hq", "Oslo", "web_research");
    fact("globex", "ceo", "Lee", "user");

    // The blanks around the name are ignored for matching, but the answer repeats the name exactly
    // as it was given.
    EXPECT_EQ(call_json("dismiss_entity_tasks", args({{"entity", "  Acme Corp "}})),
              "Dismissed '  Acme Corp ': 3 tasks skipped, 2 facts removed");
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE(tasks[i].first);
        EXPECT_EQ(column(ids[i], "status"), tasks[i].second ? "skipped" : "pending");
        if (tasks[i].second) {
            EXPECT_EQ(column(ids[i], "result"), "User dismissed this entity");
        }
    }
    EXPECT_EQ(column(running, "status"), "in_progress");
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 1);

    // A name without a key would match every task: refused, nothing changed.
    for (const char* blank : {"", "  ", "%", "1"}) {
        SCOPED_TRACE(blank);
        auto r = call("dismiss_entity_tasks", args({{"entity", blank}}));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "Entity is required");
    }
    // AcmeCorp, the double-spaced name and Globex are still pending after all four refusals.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks WHERE status = 'pending'"), 3);
}

// A "%" in the context's entity matches itself, never every description.
TEST_F(AgentTaskCommandsTest, AnEntityWithWildcardsCancelsOnlyItsOwnTasks) {
    const auto asked = task("user_review", "About 50%", "needs_approval", {{"entity", "50%"}});
    // If the percent sign acted as an SQL wildcard, "50%" would match "500 things" as well. It has
    // to be taken literally, so only the "50% off" task is cancelled.
    const auto other = task("research", "Research 500 things", "pending");
    const auto own = task("research", "Research 50% off", "pending");
    attach_double();
    reply("DISMISS");
    EXPECT_EQ(respond(asked, "no"), "Dismissed. Cancelled 1 related tasks and cleaned up research for '50%'.");
    EXPECT_EQ(column(own, "status"), "skipped");
    EXPECT_EQ(column(other, "status"), "pending");
}

// Two tasks hold the same stored action, so the only difference between them is whether the user
// approves or dismisses.
TEST_F(AgentTaskCommandsTest, OnlyTheUsersApprovalRunsAStoredAction) {
    const json action = {{"action", "update_fact"}, {"entity", "acme"}, {"attribute", "ceo"}, {"value", "Dana"}};
    const auto approved = task("user_review", "Set the CEO", "needs_approval", nullptr, std::nullopt, action.dump());
    const auto dropped = task("user_review", "Set it too", "needs_approval", nullptr, std::nullopt, action.dump());
    const auto plain = task("user_review", "Is this right?", "needs_approval");

    EXPECT_EQ(call_json("dismiss_task", args({{"taskId", dropped}})), "Dismissed.");
    EXPECT_EQ(column(dropped, "status"), "skipped");
    EXPECT_EQ(column(dropped, "result"), "user dismissed");
    // Checked before the approval below, which writes the same fact and would hide an action run
    // by the dismissal.
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts"), 0);

    EXPECT_EQ(call_json("approve_task", args({{"taskId", approved}})), "Updated acme.ceo = Dana");
    EXPECT_EQ(column(approved, "status"), "done");
    EXPECT_EQ(count("SELECT COUNT(*) FROM facts WHERE value = 'Dana'"), 1);
    // With no stored action an approval only confirms the task, and the answer repeats its
    // description.
    EXPECT_EQ(call_json("approve_task", args({{"taskId", plain}})), "Approved: Is this right?");

    // An approval never deletes the meeting being recorded.
    const auto del = task("user_review", "Delete it", "needs_approval", nullptr, std::nullopt,
                          json({{"action", "delete_session"}, {"session_id", sid}}).dump());
    // Marks the session as the one being recorded, which is what makes the approval refuse. The
    // task keeps waiting and the session row stays.
    state->current_session_id.set(sid);
    auto r = call("approve_task", args({{"taskId", del}}));
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(column(del, "status"), "needs_approval");
    EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM sessions WHERE id = '{}'", sid)), 1);
}

}  // namespace
}  // namespace qv::commands

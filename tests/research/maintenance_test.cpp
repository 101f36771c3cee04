// Maintenance job generation on a real listener.db with the model-server double: meetings,
// preps, facts and commitments written through their stores, the queued jobs read back by SQL,
// the two model questions read back byte for byte.
#include "research/maintenance.h"

#include <fmt/format.h>

#include "db/commitments.h"
#include "db/notes.h"
#include "db/sessions.h"
#include "memory/fact_store.h"
#include "plan_fixture.h"

namespace qv::research::test {
namespace maintenance_test {

constexpr std::string_view kAudit =
    "Scan meetings for: empty recordings, orphaned sessions, unscanned transcripts, stale preps, unmined prep chats. "
    "Safe cleanups are automatic; destructive actions need approval.";

struct Maintenance : PlanTest {
    FakeNotes notes;

    std::int64_t pass() {
        auto n = generate_maintenance_tasks(db, model.engine);
        EXPECT_TRUE(n) << n.error().describe();
        return n.value_or(-1);
    }
    // An ended meeting started `minutes_ago` minutes ago, with `segments` rows counted and a note when asked.
    void meeting(std::string_view id, std::optional<std::string_view> title, int minutes_ago, int segments = 0,
                 bool with_note = false) {
        ASSERT_TRUE(db::create_session(db, id, title));
        exec(fmt::format("UPDATE sessions SET started_at = datetime('now', '-{} minutes'), ended_at = datetime('now', "
                         "'-{} minutes'), total_segments = {} WHERE id = '{}'",
                         minutes_ago, minutes_ago - 1, segments, id));
        if (with_note) {
            ASSERT_TRUE(db::add_note(db, fmt::format("n-{}", id), id, "a note", std::nullopt, std::nullopt, "[]"));
        }
    }
    // "type|priority|prep|description|context|user_action" of the queued jobs of a kind, oldest first.
    std::vector<std::string> jobs(std::string_view type) {
        return qv::test::texts(db, fmt::format("SELECT task_type || '|' || priority || '|' || COALESCE(prep_id, '-') || "
                                               "'|' || description || '|' || COALESCE(context, '-') || '|' || "
                                               "COALESCE(user_action, '-') FROM agent_tasks WHERE task_type = '{}' "
                                               "ORDER BY rowid",
                                               type));
    }
    std::vector<std::string> kinds() {
        return qv::test::texts(db, "SELECT task_type FROM agent_tasks ORDER BY rowid");
    }
    void finish_all(std::string_view type) {
        exec(fmt::format("UPDATE agent_tasks SET status = 'done', completed_at = datetime('now') WHERE task_type = '{}'",
                         type));
    }
    void commitment(int i) {
        ASSERT_TRUE(db::add_commitment_with_assignment(
            db, {.id = fmt::format("c{}", i), .type = "action_item", .owner = "me", .description = "send deck"}));
    }
};

TEST_F(Maintenance, MoreThanFiftyOpenJobsQueueNothing) {
    for (int i = 0; i < 51; ++i) add("research", fmt::format("job {}", i));
    meeting("s1", "Acme sync", 60, 20);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(count("agent_tasks"), 51);
    EXPECT_EQ(model.chat_count(), 0u);
}

TEST_F(Maintenance, ScansAndIngestionStopTheWholePassAtFifteen) {
    notes.install();
    for (int i = 0; i < 12; ++i)
        meeting(fmt::format("s{:02}", i), fmt::format("Meeting {}", i), 100 - i, i < 5 ? 12 : 3, i >= 1);
    EXPECT_EQ(pass(), 15);
    // Five scans, then ten of the eleven meetings with notes; no later rule ran.
    const auto all = kinds();
    EXPECT_EQ(std::count(all.begin(), all.end(), "scan_transcript"), 5);
    EXPECT_EQ(std::count(all.begin(), all.end(), "notes_ingest_meeting"), 10);
    EXPECT_EQ(all.size(), 15u);
    EXPECT_EQ(jobs("scan_transcript").front(),
              "scan_transcript|2|-|Scan 'Meeting 4' (12 segments) — transcript has unextracted knowledge: facts, "
              "decisions, action items, people mentioned.|{\"session_id\":\"s04\",\"title\":\"Meeting 4\"}|-");
    EXPECT_EQ(jobs("notes_ingest_meeting").front(),
              "notes_ingest_meeting|4|-|Prepare Notes diary proposals for meeting s11 — 'Meeting 11'|{\"activity_status\":"
              "\"preparing Notes proposals\",\"session_id\":\"s11\",\"title\":\"Meeting 11\"}|-");
    EXPECT_EQ(model.chat_count(), 0u);
}

TEST_F(Maintenance, WithoutTheNotesAssistantNoNotesJobsAreQueued) {
    meeting("s1", "Acme sync", 60, 3, true);
    EXPECT_EQ(pass(), 1);
    EXPECT_EQ(kinds(), std::vector<std::string>{"meeting_audit"});
    EXPECT_EQ(jobs("meeting_audit"), std::vector<std::string>{fmt::format("meeting_audit|3|-|{}|-|-", kAudit)});

    // With it, the living works get the room left and their count.
    std::vector<std::size_t> rooms;
    notes.install();
    auto hooks = *idle_notes_hooks();
    hooks.queue_due_qel_work_tasks = [&](db::Database&, std::size_t room) -> Result<std::int64_t> {
        rooms.push_back(room);
        return 2;
    };
    set_idle_notes_hooks(hooks);
    EXPECT_EQ(pass(), 3);   // the ingestion and the two works; the audit waits
    EXPECT_EQ(rooms, std::vector<std::size_t>{14});
    EXPECT_EQ(jobs("notes_ingest_meeting").size(), 1u);
}

TEST_F(Maintenance, NamesOneEditApartGetOneCleanJobAcrossPasses) {
    fact("acme corp", "hq", "Berlin");
    fact("acme_corp", "ceo", "Jo");
    fact("abc", "x", "1");
    fact("abd", "x", "1");
    fact("wxyz", "x", "1");
    fact("wxyq", "x", "1");
    pass();
    EXPECT_EQ(jobs("clean"),
              (std::vector<std::string>{
                  "clean|4|-|Possible duplicate: 'acme corp' vs 'acme corp' (differ by 1 char). Split facts means "
                  "neither entity has complete context.|{\"entity_a\":\"acme corp\",\"entity_b\":\"acme_corp\"}|-",
                  "clean|4|-|Possible duplicate: 'wxyq' vs 'wxyz' (differ by 1 char). Split facts means neither entity "
                  "has complete context.|{\"entity_a\":\"wxyq\",\"entity_b\":\"wxyz\"}|-"}));
    pass();
    EXPECT_EQ(jobs("clean").size(), 2u);
}

TEST_F(Maintenance, VagueFactsAreDeepenedByTheirNumber) {
    for (int i = 1; i <= 21; ++i) {
        fact(fmt::format("vendor_{:02}", i), "contract_term", fmt::format("term {}", i));
        exec(fmt::format("UPDATE facts SET importance = {} WHERE entity = 'vendor_{:02}'", 1.0 - i / 100.0, i));
    }
    ASSERT_TRUE(memory::LocalFactStore(db).upsert("locked_one", "x", "y", true, "user", std::nullopt));
    exec("UPDATE facts SET importance = 5 WHERE entity = 'locked_one'");
    const std::string answer = "DEEPEN: 0 (missing the amount)\r\nDEEPEN: 21 (beyond the list)\ndeepen: 2 (lower case)\n"
                               "  DEEPEN: 3 — needs a date  \nDEEPEN: none\nDEEPEN: 3 (again)\nFINE";
    reply(answer);
    pass();
    ASSERT_EQ(model.chat_count(), 1u);
    EXPECT_EQ(system(0), "Which of these facts need more detail to be useful in a live meeting?\nReply DEEPEN: N (what's "
                         "missing) for each fact that's too vague.\nReply FINE for facts that are specific enough.\nOnly "
                         "flag facts where more detail would actually help.");
    std::string listed;
    for (int i = 1; i <= 20; ++i) listed += fmt::format("{}[{}] vendor {:02}.contract term = term {}", i > 1 ? "\n" : "", i, i, i);
    EXPECT_EQ(user(0), listed);
    EXPECT_EQ(chat(0)["max_tokens"], 2000);
    EXPECT_EQ(jobs("deepen"),
              (std::vector<std::string>{
                  "deepen|7|-|'vendor 01' > 'contract term' needs more detail: (missing the amount)|{\"attribute\":"
                  "\"contract_term\",\"entity\":\"vendor_01\",\"value\":\"term 1\"}|-",
                  "deepen|7|-|'vendor 03' > 'contract term' needs more detail: — needs a date|{\"attribute\":"
                  "\"contract_term\",\"entity\":\"vendor_03\",\"value\":\"term 3\"}|-"}));
    reply(answer);
    pass();
    EXPECT_EQ(jobs("deepen").size(), 2u);
}

// Only an entity with two facts or more, one of them gathered by the assistant (its source names
// the web, the idle work or research), gets a review of its knowledge.
TEST_F(Maintenance, KnowledgeTheAssistantGatheredGetsOneNoiseReview) {
    memory::LocalFactStore store(db);
    const auto add = [&](std::string_view entity, std::string_view attribute, std::string_view source) {
        ASSERT_TRUE(store.upsert(entity, attribute, "x", false, source, std::nullopt));
    };
    add("acme_corp", "ceo", "web_search");
    add("acme_corp", "hq", "user");
    add("globex", "ceo", "user");
    add("globex", "hq", "user_approved");
    add("initech", "ceo", "idle_research");
    reply("FINE");
    pass();
    const std::vector<std::string> want{
        "prune_noise|8|-|Review knowledge about 'acme corp' — check for noise, wrong-entity info, and items that need "
        "enrichment.|{\"entity\":\"acme_corp\"}|-"};
    EXPECT_EQ(jobs("prune_noise"), want);
    reply("FINE");
    pass();
    EXPECT_EQ(jobs("prune_noise"), want);
}

TEST_F(Maintenance, PrepsGetAReviewAndTheRightBriefingJobOnceADay) {
    make_prep("p1", "Acme renewal");
    make_prep("p2", "Board sync");
    set_field("p2", "generated_notes", "The briefing");
    for (const auto* id : {"p1", "p2"})
        set_field(id, "research_plan", meeting_frame_json(fallback_frame("x", "", "", "")));
    pass();
    EXPECT_EQ(jobs("review_research"),
              (std::vector<std::string>{
                  "review_research|2|p1|Review research strategy for 'Acme renewal' — analyze what was tried, mine chat "
                  "for user signals, find new angles, enrich existing knowledge.|{\"prep_id\":\"p1\"}|-",
                  "review_research|2|p2|Review research strategy for 'Board sync' — analyze what was tried, mine chat "
                  "for user signals, find new angles, enrich existing knowledge.|{\"prep_id\":\"p2\"}|-"}));
    EXPECT_EQ(jobs("generate_notes"),
              std::vector<std::string>{"generate_notes|3|p1|Generate meeting briefing for 'Acme renewal' — curate facts, "
                                       "write narrative, add visual aids.|{\"prep_id\":\"p1\"}|-"});
    EXPECT_EQ(jobs("refine_notes"),
              std::vector<std::string>{"refine_notes|5|p2|Improve briefing for 'Board sync' — update with new facts, add "
                                       "visuals, clean stale content.|{\"prep_id\":\"p2\"}|-"});
    for (const auto* type : {"review_research", "generate_notes", "refine_notes"}) finish_all(type);
    pass();
    EXPECT_EQ(count("agent_tasks", "task_type IN ('review_research', 'generate_notes', 'refine_notes')"), 4);
}

TEST_F(Maintenance, AFailingPlannerIsLoggedAndThePassGoesOn) {
    make_prep("p1", "Acme renewal", "Dana Reyes");
    set_field("p1", "research_plan", meeting_frame_json(fallback_frame("Acme renewal", "Dana Reyes", "", "")));
    db.inject_fault({.sql_contains = "INSERT INTO prep_research_ledger"});
    pass();
    EXPECT_TRUE(logs.contains("[idle] Prep research planning failed for p1: disk I/O error"));
    EXPECT_EQ(jobs("review_research").size(), 1u);
    EXPECT_EQ(jobs("meeting_audit").size(), 1u);
}

TEST_F(Maintenance, RelatedMeetingsAreProposedAsAStreamOnce) {
    meeting("s1", "Acme sync 1", 30);
    meeting("s2", "Acme sync 2", 20);
    meeting("s3", "Hiring loop", 10);
    meeting("s4", std::nullopt, 5);
    reply("Here you go.\nGROUP: Acme syncs\nSESSIONS: s1, s2, nope\nGROUP: Solo\nSESSIONS: s3\nGROUP: Ghosts\n"
          "SESSIONS: zz1, s4\nGROUP: \nSESSIONS: s1, s2\n");
    pass();
    ASSERT_EQ(model.chat_count(), 1u);
    EXPECT_EQ(system(0), "Look at these meeting titles and find groups of related meetings.\nRelated means: same topic, "
                         "same series, same person/company, or recurring.\n\nFor each group found, reply:\nGROUP: "
                         "suggested_stream_name\nSESSIONS: id1, id2, id3\n\nIf no meetings are related, reply: NONE\nOnly "
                         "group meetings that are clearly related — don't force groups.");
    EXPECT_EQ(user(0), "\nMeetings:\n[s3] Hiring loop\n[s2] Acme sync 2\n[s1] Acme sync 1");
    EXPECT_EQ(jobs("user_review"),
              std::vector<std::string>{
                  "user_review|6|-|These 2 meetings look related and could be grouped into a stream called 'Acme "
                  "syncs': Acme sync 1, Acme sync 2. Grouping them means their context and knowledge carry forward "
                  "between meetings.|{\"session_ids\":[\"s1\",\"s2\",\"nope\"],\"suggested_name\":\"Acme syncs\"}|"
                  "{\"action\":\"create_stream\",\"name\":\"Acme syncs\",\"session_ids\":[\"s1\",\"s2\",\"nope\"]}"});
    EXPECT_EQ(col(qv::test::text_of(db, "SELECT id FROM agent_tasks WHERE task_type = 'user_review'"), "status"),
              "needs_approval");
    // While the proposal waits, the model is not asked again.
    pass();
    EXPECT_EQ(model.chat_count(), 1u);
}

TEST_F(Maintenance, AStreamReplyWithoutUsableGroupsQueuesNothing) {
    meeting("s1", "Acme sync 1", 30);
    meeting("s2", "Acme sync 2", 20);
    for (const std::string_view answer : {"NONE", "GROUP: Acme\nSESSIONS: s1", "GROUP: Ghosts\nSESSIONS: zz1, zz2"}) {
        SCOPED_TRACE(answer);
        reply(answer);
        pass();
        EXPECT_EQ(count("agent_tasks", "task_type = 'user_review'"), 0);
    }
}

TEST_F(Maintenance, FourOpenCommitmentsAskForOneReview) {
    for (int i = 0; i < 3; ++i) commitment(i);
    pass();
    EXPECT_TRUE(jobs("review_commitments").empty());
    commitment(3);
    pass();
    pass();
    EXPECT_EQ(jobs("review_commitments"),
              std::vector<std::string>{"review_commitments|5|-|4 open action items — reviewing which are still relevant.|-|-"});
}

}  // namespace maintenance_test
}  // namespace qv::research::test

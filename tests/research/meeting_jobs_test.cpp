// The meeting housekeeping jobs on a real listener.db with the model-server double: sessions,
// rows and preps aged by SQL, the scan's stored facts, insights, commitments and queued
// research, the audit's sweep and queue, the commitment review and its approval, the prep chat.
#include "research/meeting_jobs.h"

#include <regex>

#include "agent/review_actions.h"
#include "core/llm_priority.h"
#include "db/commitments.h"
#include "meeting_fixture.h"
#include "plan_fixture.h"

namespace qv::research::test {
namespace meeting_jobs_test {

struct MeetingJobs : PlanTest {
    std::string job;

    void SetUp() override {
        PlanTest::SetUp();
        model.srv.set_fallback({.status = 500});
    }
    void TearDown() override {
        llm_priority::RECORDING_ACTIVE = false;
        PlanTest::TearDown();
    }
    // A session started `age` ago (an SQLite modifier), ended when `ended`.
    void session(std::string_view id, std::string_view age, bool ended, int segments = 0,
                 std::string_view scope = "local_legacy") {
        exec("INSERT INTO sessions (id, title, started_at, ended_at, total_segments, local_scope) VALUES "
             "(?1, 'Sync', datetime('now', ?2), CASE WHEN ?3 THEN datetime('now') END, ?4, ?5)",
             {id, age, ended ? 1 : 0, segments, scope});
    }
    // One transcript row "S: <text>" (its text plus 4 bytes with the line break).
    void row(std::string_view session, int seq, std::string_view text, double end = 0) {
        exec("INSERT INTO segments (session_id, sequence_number, speaker, text, start_time, end_time) "
             "VALUES (?1, ?2, 'S', ?3, 0, ?4)",
             {session, seq, text, end});
    }
    Status scan(nlohmann::json context) {
        job = add("scan_transcript", "Scan", context.dump(), 2);
        return exec_scan_transcript(db, model.engine, claimed(job));
    }
    void scan_ok(nlohmann::json context) {
        auto ran = scan(std::move(context));
        ASSERT_TRUE(ran) << ran.error().describe();
    }
    void audit() {
        job = add("meeting_audit", "Audit");
        auto ran = exec_meeting_audit(db, claimed(job));
        ASSERT_TRUE(ran) << ran.error().describe();
    }
    std::string text(std::string_view sql) { return qv::test::text_of(db, sql); }
};

// --- chunks ---

TEST(TranscriptChunks, SplitByLinesWithATwoLineOverlap) {
    const std::string line(1000, 'a');
    const std::string text = line + "\n" + line + "\n" + line + "\n";
    struct Case {
        std::string name;
        std::string transcript;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"one long line is never split", std::string(5000, 'x'), {5001}},
        {"three 1001-byte lines fit up to 3000", text, {2002, 3003}},
        {"empty lines are kept", "a\n\nb\n", {5}},
        {"white space only is the whole text", " \n \n", {4}},
    };
    for (const auto& c : cases) {
        std::vector<std::size_t> sizes;
        for (const auto& chunk : chunk_transcript(c.transcript)) sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.sizes) << c.name;
    }
    // The second chunk starts with the first one's last two lines.
    const auto chunks = chunk_transcript(text);
    EXPECT_EQ(chunks[1], line + "\n" + line + "\n" + line + "\n");
}

// --- transcript scan ---

TEST_F(MeetingJobs, AScanWithoutASessionIsSkipped) {
    for (auto context : {nlohmann::json::object(), nlohmann::json{{"session_id", 7}}}) {
        scan_ok(context);
        EXPECT_EQ(ending(job), Ending("skipped", "missing session_id"));
    }
    EXPECT_EQ(model.chat_count(), 0u);
}

TEST_F(MeetingJobs, ATranscriptUnder100BytesIsTooShortAnd100IsAnalysed) {
    session("s-short", "-1 hour", true);
    row("s-short", 1, std::string(95, 'x'));   // 99 bytes
    scan_ok({{"session_id", "s-short"}});
    EXPECT_EQ(ending(job), Ending("done", "Transcript too short to extract"));
    EXPECT_EQ(model.chat_count(), 0u);
    EXPECT_EQ(logs.lines_starting("[idle-cycle]").size(), 1u);
    EXPECT_NE(logs.lines_starting("[idle-cycle]")[0].find("session=s-short transcript_bytes=0KB facts_extracted=0 "
                                                          "skipped=too_short took "),
              std::string::npos);

    session("s-long", "-1 hour", true);
    row("s-long", 1, std::string(96, 'x'));   // 100 bytes
    scan_ok({{"session_id", "s-long"}});
    EXPECT_EQ(ending(job), Ending("done", "Scanned 'Meeting' but found no concrete facts to extract."));
    EXPECT_EQ(model.chat_count(), 2u);
    EXPECT_EQ(user(0), "=== Transcript Chunk 1/1 ===\nMeeting: Meeting\n\nS: " + std::string(96, 'x') + "\n");
}

TEST_F(MeetingJobs, OnlyTheFirstTwoOfFiveChunksReachTheModel) {
    session("s5", "-1 hour", true);
    // 599-byte lines: the first chunk holds 5, each later one 2 old and 3 new: 17 lines, 5 chunks.
    for (int i = 1; i <= 17; ++i) row("s5", i, std::string(596, 'a' + i));
    scan_ok({{"session_id", "s5"}, {"title", "Board"}});
    ASSERT_EQ(model.chat_count(), 4u);
    EXPECT_TRUE(user(0).starts_with("=== Transcript Chunk 1/5 ===\nMeeting: Board\n\n"));
    EXPECT_TRUE(user(1).starts_with("=== Transcript Chunk 1/5 ===\n\n"));
    EXPECT_TRUE(user(2).starts_with("=== Transcript Chunk 2/5 ===\nMeeting: Board\n\n"));
    EXPECT_TRUE(user(3).starts_with("=== Transcript Chunk 2/5 ===\n\n"));
    EXPECT_TRUE(system(0).starts_with("You are a meeting transcript analyzer."));
    EXPECT_TRUE(system(1).ends_with("Only extract items explicitly stated. Don't infer."));
    EXPECT_EQ(chat(0)["max_tokens"], 491);   // 6 % of the double's 8192
}

TEST_F(MeetingJobs, TheScanStoresFactsItemsAndNoteFactsAndLogsItsTelemetry) {
    session("s-scan-0001", "-1 hour", true);
    row("s-scan-0001", 1, std::string(200, 'w'));
    exec("INSERT INTO meeting_notes (id, session_id, text) VALUES ('n1', 's-scan-0001', 'acme_corp.hq = Oslo, Norway')");
    exec("INSERT INTO meeting_notes (id, session_id, text) VALUES ('n2', 's-scan-0001', 'a.b = cdef')");   // 10 bytes
    reply("acme_corp.ceo = Dana Reyes");
    reply("DECISION: ship the beta in May\n"
          "decision: lower case is not a decision\n"
          "ACTION:  Dana :  send the deck : by Friday \n"
          "ACTION: nobody owns this\n"
          "QUESTION: who signs the contract?\n"
          "ACTION:");
    scan_ok({{"session_id", "s-scan-0001"}, {"title", "Acme sync"}});

    const auto [status, result] = ending(job);
    EXPECT_EQ(status, "done");
    EXPECT_TRUE(result.starts_with("From 'Acme sync': ")) << result;
    EXPECT_NE(result.find(". From notes: "), std::string::npos) << result;
    EXPECT_EQ(col(job, "facts_affected"), "2");
    EXPECT_EQ(text("SELECT source || '|' || confidence || '|' || session_id FROM facts WHERE attribute = 'ceo'"),
              "transcript|0.85|s-scan-0001");
    EXPECT_EQ(text("SELECT source || '|' || confidence FROM facts WHERE attribute = 'hq'"), "meeting_note|0.95");
    EXPECT_EQ(qv::test::texts(db, "SELECT type || ':' || content FROM local_insights ORDER BY type"),
              (std::vector<std::string>{"decision:ship the beta in May", "open_question:who signs the contract?"}));
    EXPECT_EQ(text("SELECT owner || '|' || description || '|' || type FROM commitments"),
              "Dana|send the deck : by Friday|action_item");

    const auto telemetry = logs.lines_starting("[idle-cycle]");
    ASSERT_EQ(telemetry.size(), 1u);
    static const std::regex line(R"(\[idle-cycle\] #\d+ session=s-scan-0 transcript_bytes=0KB facts_extracted=2 )"
                                 R"(decisions=1 actions=1 rss_Δ=[+-]\d+MB took \d+ms)");
    EXPECT_TRUE(std::regex_match(telemetry[0], line)) << telemetry[0];
}

TEST_F(MeetingJobs, NoConcreteFactsIsLeftOutOfTheResult) {
    session("s-none", "-1 hour", true);
    row("s-none", 1, std::string(200, 'w'));
    reply("nothing useful here");
    scan_ok({{"session_id", "s-none"}});
    EXPECT_EQ(ending(job), Ending("done", "Scanned 'Meeting' but found no concrete facts to extract."));
}

TEST_F(MeetingJobs, ThinEntitiesOfTheFirstTwentyGetResearch) {
    session("s-thin", "-1 hour", true);
    row("s-thin", 1, std::string(200, 'w'));
    fact("dana_reyes", "role", "CFO");
    for (auto attribute : {"a", "b", "c"}) fact("fat_corp", attribute, "value");
    fact("kim_lee", "role", "CTO");
    add("research", "Research 'kim lee' — 1 fact, needs more context for coaching.");
    exec("UPDATE agent_tasks SET status = 'done', completed_at = datetime('now', '-10 hours')");
    scan_ok({{"session_id", "s-thin"}});

    EXPECT_EQ(qv::test::texts(db, "SELECT description FROM agent_tasks WHERE task_type = 'research' AND status = "
                                  "'pending'"),
              std::vector<std::string>{"Research 'dana reyes' — 1 fact, needs more context for coaching."});
    EXPECT_EQ(text("SELECT context || '|' || priority || '|' || parent_task_id FROM agent_tasks WHERE status = "
                   "'pending' AND task_type = 'research'"),
              R"({"depth":0,"entity":"dana_reyes","existing_facts":"dana_reyes.role = CFO"}|5|)" + job);
}

TEST_F(MeetingJobs, TheTwentyFirstEntityIsNeverConsidered) {
    session("s-21", "-1 hour", true);
    row("s-21", 1, std::string(200, 'w'));
    for (int i = 1; i <= 21; ++i) {
        fact(fmt::format("e{:02}", i), "role", "x");
        if (i <= 20) add("research", fmt::format("Research 'e{:02}' — 1 fact, needs more context for coaching.", i));
    }
    exec("UPDATE agent_tasks SET status = 'done', completed_at = datetime('now')");
    scan_ok({{"session_id", "s-21"}});
    EXPECT_EQ(count("agent_tasks", "task_type = 'research' AND status = 'pending'"), 0);
}

// --- meeting audit ---

TEST_F(MeetingJobs, AnAuditOfNothingIsClean) {
    audit();
    EXPECT_EQ(ending(job), Ending("done", "Everything clean"));
    EXPECT_TRUE(logs.contains("[idle] Meeting audit: Everything clean"));
}

TEST_F(MeetingJobs, TheSweepArchivesAndClosesSessionsOfTheActiveScopeOnly) {
    session("empty-old", "-6 minutes", true);
    session("empty-new", "-4 minutes", true);
    session("orphan", "-2 hours", false, 3);
    row("orphan", 1, "words", 600.4);
    session("orphan-young", "-20 minutes", false);
    session("minimal-old", "-91 days", true, 2);
    session("minimal-new", "-89 days", true, 2);
    session("other-empty", "-1 hour", true, 0, qv::test::kOtherScope);
    session("other-orphan", "-1 hour", false, 0, qv::test::kOtherScope);
    audit();

    EXPECT_EQ(ending(job), Ending("done", "Archived 1 empty sessions; Closed 1 orphaned sessions; Archived 1 old "
                                          "minimal sessions (90+ days)"));
    EXPECT_EQ(qv::test::texts(db, "SELECT id || '|' || archive_reason FROM sessions WHERE archived = 1 ORDER BY id"),
              (std::vector<std::string>{"empty-old|Empty recording — no transcript",
                                        "minimal-old|Old recording with minimal content"}));
    EXPECT_EQ(text("SELECT title || '|' || (strftime('%s', ended_at) - strftime('%s', started_at)) FROM sessions "
                   "WHERE id = 'orphan'"),
              "Sync (incomplete)|600");
    EXPECT_EQ(count("sessions", "ended_at IS NULL"), 2);   // the young one and the other scope's
}

TEST_F(MeetingJobs, ARecordingInProgressIsNotClosed) {
    session("live", "-40 minutes", false, 50);
    llm_priority::RECORDING_ACTIVE = true;
    audit();
    EXPECT_EQ(ending(job), Ending("done", "Everything clean"));
    EXPECT_EQ(text("SELECT COALESCE(ended_at, 'open') FROM sessions WHERE id = 'live'"), "open");
}

TEST_F(MeetingJobs, TheAuditQueuesScansFlagsStalePrepsAndQueuesPrepChatScansOnce) {
    session("unscanned", "-2 hours", true, 10);
    for (int i = 1; i <= 10; ++i) row("unscanned", i, "words");
    make_prep("p-young", "Young");
    make_prep("p-old", "Old");
    make_prep("p-used", "Used");
    make_prep("p-chat", "Chatty");
    make_prep("p-empty-chat", "Quiet");
    exec("UPDATE meeting_prep SET created_at = datetime('now', '-6 days', '-23 hours') WHERE id = 'p-young'");
    exec("UPDATE meeting_prep SET created_at = datetime('now', '-7 days') WHERE id IN ('p-old', 'p-used')");
    exec("UPDATE meeting_prep SET session_id = 'unscanned' WHERE id = 'p-used'");
    exec(R"(UPDATE meeting_prep SET prep_chat = '[{"role":"user","content":"hi"}]' WHERE id = 'p-chat')");
    exec("UPDATE meeting_prep SET prep_chat = '[]' WHERE id = 'p-empty-chat'");
    const auto old = add("research", "old done job");
    exec("UPDATE agent_tasks SET status = 'done', completed_at = datetime('now', '-8 days') WHERE id = ?1", {old});
    audit();

    EXPECT_EQ(ending(job), Ending("done", "Queued transcript scan: 'Sync'; Flagged stale prep: 'Old'; Queued prep chat "
                                          "scan: 'Chatty'; Archived 1 old activity items"));
    EXPECT_EQ(text("SELECT description || '|' || priority || '|' || context FROM agent_tasks WHERE task_type = "
                   "'scan_transcript'"),
              "Scan meeting 'Sync' (10 segments) for facts, decisions, and action items. This meeting has transcript "
              R"(content that hasn't been analyzed for knowledge extraction.|2|{"session_id":"unscanned","title":"Sync"})");
    EXPECT_EQ(text("SELECT description || '|' || priority || '|' || prep_id || '|' || status || '|' || user_action "
                   "FROM agent_tasks WHERE task_type = 'user_review'"),
              "Meeting prep 'Old' was created 7 days ago but never used for a recording. It may have been a test or "
              R"(the meeting was cancelled. Archive it?|6|p-old|needs_approval|{"action":"archive_prep","prep_id":"p-old"})");
    EXPECT_EQ(text("SELECT prep_id || '|' || priority || '|' || context FROM agent_tasks WHERE task_type = 'scan_prep'"),
              R"(p-chat|3|{"prep_id":"p-chat"})");

    audit();
    EXPECT_EQ(ending(job), Ending("done", "Everything clean"));
}

// --- commitment review and prep chat ---

TEST_F(MeetingJobs, StaleLinesFlagTheNamedCommitment) {
    struct Case {
        std::string reply;
        std::vector<std::string> flagged;
    } cases[] = {
        {"STALE: 2 (moved to Q3)\nACTIVE: 1", {"Action item may be stale: 'second'. 2 (moved to Q3)"}},
        {"STALE: [2] (moved)", {}},
        {"STALE: 4 (gone)", {}},
        {"STALE: 0 (done)", {"Action item may be stale: 'newest'. 0 (done)"}},
        {"stale: 2 (moved)", {}},
        {"ACTIVE: 1\nACTIVE: 2", {}},
    };
    for (auto [id, description, age] : {std::tuple{"c1", "oldest", "-3 days"}, {"c2", "second", "-2 days"},
                                        {"c3", "newest", "-1 days"}}) {
        ASSERT_TRUE(db::add_commitment_with_assignment(db, {.id = id, .type = "action_item", .owner = "Dana",
                                                            .description = description}));
        exec("UPDATE commitments SET created_at = datetime('now', ?1) WHERE id = ?2", {age, id});
    }
    for (const auto& c : cases) {
        exec("DELETE FROM agent_tasks");
        reply(c.reply);
        job = add("review_commitments");
        ASSERT_TRUE(exec_review_commitments(db, model.engine, claimed(job).id));
        EXPECT_EQ(qv::test::texts(db, "SELECT description FROM agent_tasks WHERE task_type = 'user_review'"), c.flagged)
            << c.reply;
        EXPECT_EQ(ending(job).second, fmt::format("Reviewed 3 commitments, flagged {} as potentially stale",
                                                  c.flagged.size()));
    }
    EXPECT_TRUE(user(0).starts_with("Open commitments:\n[1] Dana — newest (created: ")) << user(0);
}

TEST_F(MeetingJobs, ApprovingAStaleCommitmentReviewResolvesIt) {
    ASSERT_TRUE(db::add_commitment_with_assignment(db, {.id = "c1", .type = "action_item", .owner = "Dana",
                                                        .description = "send the deck"}));
    reply("STALE: 1 (sent last week)");
    job = add("review_commitments");
    ASSERT_TRUE(exec_review_commitments(db, model.engine, claimed(job).id));
    const auto review = text("SELECT id FROM agent_tasks WHERE task_type = 'user_review'");
    EXPECT_EQ(text("SELECT user_action FROM agent_tasks WHERE task_type = 'user_review'"),
              R"({"action":"resolve_commitment","commitment_id":"c1"})");
    ASSERT_TRUE(agent::execute_review_action(db, review, true, std::nullopt));
    EXPECT_EQ(text("SELECT status FROM commitments WHERE id = 'c1'"), "completed");
}

TEST_F(MeetingJobs, NoOpenCommitmentsNeedsNoModel) {
    job = add("review_commitments");
    ASSERT_TRUE(exec_review_commitments(db, model.engine, claimed(job).id));
    EXPECT_EQ(ending(job), Ending("done", "No open commitments"));
    EXPECT_EQ(model.chat_count(), 0u);
}

TEST_F(MeetingJobs, APrepChatScanStoresTheUsersFactLinesAsTheirs) {
    make_prep("p1", "Acme");
    const nlohmann::json chat = {{{"role", "user"}, {"content", "acme_corp.ceo = Dana Reyes"}},
                                 {{"role", "user"}, {"content", "ab.cd = efghijk"}},   // 15 bytes
                                 {{"role", "assistant"}, {"content", "acme_corp.hq = Oslo, Norway"}},
                                 {{"role", "user"}, {"content", "we should talk about pricing soon"}}};
    exec("UPDATE meeting_prep SET prep_chat = ?1 WHERE id = 'p1'", {chat.dump()});
    job = add("scan_prep", "Scan", R"({"prep_id": "p1"})");
    ASSERT_TRUE(exec_scan_prep(db, claimed(job)));
    EXPECT_EQ(ending(job), Ending("done", "Extracted 1 user-stated facts from prep chat"));
    EXPECT_EQ(qv::test::texts(db, "SELECT attribute || '|' || source || '|' || confidence FROM facts"),
              std::vector<std::string>{"ceo|user|1.0"});

    job = add("scan_prep", "Scan", R"({"prep_id": "p-gone"})");
    const auto missing = exec_scan_prep(db, claimed(job));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Prep not found");
}

}  // namespace meeting_jobs_test
}  // namespace qv::research::test

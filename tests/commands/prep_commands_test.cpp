// The meeting prep commands through the real bridge on a real listener.db: the records (reads
// limited to the active scope, the list's order and cap, the prep found through a continued
// session, creation with its web budget reset, the update's refusals, the delete with what it
// takes), and the context, briefing and briefing text built for a prep against the model-server
// double.
#include "commands/prep_commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/tool_context.h"
#include "core/fs.h"
#include "core/text.h"
#include "live_meeting_fixture.h"
#include "llm/llm_priority.h"
#include "meeting/briefing.h"
#include "memory/prep_documents.h"
#include "shell/shell_switches.h"
#include "support/document_fixtures.h"
#include "support/scoped_switches.h"
#include "support/service_check.h"

namespace qv::test {
namespace prep_commands_test {

using nlohmann::json;

// A scope other than the active one; rows stored under it must stay out of reach of the commands.
constexpr const char* kOtherScope = "account:someone-else@example.com";

// create() goes through the command, while prep_row() writes the table directly and can therefore
// set a foreign scope or a session link that the command would not give.
struct PrepRecordsTest : LiveMeetingTest {
    // Returns an empty id when the answer is no string, so the test fails with the answer printed
    // instead of on a JSON type exception.
    std::string create(const std::string& title) {
        auto id = call_json("create_meeting_prep", args({{"title", title}}));
        EXPECT_TRUE(id.is_string()) << id;
        return id.is_string() ? id.get<std::string>() : "";
    }
    // An empty session becomes NULL through NULLIF, meaning a prep without a session. The title is
    // fixed to 'Prep', which the scope test later counts by.
    void prep_row(std::string_view id, std::string_view scope = "local_legacy", std::string_view session = "") {
        exec("INSERT INTO meeting_prep (id, local_scope, title, session_id) VALUES (?1, ?2, 'Prep', NULLIF(?3, ''))",
             {id, scope, session});
    }
    // Fails the test on a broken query and also returns -1, so that a comparison with an expected
    // count cannot succeed by accident.
    std::int64_t count(std::string_view sql, db::Params params = {}) {
        auto n = db().query_one(sql, params, [](const db::Statement& st) { return st.int64(0); });
        EXPECT_TRUE(n && *n) << sql;
        return n && *n ? **n : -1;
    }
};

TEST_F(PrepRecordsTest, ATitleOnlyPrepIsCreatedWithNullsAndAFreshWebBudget) {
    // Both counters are process-wide, so they are set to non-zero values first; a zero afterwards
    // can then come from nothing but the creation.
    agent::SEARCH_COUNT = 4;
    agent::FETCH_COUNT = 9;
    const std::string id = create("Acme renewal");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(agent::SEARCH_COUNT.load(), 0u);
    EXPECT_EQ(agent::FETCH_COUNT.load(), 0u);

    auto prep = call_json("get_meeting_prep", args({{"id", id}}));
    // The size is checked before any key is read: operator[] on a non-const json adds a missing
    // key as null, which would change the count and hide the gap from the null checks below.
    EXPECT_EQ(prep.size(), 25u) << prep;
    EXPECT_EQ(prep["id"], id);
    EXPECT_EQ(prep["title"], "Acme renewal");
    EXPECT_EQ(prep["status"], "prep");
    EXPECT_EQ(prep["attendee_count"], 0);
    EXPECT_EQ(prep["is_likely_meeting"], false);
    for (const char* key : {"people", "topics", "goal", "session_id", "context_cache"})
        EXPECT_TRUE(prep[key].is_null()) << key;
    EXPECT_FALSE(prep.contains("created_at"));
    EXPECT_FALSE(prep.contains("notes_hash"));
}

TEST_F(PrepRecordsTest, AnotherScopesPrepIsNeitherReadNorListedNorChanged) {
    prep_row("foreign", kOtherScope);
    // A foreign prep and an unknown one get the same words, so the answer does not tell a caller
    // that the foreign id exists.
    EXPECT_EQ(call("get_meeting_prep", args({{"id", "foreign"}})).body, "Meeting prep not found");
    EXPECT_EQ(call("get_meeting_prep", args({{"id", "no-such-prep"}})).body, "Meeting prep not found");
    EXPECT_EQ(call_json("list_meeting_preps"), json::array());
    // An update that matches no row in scope answers "null", just as a successful one does. Only
    // the stored title can show that nothing was written, hence the count that follows.
    EXPECT_EQ(call("update_meeting_prep", args({{"id", "foreign"}, {"field", "title"}, {"value", "Mine"}})).body,
              "null");
    EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_prep WHERE title = 'Prep'"), 1);
}

TEST_F(PrepRecordsTest, TheListHoldsTheTwentyLatestByScheduleOrElseCreation) {
    // Keys 01..25: even ones scheduled, odd ones only created at that time.
    std::vector<std::string> keys;
    for (int i = 1; i <= 25; ++i) {
        // Zero-padded days keep the texts in date order when compared as strings: "2026-03-09"
        // sorts before "2026-03-10".
        const std::string when = fmt::format("2026-03-{:02d} 09:00:00", i);
        const std::string id = fmt::format("prep-{:02d}", i);
        // The scheduled rows were all created in 2020, so a list ordered by creation alone would
        // push them behind the odd ones. Ordering by schedule first and creation otherwise
        // interleaves both kinds by day.
        exec(i % 2 ? "INSERT INTO meeting_prep (id, title, created_at) VALUES (?1, 'P', ?2)"
                   : "INSERT INTO meeting_prep (id, title, scheduled_start_at, created_at) "
                     "VALUES (?1, 'P', ?2, '2020-01-01 00:00:00')",
             {id, when});
        keys.push_back(id);
    }
    // Newest first, cut at twenty: prep-25 down to prep-06, with prep-05 to prep-01 falling off
    // the end.
    std::reverse(keys.begin(), keys.end());
    keys.resize(20);
    auto list = call_json("list_meeting_preps");
    ASSERT_EQ(list.size(), 20u);
    std::vector<std::string> got;
    for (const auto& p : list) got.push_back(p["id"]);
    EXPECT_EQ(got, keys);
    // A list entry carries 10 fields, against the 25 of get_meeting_prep; a page that needs the
    // rest has to fetch the prep itself.
    EXPECT_EQ(list[0].size(), 10u) << list[0];
    EXPECT_EQ(list[0]["attendee_count"], 0);
}

// Pins both sides of the limit: nine links back still reach the prep, ten do not.
TEST_F(PrepRecordsTest, APrepIsFoundThroughAtMostNineContinuationLinks) {
    // chain[0] holds the prep; chain[k] continues chain[k - 1].
    std::vector<std::string> chain{sid};
    for (int k = 1; k <= 10; ++k) {
        chain.push_back(new_uuid_v4());
        // Each session points to the one before it, so the distance from chain[k] to the prep's
        // session is exactly k links.
        exec("INSERT INTO sessions (id, continued_from) VALUES (?1, ?2)", {chain[k], chain[k - 1]});
    }
    prep_row("linked", "local_legacy", sid);
    auto direct = call_json("get_meeting_prep_by_session", args({{"sessionId", sid}}));
    EXPECT_EQ(direct["id"], "linked");
    // Two keys fewer than get_meeting_prep gives, so the two commands are not interchangeable for
    // a reader of the full record.
    EXPECT_EQ(direct.size(), 23u);
    EXPECT_FALSE(direct.contains("last_extraction_result"));
    EXPECT_FALSE(direct.contains("stream_id"));
    EXPECT_EQ(call_json("get_meeting_prep_by_session", args({{"sessionId", chain[9]}}))["id"], "linked");
    // Past the limit the answer is the same "null" as for an unknown session, not an error.
    EXPECT_EQ(call("get_meeting_prep_by_session", args({{"sessionId", chain[10]}})).body, "null");
    EXPECT_EQ(call("get_meeting_prep_by_session", args({{"sessionId", "unknown"}})).body, "null");
}

TEST_F(PrepRecordsTest, AnUpdateRefusesWhatTheReadersCouldNotRead) {
    const std::string id = create("Acme renewal");
    // The answer is the raw body: "null" after a successful write, otherwise the plain error text.
    struct Case {
        const char* field;
        const char* value;
        const char* answer;
    };
    // All cases run on one prep, refusals first, and the reads after the loop show the sum of what
    // was let through. The field name with SQL in it comes back whole as an invalid field, and the
    // table is still there to be read.
    for (auto c : {Case{"local_scope", "mine", "Failed to update meeting prep: Invalid field: local_scope"},
                   Case{"id", "other", "Failed to update meeting prep: Invalid field: id"},
                   Case{"title; DROP TABLE meeting_prep", "x",
                        "Failed to update meeting prep: Invalid field: title; DROP TABLE meeting_prep"},
                   Case{"session_id", "x", "Failed to update meeting prep: Session not found: x"},
                   Case{"attendee_count", "abc", "Failed to update meeting prep: Invalid value for attendee_count: abc"},
                   Case{"attendee_count", "7", "null"},
                   Case{"session_id", "  ", "null"},
                   Case{"people", "Dana, Lee", "null"}}) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(call("update_meeting_prep", args({{"id", id}, {"field", c.field}, {"value", c.value}})).body,
                  c.answer);
    }
    auto prep = call_json("get_meeting_prep", args({{"id", id}}));
    // The value travels as the text "7" and is read back as a number, which is why "abc" has to be
    // refused on writing.
    EXPECT_EQ(prep["attendee_count"], 7);
    EXPECT_EQ(prep["people"], "Dana, Lee");
    // A blank session id skips the check that the session exists and is stored as given, spaces
    // included; "x" in the same field was refused.
    EXPECT_EQ(prep["session_id"], "  ");
    EXPECT_EQ(prep["title"], "Acme renewal");
}

TEST_F(PrepRecordsTest, DeleteTakesTheRowsOfThePrepAndSparesJobsChatAndOtherScopes) {
    // Two preps with the same kinds of rows: ours linked to `sid`, another scope's to its own session.
    const std::string other_session = new_uuid_v4();
    // The other scope's session has to exist first, since both a prep and a briefing card are
    // about to point to it.
    foreign_session(other_session);
    prep_row("ours", "local_legacy", sid);
    prep_row("theirs", kOtherScope, other_session);
    for (auto [prep, session] : {std::pair<std::string, std::string>{"ours", sid}, {"theirs", other_session}}) {
        // Cards hang on the session and not on the prep, so the delete has to find them through
        // the prep's session_id. Chunks are likewise reached through their document, while the
        // other tables name the prep directly.
        exec("INSERT INTO briefing_cards (id, session_id, type, headline) VALUES (?1, ?2, 'person', 'h')",
             {"card-" + prep, session});
        exec("INSERT INTO prep_documents (id, prep_id, filename) VALUES (?1, ?2, 'a.txt')", {"doc-" + prep, prep});
        for (int i = 0; i < 3; ++i)
            exec("INSERT INTO prep_document_chunks (id, document_id, chunk_index, text) VALUES (?1, ?2, ?3, 't')",
                 {fmt::format("chunk-{}-{}", prep, i), "doc-" + prep, i});
        exec("INSERT INTO prep_evidence_cards (id, prep_id, claim) VALUES (?1, ?2, 'c')", {"ev-" + prep, prep});
        exec("INSERT INTO prep_research_ledger (id, prep_id, semantic_key, action_type) VALUES (?1, ?2, 'k', 'search')",
             {"ledger-" + prep, prep});
        // A job and a chat also name the prep, but they are expected to survive it.
        exec("INSERT INTO agent_tasks (id, task_type, description, prep_id) VALUES (?1, 'research', 'd', ?2)", {"job-" + prep, prep});
        exec("INSERT INTO chat_history (id, context_type, context_id, messages) VALUES (?1, 'prep', ?2, '[]')",
             {"chat-" + prep, prep});
    }

    EXPECT_EQ(call("delete_meeting_prep", args({{"id", "ours"}})).body, "null");
    EXPECT_TRUE(logs.contains("[prep] Deleted meeting prep: ours"));
    for (const char* table : {"briefing_cards", "prep_documents", "prep_document_chunks", "prep_evidence_cards",
                              "prep_research_ledger", "meeting_prep"}) {
        SCOPED_TRACE(table);
        // Only the other scope's rows are left.
        EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM {}", table)), std::string_view(table) == "prep_document_chunks" ? 3 : 1);
    }
    // Both preps' rows remain, the deleted one's included, so jobs and chats may refer to a prep
    // that no longer exists.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks"), 2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM chat_history"), 2);

    // Another scope's prep, and a prep that never was: nothing changes, the line is logged.
    for (const char* id : {"theirs", "never-was"}) {
        // The answer is the same "null" as for a real delete, so neither it nor the log tells a
        // caller whether a row was removed; the counts after the loop do.
        EXPECT_EQ(call("delete_meeting_prep", args({{"id", id}})).body, "null");
        EXPECT_TRUE(logs.contains(fmt::format("[prep] Deleted meeting prep: {}", id)));
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM prep_document_chunks"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_prep"), 1);
}

// --- context and briefing ---

struct PrepContextTest : PrepRecordsTest {
    // Inserts a prep without naming a scope, so the column's default applies. Empty people or
    // topics are stored as empty text, not as NULL. The fixed title and goal reappear in the
    // expected context and log line.
    std::string prep(std::string_view people, std::string_view topics = "") {
        const std::string id = new_uuid_v4();
        exec("INSERT INTO meeting_prep (id, title, people, topics, goal) VALUES (?1, 'Acme renewal', ?2, ?3, 'Close')",
             {id, people, topics});
        return id;
    }
    // An entity left empty is stored as NULL and shows up in the context as "(re: )"; the fixed
    // type shows as "[fact]".
    void knowledge(std::string_view content, std::string_view entity = "") {
        exec("INSERT INTO knowledge (id, type, content, entity) VALUES (?1, 'fact', ?2, NULLIF(?3, ''))",
             {new_uuid_v4(), content, entity});
    }
    // No deadline is set, which the context renders as "deadline: none"; an empty assignee is
    // stored as NULL.
    void commitment(std::string_view owner, std::string_view description, std::string_view assignee = "") {
        exec("INSERT INTO commitments (id, type, owner, description, assignee) VALUES (?1, 'promise', ?2, ?3, "
             "NULLIF(?4, ''))",
             {new_uuid_v4(), owner, description, assignee});
    }
    // Reads through the command, so the tests see a column as the page would, with NULL as JSON
    // null.
    json field(const std::string& id, const char* key) { return call_json("get_meeting_prep", args({{"id", id}}))[key]; }
    // The cache is a JSON document kept as text, hence the second parse. On a prep without a cache
    // the string conversion throws and fails the test.
    json context(const std::string& id) { return json::parse(field(id, "context_cache").get<std::string>()); }
    // The lanes and the recording flag are globals that outlive a test. Left set, they would hold
    // back context generation in whichever test runs next.
    void TearDown() override {
        for (auto* lane : {&llm::llm_priority::USER_PRIORITY_UNTIL_MS, &llm::llm_priority::TRANSCRIPTION_PRESSURE_UNTIL_MS})
            lane->store(0);
        llm::llm_priority::RECORDING_ACTIVE = false;
        PrepRecordsTest::TearDown();
    }
};

TEST_F(PrepContextTest, AHeldBackGateSkipsWithItsReasonAndTouchesNothing) {
    attach_double();
    const std::string id = prep("Dana");
    namespace priority = llm::llm_priority;
    priority::RECORDING_ACTIVE = true;   // pressure is a recording's
    // The second pair expects "none" as the logged reason: transcription pressure holds the work
    // back too, but the reason text speaks for the user lane.
    for (auto [reason, lane] : {std::pair{"user_priority_active", &priority::USER_PRIORITY_UNTIL_MS},
                                {"none", &priority::TRANSCRIPTION_PRESSURE_UNTIL_MS}}) {
        SCOPED_TRACE(reason);
        // Cleared in each round, because the check below compares the full set of matching lines
        // and the first round's line would otherwise still be there.
        logs.clear();
        // The lane holds a point in time, not a flag. A minute ahead is far longer than the call
        // takes, so the gate cannot open halfway.
        lane->store(priority::now_ms() + 60000);
        EXPECT_EQ(call("generate_prep_context", args({{"prepId", id}})).body, "null");
        EXPECT_EQ(logs.lines_starting("[prep-context]"),
                  std::vector<std::string>{fmt::format("[prep-context] Skipping — {}", reason)});
        // Released before the next round, so that the second skip can be put down to its own lane
        // alone.
        lane->store(0);
    }
    // Neither a model request nor a stored context: the gate is asked before any work is done.
    EXPECT_TRUE(chats().empty());
    EXPECT_TRUE(field(id, "context_cache").is_null());
}

TEST_F(PrepContextTest, NothingKnownGivesBothFallbackSentences) {
    attach_double();
    // The blank name between the commas is dropped when people are counted, so the log says 2, yet
    // the context keeps the text exactly as typed.
    const std::string id = prep("Dana, , Lee", "pricing");
    reply(R"({"talking_points": ["a"]})");
    // The command answers null on success; what it produced has to be read back from the prep.
    EXPECT_EQ(call("generate_prep_context", args({{"prepId", id}})).body, "null");
    EXPECT_EQ(context(id), (json{{"commitments", "No open commitments from these attendees."},
                                 {"goal", "Close"},
                                 {"knowledge", "No prior knowledge available for these people/topics."},
                                 {"people", "Dana, , Lee"},
                                 {"topics", "pricing"}}));
    EXPECT_TRUE(logs.contains("[prep] Generated context for meeting prep 'Acme renewal' (people: 2, topics: 1)"));
    EXPECT_EQ(call("generate_prep_context", args({{"prepId", "no-such-prep"}})).body, "Meeting prep not found");
}

TEST_F(PrepContextTest, KnowledgeLinesAreDistinctAndCommitmentsFollowTheAttendees) {
    attach_double();
    knowledge("Dana owns pricing", "dana");   // found through the name and the topic
    knowledge("Lee prefers email");
    commitment("Dana Reyes", "Send the contract");          // owner contains the name
    commitment("Sam", "Review the deck", "LEE and team");   // assignee contains it in another case
    commitment("Sam", "Update pricing");                    // matches only a topic
    // "dana" is written in lower case against "Dana" in the stored rows, so the matching must
    // ignore case for names as well.
    const std::string id = prep("dana, Lee", "pricing");
    // Any reply will do here, since the test looks at the context gathered for the model and not
    // at the model's answer.
    reply("{}");
    EXPECT_EQ(call("generate_prep_context", args({{"prepId", id}})).body, "null");
    auto ctx = context(id);
    // The first line matches both the name "dana" and the topic "pricing" but appears once. The
    // second has no entity, which leaves the space after "re:" empty.
    EXPECT_EQ(ctx["knowledge"], "[fact] Dana owns pricing (re: dana)\n[fact] Lee prefers email (re: )");
    // "Update pricing" is missing because commitments are matched by owner and assignee only,
    // never by topic; the same word did find knowledge.
    EXPECT_EQ(ctx["commitments"],
              "promise — Review the deck (owner: Sam, deadline: none)\n"
              "promise — Send the contract (owner: Dana Reyes, deadline: none)");
}

// Twenty rows per name make the cap fall inside the second name's rows: all twenty of Dana's come
// first, then ten of Lee's.
TEST_F(PrepContextTest, FortyKnowledgeLinesKeepTheFirstThirty) {
    attach_double();
    for (int i = 0; i < 20; ++i) knowledge(fmt::format("Dana item {}", i));
    for (int i = 0; i < 20; ++i) knowledge(fmt::format("Lee item {}", i));
    const std::string id = prep("Dana, Lee");
    reply("{}");
    EXPECT_EQ(call("generate_prep_context", args({{"prepId", id}})).body, "null");
    const std::string text = context(id)["knowledge"];
    const auto lines = split_lines(text);
    // An ASSERT, because the indexes 0 and 29 used next would be out of range in a shorter list.
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines[0], "[fact] Dana item 19 (re: )");   // newest first
    EXPECT_EQ(lines[29], "[fact] Lee item 10 (re: )");
}

TEST_F(PrepContextTest, TheReplyIsStoredAsJsonOrWrappedAsRaw) {
    attach_double();
    // The engine hands a reply back trimmed, so white space alone is no reply: nothing is stored.
    struct Case {
        const char* reply;
        // What get_meeting_prep shows for talking_points afterwards: JSON text, or null when
        // nothing was written.
        json stored;
    };
    // A fenced reply is not JSON as it stands, so it is kept whole under "raw". A valid one is
    // stored in its own spacing, with the blank after the colon intact, so it is not written out
    // anew.
    const Case cases[] = {
        {"```json\n{\"talking_points\": []}\n```", json{{"raw", "```json\n{\"talking_points\": []}\n```"}}.dump()},
        {"  {\"talking_points\": [\"x\"]}\n", R"({"talking_points": ["x"]})"},
        {" \n ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // A new prep for each case; on a shared one, the null expected for the last case would be
        // hidden by the value stored before it.
        const std::string id = prep("Dana");
        reply(c.reply);
        EXPECT_EQ(call("generate_prep_context", args({{"prepId", id}})).body, "null");
        EXPECT_EQ(field(id, "talking_points"), c.stored);
    }
}

TEST_F(PrepContextTest, ABriefingNeedsParticipantsAndIsStoredWithItsCounts) {
    attach_double();
    // A fallback instead of queued replies, so the test does not depend on how many model requests
    // one briefing makes.
    srv->set_fallback({.body = test::chat_reply("[]")});
    // Splitting " , " leaves nothing but blanks, so this counts as a prep without participants
    // although the column is not empty.
    const std::string none = prep(" , ");
    // A known value is put in first; null afterwards could not tell "left alone" from "cleared".
    exec("UPDATE meeting_prep SET context_cache = 'before' WHERE id = ?1", {none});
    // This refusal is an ordinary answer, a JSON string that call_json can parse, while the
    // missing prep below gives a plain error text.
    EXPECT_EQ(call_json("refresh_briefing", args({{"prepId", none}})), "No participants to brief on");
    EXPECT_EQ(field(none, "context_cache"), "before");
    EXPECT_EQ(call("refresh_briefing", args({{"prepId", "no-such-prep"}})).body, "Prep not found");

    const std::string id = prep("Dana Reyes");
    auto answer = call_json("refresh_briefing", args({{"prepId", id}}));
    ASSERT_TRUE(answer.is_string()) << answer;
    auto packet = context(id);
    // The expected numbers are taken from the stored packet, so the sentence must describe what
    // was saved and not some earlier stage of the work.
    EXPECT_EQ(answer, fmt::format("Briefing generated: {} facts, {} people", packet["facts"].size(),
                                  packet["people"].size()));
}

TEST_F(PrepContextTest, NotesNowQueuesTheJobRunsOneCycleAndTellsThePage) {
    attach_double();
    srv->set_fallback({.body = test::chat_reply("## Dana\nOwns pricing.")});
    const std::string id = prep("Dana");
    EXPECT_EQ(call_json("generate_notes_now", args({{"prepId", id}})),
              "Generating briefing now — it will appear in a few seconds.");
    // The command answers before the cycle has run, so the test must wait for the page event
    // before it looks at the job.
    ASSERT_TRUE(wait_until([&] { return !page_events("notes-updated").empty(); }));
    EXPECT_EQ(page_events("notes-updated"), std::vector<json>{json(id)});
    // Any status but 'pending' proves that the cycle picked the job up, without tying the test to
    // how far it has got by now.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks WHERE task_type = 'generate_notes' AND priority = 1 "
                    "AND status != 'pending' AND prep_id = ?1",
                    {id}),
              1);
    EXPECT_FALSE(chats().empty());
}

TEST_F(PrepContextTest, AFailedReadinessWaitIsTheAnswer) {
    // No model is installed and none can be found: the readiness wait fails with its own text.
    const std::string id = prep("Dana");
    // The exact text belongs to the readiness wait, so the test compares the two commands with
    // each other instead of spelling it out.
    auto notes = call("generate_notes_now", args({{"prepId", id}}));
    auto context = call("generate_prep_context", args({{"prepId", id}}));
    EXPECT_FALSE(notes.body.empty());
    EXPECT_EQ(context.body, notes.body);
    // The wait comes before the job is queued: a failed call must not leave a job behind that
    // would start later on its own.
    EXPECT_EQ(count("SELECT COUNT(*) FROM agent_tasks"), 0);
}

TEST_F(PrepContextTest, TheKnowledgeViewOfAMissingPrepIsAnError) {
    EXPECT_EQ(call("get_prep_knowledge", args({{"prepId", "no-such-prep"}})).body, "Prep not found");
    const std::string id = prep("Dana");
    auto view = call_json("get_prep_knowledge", args({{"prepId", id}}));
    EXPECT_EQ(view["title"], "Acme renewal");
    // An existing prep with nothing gathered is a normal view with an empty flag, unlike the
    // missing prep above.
    EXPECT_EQ(view["has_content"], false);
}

// --- briefing views and sections ---

struct PrepViewsTest : PrepContextTest {
    // The column name is formatted into the statement because SQL cannot bind identifiers; it must
    // therefore come from the test's own literals. The value is bound.
    void set(const std::string& id, const char* column, std::string_view value) {
        exec(fmt::format("UPDATE meeting_prep SET {} = ?1 WHERE id = ?2", column), {value, id});
    }
    std::string remove(const std::string& id, std::string_view title) {
        return call("remove_briefing_section", args({{"prepId", id}, {"sectionTitle", title}})).body;
    }
};

TEST_F(PrepViewsTest, RemovingCutsEveryMatchingSectionAndKeepsTheRest) {
    constexpr const char* kBriefing =
        "Intro line\n## Risks\n  risk body\n## Open questions\nq body\n#### not a heading\n## Next steps\nstep\n";
    struct Case {
        const char* title;
        const char* kept;
    };
    // Matching ignores case and works both ways: the title may lie within the heading
    // ("Questions") or the heading within the title ("Open questions for the buyer"). A section
    // runs to the next heading, and "####" does not count as one, so it goes or stays with "Open
    // questions". "zzz" matches nothing and loses just the final newline.
    const Case cases[] = {
        {"Questions", "Intro line\n## Risks\n  risk body\n## Next steps\nstep"},
        {"next steps", "Intro line\n## Risks\n  risk body\n## Open questions\nq body\n#### not a heading"},
        {"Open questions for the buyer", "Intro line\n## Risks\n  risk body\n## Next steps\nstep"},
        {"s", "Intro line"},   // every heading contains it: adjacent matches all go
        {"zzz", "Intro line\n## Risks\n  risk body\n## Open questions\nq body\n#### not a heading\n## Next steps\nstep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Each title gets a briefing of its own, as a removal changes the stored text.
        const std::string id = prep("Dana");
        set(id, "generated_notes", kBriefing);
        EXPECT_EQ(remove(id, c.title), "null");
        EXPECT_EQ(field(id, "generated_notes"), c.kept);
    }
    // "▸" opens a section just as "##" does, and the carriage return of a Windows line ending goes
    // with the section that is cut.
    const std::string id = prep("Dana");
    set(id, "generated_notes", "▸ Budget\n200K\r\n▸ Team\nfive");
    EXPECT_EQ(remove(id, "budget"), "null");
    EXPECT_EQ(field(id, "generated_notes"), "▸ Team\nfive");
}

TEST_F(PrepViewsTest, ABlankTitleAnEmptyBriefingOrAMissingPrepWritesNothing) {
    const std::string id = prep("Dana");
    set(id, "generated_notes", "Intro\n## Risks\nbody");
    // A title of spaces has to be refused: as the "s" case above shows, matching is by
    // containment, and an empty text is contained in every heading.
    EXPECT_EQ(remove(id, "  "), "Section title is empty");
    EXPECT_EQ(field(id, "generated_notes"), "Intro\n## Risks\nbody");
    EXPECT_EQ(remove("no-such-prep", "Risks"), "Prep not found");
    const std::string empty = prep("Dana");
    set(empty, "generated_notes", "");
    // Nothing to cut is no error. The column stays empty text and does not turn into NULL.
    EXPECT_EQ(remove(empty, "Risks"), "null");
    EXPECT_EQ(field(empty, "generated_notes"), "");
}

TEST_F(PrepViewsTest, TheNotesViewListsEveryPinAndReadsTooltipsLeniently) {
    const std::string id = prep("Dana");
    // The same section is pinned twice on purpose: the view then lists "Risks" twice, so pins are
    // not merged by hash. It shows the previews and not the hashes.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(call("pin_notes_section", args({{"prepId", id}, {"sectionHash", "h1"}, {"contentPreview", "Risks"}})).body,
                  "null");
    EXPECT_EQ(call("dismiss_notes_section", args({{"prepId", id}, {"sectionHash", "h2"}, {"contentPreview", "Team"}})).body,
              "null");
    struct Case {
        std::optional<std::string> stored;
        json tooltips;
    };
    // The case without stored text has to come first, since all three share one prep and nothing
    // sets the column back to NULL.
    for (const auto& c : {Case{std::nullopt, json::object()}, Case{"{not json", json::object()},
                          Case{R"({"ARR":"annual recurring revenue"})", {{"ARR", "annual recurring revenue"}}}}) {
        if (c.stored) set(id, "tooltip_definitions", *c.stored);
        auto view = call_json("get_generated_notes", args({{"prepId", id}}));
        // A prep without generated notes shows an empty string, and unreadable tooltip text counts
        // as no tooltips, so neither keeps the rest of the view from the page.
        EXPECT_EQ(view, (json{{"notes", ""}, {"tooltips", c.tooltips}, {"pinned", {"Risks", "Risks"}}, {"dismissed", {"Team"}}}));
    }
    EXPECT_EQ(call("get_generated_notes", args({{"prepId", "no-such-prep"}})).body, "Prep not found");
}

TEST_F(PrepViewsTest, AContinuedSessionGetsThePrepsCardsAndChat) {
    const std::string id = prep("Dana");
    set(id, "session_id", sid);
    set(id, "talking_points",
        R"({"talking_points": [{"point": "Renewal terms"}, {"other": 1}, {"point": "Seats"}],
            "questions_to_ask": [{"question": "Budget?"}]})");
    // Built and written by the packet type itself, so the test follows its format instead of
    // repeating it.
    meeting::BriefingPacket packet;
    packet.anticipated_questions.push_back({.question = "Price?", .answer = "Flat"});
    set(id, "context_cache", packet.to_json());
    set(id, "prep_chat", R"([{"role": "user", "content": "hi"}])");
    const std::string later = new_uuid_v4();
    // The prep is linked to sid alone; the later session has to reach it through continued_from.
    exec("INSERT INTO sessions (id, continued_from) VALUES (?1, ?2)", {later, sid});

    // Ids carry the index in the stored array, not in the answer: the entry without a "point" at
    // index 1 is skipped and "Seats" stays prep-tp-2. Talking points come first, then questions to
    // ask, then the anticipated ones from the context.
    EXPECT_EQ(call_json("get_prep_notes_for_session", args({{"sessionId", later}})),
              (json{{{"id", "prep-tp-0"}, {"text", "Renewal terms"}},
                    {{"id", "prep-tp-2"}, {"text", "Seats"}},
                    {{"id", "prep-q-0"}, {"text", "Ask: Budget?"}},
                    {{"id", "prep-aq-0"}, {"text", "If asked: Price? → Flat"}}}));
    EXPECT_EQ(call_json("get_prep_chat_for_session", args({{"sessionId", later}})),
              (json{{{"role", "user"}, {"content", "hi"}}}));

    set(id, "prep_chat", R"({"role": "user"})");
    set(id, "talking_points", "not json");
    set(id, "context_cache", "not json");
    // Valid JSON that is not a list is treated like text that cannot be parsed: the page gets an
    // empty list, not an error.
    EXPECT_EQ(call_json("get_prep_chat_for_session", args({{"sessionId", later}})), json::array());
    EXPECT_EQ(call_json("get_prep_notes_for_session", args({{"sessionId", later}})), json::array());
    EXPECT_EQ(call_json("get_prep_notes_for_session", args({{"sessionId", "unknown"}})), json::array());
}

// --- documents ---

struct PrepDocumentsTest : PrepContextTest {
    // Binary mode keeps the bytes as given, which the PDF, ODT and Latin-1 cases depend on. The
    // temporary stream closes at the end of its statement, so the file is complete when the path
    // is returned.
    std::filesystem::path file(const std::string& name, std::string_view content) {
        auto p = dir / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    // The chooser stands in for the dialog: it prints `path`, or exits 1 (a cancel) when empty.
    void choose(const std::filesystem::path& path) {
        auto script = dir / "chooser.sh";
        // The stream is a temporary so that the script is closed before it is run; Linux refuses
        // to execute a file still open for writing. The single quotes keep a path with spaces in
        // one piece.
        std::ofstream(script) << "#!/bin/sh\n" << (path.empty() ? "exit 1" : "echo '" + path.string() + "'") << "\n";
        ::chmod(script.c_str(), 0755);
        // Without the reset, make_unique would run before the assignment destroys the old object,
        // and the old one's restore would then undo the new chooser path.
        chooser_env.reset();   // the old one restores the record as it found it
        chooser_env = std::make_unique<test::ScopedSwitches<shell::ShellSwitches>>(&shell::ShellSwitches::path_chooser,
                                                                                   script.string());
    }
    // The column holds a JSON list as text, which is parsed here; a NULL column is passed through
    // as JSON null.
    json uploaded(const std::string& id) {
        auto docs = field(id, "uploaded_docs");
        return docs.is_string() ? json::parse(docs.get<std::string>()) : docs;
    }
    void set_uploaded(const std::string& id, std::string_view value) {
        exec("UPDATE meeting_prep SET uploaded_docs = ?1 WHERE id = ?2", {value, id});
    }
    std::unique_ptr<test::ScopedSwitches<shell::ShellSwitches>> chooser_env;
};

TEST_F(PrepDocumentsTest, APickedFileIsStoredCutAtACharacterAndLoggedWhole) {
    const std::string id = prep("Dana");
    choose({});
    EXPECT_EQ(call("pick_and_process_file", args({{"prepId", id}})).body, "null");
    EXPECT_TRUE(field(id, "uploaded_docs").is_null());

    // Something that is not a list is replaced by a list of the new entry.
    set_uploaded(id, R"({"name": "old"})");
    // One byte and then 30000 two-byte characters make 60001 bytes, with every character starting
    // at an odd offset. A cut at 50000 would split one.
    const std::string big = "a" + [] { std::string s; for (int i = 0; i < 30000; ++i) s += "é"; return s; }();
    choose(file("big.txt", big));
    EXPECT_EQ(call_json("pick_and_process_file", args({{"prepId", id}})), "big.txt");
    auto docs = uploaded(id);
    ASSERT_EQ(docs.size(), 1u) << docs;
    EXPECT_EQ(docs[0]["name"], "big.txt");
    // The cut moves back from 50000 to the character boundary at 49999, so the stored text remains
    // valid UTF-8.
    EXPECT_EQ(docs[0]["content"].get<std::string>(), big.substr(0, 49999));
    EXPECT_TRUE(logs.contains("[prep] File stored: big.txt (60001 bytes). Starting background extraction..."));

    choose(file("notes.md", "# Plan\nkeep"));
    EXPECT_EQ(call_json("pick_and_process_file", args({{"prepId", id}})), "notes.md");
    docs = uploaded(id);
    // The second pick is appended: once the column holds a list, earlier uploads are kept.
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[1], (json{{"name", "notes.md"}, {"content", "# Plan\nkeep"}}));
}

TEST_F(PrepDocumentsTest, APickedFileNeedsTextAndAPrepInScope) {
    prep_row("foreign", kOtherScope);
    // The prep is out of scope here too, yet the answer is about the file: reading and extracting
    // come before the prep is looked up. The next two picks show the lookup's own error and a read
    // error in the same way.
    choose(file("empty.txt", "  \n"));
    EXPECT_EQ(call("pick_and_process_file", args({{"prepId", "foreign"}})).body, "Could not extract text from empty.txt.");
    choose(file("ok.txt", "text"));
    EXPECT_EQ(call("pick_and_process_file", args({{"prepId", "foreign"}})).body, "Prep not found");
    choose(dir / "gone.txt");
    EXPECT_TRUE(call("pick_and_process_file", args({{"prepId", "foreign"}})).body.starts_with("Failed to read file: "));
    EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_prep WHERE uploaded_docs IS NOT NULL"), 0);
}

TEST_F(PrepDocumentsTest, StagingAnswersAtOnceAndReportsUnreadableFiles) {
    const std::string id = prep("Dana");
    EXPECT_EQ(call("process_prep_document", args({{"prepId", id}, {"filename", "notes.txt"}, {"content", " \n "}})).body,
              "No readable text was provided for notes.txt.");
    EXPECT_EQ(call("stage_prep_chat_files", args({{"prepId", id}, {"filePaths", json::array()}})).body,
              "No files were staged.");
    // The token figure is two sevenths of the characters, rounded up, or (2n + 6) / 7 in whole
    // numbers: 7 characters give 20 / 7 = 2, and the 3 of c.txt further down give 12 / 7 = 1.
    EXPECT_EQ(call_json("process_prep_document", args({{"prepId", id}, {"filename", "a.txt"}, {"content", "abcdefg"}})),
              "a.txt is ready for chat now (7 chars, ~2 tokens). Deep indexing is continuing in the background.");

    const auto missing = (dir / "missing.txt").string();
    const auto b = file("b.txt", "hello there").string();
    // Each call that passes file paths is preceded by chosen() with those same paths; keep the two
    // in step when adding a case.
    chosen({missing, b});
    auto batch = call_json("stage_prep_chat_files", args({{"prepId", id}, {"filePaths", {missing, b}}}));
    // One unreadable file does not stop the batch: the readable one is staged and returned, and
    // the other is reported through a page event.
    ASSERT_EQ(batch["documents"].size(), 1u) << batch;
    EXPECT_EQ(batch["documents"][0]["filename"], "b.txt");
    EXPECT_EQ(batch["documents"][0]["batchId"], batch["batchId"]);
    auto done = page_events("prep:file-done");
    ASSERT_FALSE(done.empty());
    EXPECT_EQ(done[0]["filename"], "missing.txt");
    EXPECT_TRUE(done[0]["error"].get<std::string>().starts_with("Failed to read file: ")) << done[0];

    // With a single path there is no batch to carry on with, so the read error is the command's
    // own answer.
    chosen({missing});
    auto from_path = call("process_prep_document_from_path", args({{"prepId", id}, {"filePath", missing}}));
    EXPECT_TRUE(from_path.body.starts_with("Failed to read file: ")) << from_path.body;
    const auto c = file("c.txt", "abc").string();
    chosen({c});
    EXPECT_EQ(call_json("process_prep_document_from_path", args({{"prepId", id}, {"filePath", c}})),
              "c.txt is ready for chat now (3 chars, ~1 tokens). Deep indexing is continuing in the background.");
    // a.txt, b.txt and c.txt; the missing file and the blank text left no document behind.
    EXPECT_EQ(call_json("get_prep_document_status", args({{"prepId", id}})).size(), 3u);

    prep_row("foreign", kOtherScope);
    exec("INSERT INTO prep_documents (id, prep_id, filename) VALUES ('d', 'foreign', 'x.txt')");
    // A document does exist for the foreign prep, so the empty list comes from the scope check and
    // not from a lack of rows.
    EXPECT_EQ(call_json("get_prep_document_status", args({{"prepId", "foreign"}})), json::array());
}

// Documents as people have them reach the prep chat as their text: an HTML manual without its
// markup, script and style, the paragraphs of an ODT and a DOCX, an ASCII PDF's text rather than
// its source, a Latin-1 text with its accents; a PDF cut short is refused, never stored as its
// own syntax.
TEST_F(PrepDocumentsTest, RichFilesAreStagedAsTheirText) {
    const std::string id = prep("Dana");
    const std::string body = "The renewal hinges on the support terms and a price cap for the second year.";
    struct Case {
        const char* file;
        std::string bytes;
        std::string want;
    };
    // `want` is the text after trimming. HTML puts a blank line between heading and paragraph, ODT
    // and DOCX a single line break. The Latin-1 file has the one byte E7 for ç and must come out
    // as UTF-8.
    const Case cases[] = {
        {"manual.html",
         "<html><head><style>p { color: red }</style><script>var track = 1;</script></head><body><h1>Terms</h1><p>" +
             body + "</p></body></html>",
         "Terms\n\n" + body},
        {"notes.odt", test::odt_document("<text:h>Terms</text:h><text:p>" + body + "</text:p>"), "Terms\n" + body},
        {"plan.docx", test::docx_document(test::docx_paragraph("Terms") + test::docx_paragraph(body)),
         "Terms\n" + body},
        {"ascii.pdf", test::pdf_with_content("BT /F1 6 Tf 72 720 Td (" + body + ") Tj ET", false), body},
        {"latin1.txt", "Fran\xE7ois: " + body, "Fran\u00e7ois: " + body},
    };
    std::vector<std::string> paths;
    for (const auto& c : cases) paths.push_back(file(c.file, c.bytes).string());
    // Added to the paths but not to the cases, so the batch below must return exactly as many
    // documents as there are cases.
    paths.push_back(file("cut.pdf", test::truncated_pdf()).string());

    chosen(paths);
    auto batch = call_json("stage_prep_chat_files", args({{"prepId", id}, {"filePaths", paths}}));
    ASSERT_EQ(batch["documents"].size(), std::size(cases)) << batch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Joins document and chunk, so a document recorded without any text would fail here as
        // "not staged".
        auto stored = db().query_one(
            "SELECT d.status, c.text FROM prep_documents d JOIN prep_document_chunks c ON c.document_id = d.id "
            "WHERE d.filename = ?1",
            {c.file}, [](const db::Statement& row) { return std::pair{row.text(0), row.text(1)}; });
        ASSERT_TRUE(stored && *stored) << "not staged";
        EXPECT_EQ((*stored)->first, "ready");
        EXPECT_EQ(trim((*stored)->second), c.want);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM prep_documents WHERE filename = 'cut.pdf'"), 0);
    auto done = page_events("prep:file-done");
    // Exactly one event: the damaged file is announced, and the cases that were staged add none to
    // this list.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["error"], "Could not read cut.pdf: the file is damaged or cut short. Use a whole copy of it.");

    // Bytes from the page take the same road.
    const std::string odt = test::odt_document("<text:p>" + body + "</text:p>");
    auto bytes = json::array();
    // The unsigned type matters: with a signed char, bytes from 128 up would be written as
    // negative numbers.
    for (unsigned char b : odt) bytes.push_back(b);
    // The sentence is plain ASCII, so its size in bytes is also its number of characters: 76,
    // which gives (152 + 6) / 7 = 22 tokens.
    EXPECT_EQ(call_json("process_prep_document_bytes", args({{"prepId", id}, {"filename", "dropped.odt"}, {"bytes", bytes}})),
              fmt::format("dropped.odt is ready for chat now ({} chars, ~{} tokens). Deep indexing is continuing in the "
                          "background.",
                          body.size(), (body.size() * 2 + 6) / 7));
    auto refused = call("process_prep_document_bytes",
                        args({{"prepId", id}, {"filename", "zipped.odt"}, {"bytes", json::array({80, 75, 3, 4, 0})}}));
    EXPECT_EQ(refused.body, "Could not read zipped.odt: the file is damaged or cut short. Use a whole copy of it.");
}

// An HTML page written with optional end tags, as generated indexes and archives are, is staged
// whole: its last paragraph is in a chunk, and the reply counts the text that was stored.
TEST_F(PrepDocumentsTest, HtmlWithoutEndTagsIsStagedWhole) {
    const std::string id = prep("Dana");
    std::string html = "<html><body><select>";
    // No closing tag for any option or paragraph, so a reader that nests unclosed elements would
    // go 1600 and then 4000 levels deep.
    for (int i = 1; i <= 1600; ++i) html += fmt::format("<option>Option {}\n", i);
    html += "</select>";
    for (int i = 1; i <= 4000; ++i) html += fmt::format("<p>Paragraph {}\n", i);
    auto bytes = json::array();
    for (unsigned char b : html) bytes.push_back(b);
    const std::string reply =
        call_json("process_prep_document_bytes", args({{"prepId", id}, {"filename", "index.html"}, {"bytes", bytes}}));
    auto stored = db().query_one("SELECT id, content_chars FROM prep_documents WHERE filename = 'index.html'", {},
                                 [](const db::Statement& row) { return std::pair{row.text(0), row.int64(1)}; });
    ASSERT_TRUE(stored && *stored) << reply;
    // Puts the text together from the stored document instead of looking at one chunk, because a
    // text of this length need not fit into a single one.
    const auto text = memory::prep_documents::document_text(db(), (*stored)->first);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with("Paragraph 3999\n\nParagraph 4000")) << text->substr(text->size() - 40);
    // The text is ASCII, so the size in bytes can be compared with the stored number of
    // characters.
    EXPECT_EQ((*stored)->second, static_cast<std::int64_t>(text->size()));
    EXPECT_TRUE(reply.starts_with(fmt::format("index.html is ready for chat now ({} chars,", text->size()))) << reply;
}

// ReportLab's PDFs on every route that reads one: staged from a path, dropped as bytes, picked in
// the chooser. The comment ReportLab writes after every header ("ReportLab Generated PDF document
// http://www.reportlab.com") is no text of theirs: the locked, image-only and cut-short files are
// refused (with their cause where the staging routes give one), and only the one with text on
// its page is stored, as that text.
TEST_F(PrepDocumentsTest, ReportLabPdfsAreTheirPagesOnEveryRoute) {
    QV_NEEDS_SERVICE(test::program_missing("pdftotext", "poppler-utils"));
    QV_NEEDS_SERVICE(test::program_missing("pdfinfo", "poppler-utils"));
    QV_NEEDS_SERVICE(test::make_reportlab_pdfs(dir / "reportlab"));
    const std::string id = prep("Dana");
    struct Case {
        const char* file;
        std::string refusal;   // empty: the page's text is stored
    };
    const Case cases[] = {
        {"text.pdf", ""},
        {"locked.pdf", "Could not read locked.pdf: it is password-protected. Save a copy without the password and use that."},
        {"image.pdf",
         "Could not read image.pdf: its pages are images with no text layer, as a scan's are. Run text recognition "
         "(OCR) on it first."},
        {"cut.pdf", "Could not read cut.pdf: the file is damaged or cut short. Use a whole copy of it."},
    };
    // Collects from both places a text can end up in: chunks for the staged and dropped files, the
    // uploaded_docs column for the picked ones. A failed query counts as no texts and then fails
    // the size check.
    auto stored_texts = [&] {
        auto texts = db().query("SELECT c.text FROM prep_document_chunks c", {},
                                [](const db::Statement& row) { return row.text(0); });
        auto uploads = uploaded(id);
        std::vector<std::string> all = texts.value_or(std::vector<std::string>{});
        if (uploads.is_array())
            for (const auto& doc : uploads) all.push_back(doc["content"].get<std::string>());
        return all;
    };
    // All files go to one prep, and the stores are read after the loop, so text let through from a
    // refused file would raise the final count.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = dir / "reportlab" / c.file;
        const std::string bytes = read_file(path).value();
        auto bytes_json = json::array();
        for (unsigned char b : bytes) bytes_json.push_back(b);

        chosen({path.string()});
        auto staged = call("stage_prep_chat_files", args({{"prepId", id}, {"filePaths", {path.string()}}}));
        auto dropped = call("process_prep_document_bytes", args({{"prepId", id}, {"filename", c.file}, {"bytes", bytes_json}}));
        choose(path);
        auto picked = call("pick_and_process_file", args({{"prepId", id}}));
        if (c.refusal.empty()) {
            EXPECT_EQ(staged.status, 200) << staged.body;
            EXPECT_EQ(dropped.status, 200) << dropped.body;
            // A successful answer is a JSON string and so keeps its quotes in the raw body; the
            // refusals compared below are plain text.
            EXPECT_EQ(picked.body, "\"text.pdf\"");
        } else {
            EXPECT_EQ(staged.body, c.refusal);
            EXPECT_EQ(dropped.body, c.refusal);
            // The chooser's route gives one general sentence for all three causes, while the other
            // two routes name the cause.
            EXPECT_EQ(picked.body, fmt::format("Could not extract text from {}.", c.file));
        }
    }
    // Three copies of the one page's text, and nothing of any file's syntax.
    auto texts = stored_texts();
    // text.pdf stored once by each of the three routes; the nine refused attempts with the other
    // files add nothing.
    ASSERT_EQ(texts.size(), 3u);
    for (const auto& t : texts) EXPECT_EQ(trim(t), test::kReportLabText);
}

TEST_F(PrepDocumentsTest, TheExtractionResultIsAnsweredOnceFromThePrivateFolderOnly) {
    // No prep row is created for this id: the command is answered from the result file alone.
    const std::string id = new_uuid_v4();
    const auto folder = dir / "data" / "extract-tmp";
    std::filesystem::create_directories(folder);
    const auto result = folder / fmt::format("quorvane_prep_result_{}.json", id);
    EXPECT_EQ(call("check_extraction_result", args({{"prepId", id}})).body, "null");

    file("empty", "");
    // An empty file stands for a writer that has opened its result but not yet filled it; it must
    // be neither answered nor removed.
    std::filesystem::copy_file(dir / "empty", result);
    EXPECT_EQ(call("check_extraction_result", args({{"prepId", id}})).body, "null");
    EXPECT_TRUE(std::filesystem::exists(result)) << "an unfinished write stays for the next poll";

    // Removed first, because create_symlink fails when the name is already taken.
    std::filesystem::remove(result);
    // The link has the expected name but leads to a file outside the folder; its content must not
    // be handed out.
    std::filesystem::create_symlink(file("elsewhere.json", R"({"secret":1})"), result);
    EXPECT_EQ(call("check_extraction_result", args({{"prepId", id}})).body, "null");
    std::filesystem::remove(result);

    std::ofstream(result) << R"({"facts_count":2,"filename":"a.txt"})";
    // The result comes back as a JSON string holding the file's text, not as an object, so the
    // page has to parse it once more.
    EXPECT_EQ(call_json("check_extraction_result", args({{"prepId", id}})), R"({"facts_count":2,"filename":"a.txt"})");
    // The first answer used the file up, so polling again cannot deliver the same result twice.
    EXPECT_EQ(call("check_extraction_result", args({{"prepId", id}})).body, "null");
    // The id becomes part of a file name, so one with path separators must give null and not lead
    // out of the folder.
    EXPECT_EQ(call("check_extraction_result", args({{"prepId", "../../etc/passwd"}})).body, "null");
}

}  // namespace prep_commands_test
}  // namespace qv::test

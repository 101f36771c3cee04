// Meeting ingestion into the notes inbox on a real listener.db: the meeting's rows written with
// the database's own writers, the model-server double standing in for the local model.
#include "notes/ingest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "db/highlights.h"
#include "db/notes.h"
#include "db/sessions.h"
#include "db/topics.h"
#include "meeting/grounding_fixture.h"
#include "notes/store.h"
#include "notes_fixture.h"

namespace qv::notes::ingest {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kOld = "2000-01-01 00:00:00";

std::string classified(const Json& arguments) {
    return test::tool_call_reply("classify_ingested_item", arguments.dump());
}

void ok(const Status& s) {
    if (!s) throw std::runtime_error(s.error().message());
}

struct IngestTest : ::testing::Test, test::NotesDb, test::ScriptedEngine {
    test::LogCapture logs{true};
    llm::SharedLlmEngine no_server;   // never ready

    IngestTest() {
        ok(db::create_session(db, "s1", "Weekly sync"));
        settle_readiness();
    }
    void note(std::string_view id, std::string_view text, std::optional<double> at = std::nullopt,
              std::optional<std::int32_t> seq = std::nullopt) {
        ok(db::add_note(db, id, "s1", text, at, seq, "[]"));
    }
    Json run(const llm::SharedLlmEngine* with, std::string_view session = "s1") {
        auto r = run_notes_ingest_for_meeting_internal(db, with, session);
        if (!r) throw std::runtime_error(r.error().message());
        return *r;
    }
    std::string inbox() { return store::ensure_inbox_page(db).value(); }
    // The filed proposals as "title|kind|confidence|topics|source_type|source_id|segment_seq", oldest first.
    std::vector<std::string> filed() {
        std::vector<std::string> out;
        auto rows = db.query(
            "SELECT title, block_payload_json, confidence, source_refs_json FROM note_proposals ORDER BY rowid", {},
            [](const db::Statement& row) {
                auto payload = Json::parse(row.get<std::string>(1).value());
                auto ref = Json::parse(row.get<std::string>(3).value()).at(0);
                return fmt::format("{}|{}|{}|{}|{}|{}|{}", row.get<std::string>(0).value(),
                                   payload["kind"].get<std::string>(), row.get<double>(2).value(),
                                   payload["semantic"]["topics"].dump(),
                                   ref["source_type"].get<std::string>(), ref["source_id"].get<std::string>(),
                                   ref["segment_seq"].dump());
            });
        if (rows) out = *rows;
        return out;
    }
};

TEST_F(IngestTest, NotesBecomeInboxProposalsOnceAndEachRunIsRecorded) {
    note("n1", "Ann sends the revised quote to the supplier by Friday", 12.5, 4);
    note("n2", "  \n ");
    EXPECT_EQ(run(&no_server),
              (Json{{"created", 1}, {"meeting_title", "Weekly sync"}, {"target_page_id", inbox()}}));
    EXPECT_EQ(text("SELECT target_page_id || '|' || title || '|' || rationale || '|' || after_preview || '|' || "
                   "status FROM note_proposals"),
              inbox() + "|Add meeting note to Notes|Imported from 'Weekly sync'; ready for review before it changes the "
                        "notebook.|Ann sends the revised quote to the supplier by Friday|pending");
    EXPECT_EQ(text("SELECT source_refs_json FROM note_proposals"),
              R"([{"source_type":"meeting_note","source_id":"n1","quote":"Ann sends the revised quote to the supplier )"
              R"(by Friday","speaker":null,"timestamp_seconds":12.5,"segment_seq":4,"session_id":"s1",)"
              R"("meeting_title":"Weekly sync"}])");
    EXPECT_EQ(filed(), std::vector<std::string>{R"(Add meeting note to Notes|text|0.55|["Weekly sync"]|meeting_note|n1|4)"});
    EXPECT_EQ(text("SELECT id || '|' || source_type || '|' || source_id || '|' || text_for_embedding || '|' || "
                   "metadata_json FROM note_embeddings"),
              R"(meeting_note:n1|meeting_note|n1|Ann sends the revised quote to the supplier by Friday|)"
              R"({"meeting_title":"Weekly sync","session_id":"s1"})");
    EXPECT_EQ(text("SELECT group_concat(event_type || ':' || title || ':' || COALESCE(detail, ''), ' / ') FROM "
                   "(SELECT * FROM note_activity ORDER BY rowid)"),
              "proposal_created:Add meeting note to Notes:Imported from 'Weekly sync'; ready for review before it "
              "changes the notebook. / meeting_ingested:Meeting reviewed for Notes:1 proposal(s) prepared from "
              "'Weekly sync'.");

    exec("UPDATE note_embeddings SET updated_at = ?1", {kOld});
    EXPECT_EQ(run(&no_server)["created"], 0);
    EXPECT_EQ(count("note_proposals"), 1);
    EXPECT_EQ(text("SELECT updated_at FROM note_embeddings"), kOld);
    EXPECT_EQ(count("note_activity", "event_type = 'meeting_ingested' AND detail = '0 proposal(s) prepared from "
                                     "''Weekly sync''.' AND page_id IS NOT NULL AND block_id IS NULL"),
              1);

    // A rejected item is offered again; an accepted one is not.
    exec("UPDATE note_proposals SET status = 'rejected'");
    EXPECT_EQ(run(&no_server)["created"], 1);
    exec("UPDATE note_proposals SET status = 'accepted' WHERE status = 'pending'");
    EXPECT_EQ(run(&no_server)["created"], 0);
}

TEST_F(IngestTest, WithoutAModelEachSourceIsClassifiedFromItsOwnType) {
    ok(db::insert_insight(db, "i1", "s1", "summary", "The team agreed the launch moves two weeks for legal review"));
    ok(db::insert_insight(db, "i2", "s1", "commitment", "Ben owns the pricing page rewrite before the next sync"));
    ok(db::insert_insight(db, "i3", "s1", "action", "Dana books the venue for the spring offsite this week"));
    ok(db::insert_insight(db, "i4", "s1", "decision", "Support keeps the weekend rota until the hires start"));
    ok(db::insert_insight(db, "i5", "s1", "risk", "The vendor contract lapses before the renewal is signed"));
    ok(db::insert_insight(db, "i6", "s1", "summary", " \t "));
    ok(db::insert_highlight(db, "h1", "s1", "quote", "We cannot ship without the legal sign-off", 7, 9));
    ok(db::insert_highlight(db, "h2", "s1", "decision", "Launch on June 17", 11, 12));
    ok(db::insert_highlight(db, "h3", "s1", "action", "", 13, 13));
    auto pricing = db::open_topic(db, "s1", "Pricing", std::nullopt, 30.0, 15);
    auto hiring = db::open_topic(db, "s1", "Hiring", std::nullopt, 60.0, 22);
    ASSERT_TRUE(pricing && hiring);
    ok(db::set_topic_summary(db, "s1", *hiring, "Two more support agents in March"));

    EXPECT_EQ(run(nullptr)["created"], 10);
    const std::string meeting = R"(["Weekly sync"])";
    EXPECT_EQ(filed(), (std::vector<std::string>{
                           "Add meeting summary from meeting|meeting_summary|0.55|" + meeting + "|local_insight|i1|null",
                           "Add action from meeting|action|0.55|" + meeting + "|local_insight|i2|null",
                           "Add action from meeting|action|0.55|" + meeting + "|local_insight|i3|null",
                           "Add decision from meeting|decision|0.55|" + meeting + "|local_insight|i4|null",
                           "Add insight from meeting|insight|0.55|" + meeting + "|local_insight|i5|null",
                           "Add highlighted insight|insight|0.55|" + meeting + "|highlight|h1|7",
                           "Add highlighted decision|decision|0.55|" + meeting + "|highlight|h2|11",
                           "Add highlighted action|action|0.55|" + meeting + "|highlight|h3|13",
                           R"(Add meeting topic to Notes|topic|0.8|["Pricing"]|meeting_topic|)" + *pricing + "|15",
                           R"(Add meeting topic to Notes|topic|0.8|["Hiring"]|meeting_topic|)" + *hiring + "|22"}));
    EXPECT_EQ(text("SELECT group_concat(after_preview, ' / ') FROM (SELECT after_preview FROM note_proposals WHERE "
                   "title = 'Add meeting topic to Notes' ORDER BY rowid)"),
              "Topic discussed: Pricing / Hiring: Two more support agents in March");
    EXPECT_EQ(text("SELECT rationale FROM note_proposals WHERE title = 'Add highlighted decision'"),
              "This was explicitly highlighted during 'Weekly sync'.");
    EXPECT_EQ(text("SELECT rationale FROM note_proposals WHERE after_preview LIKE 'Ben owns%'"),
              "The meeting intelligence pipeline found this in 'Weekly sync'.");
    EXPECT_EQ(text("SELECT group_concat(metadata_json, ' / ') FROM (SELECT metadata_json FROM note_embeddings "
                   "WHERE id IN ('local_insight:i5', 'highlight:h1') ORDER BY id DESC)"),
              R"({"meeting_title":"Weekly sync","session_id":"s1","type":"risk"} / )"
              R"({"meeting_title":"Weekly sync","session_id":"s1","type":"quote"})");
    auto payload = Json::parse(text("SELECT block_payload_json FROM note_proposals WHERE title LIKE '%summary%'"));
    EXPECT_EQ(payload["semantic"]["classification_rationale"],
              "Classified from structured source metadata; semantic ranking will refine this later.");
    EXPECT_EQ(chat_count(), 0u);
}

TEST_F(IngestTest, TopicsAreNamedAndReferencedFromWhatTheirObjectHolds) {
    struct Case {
        const char* name;
        Json topic;
        std::string text;
        std::string source_id;
        std::optional<double> at;
        std::optional<std::int32_t> seq;
    };
    const Case cases[] = {
        {"no_id_empty_summary", {{"topic_name", "Pricing"}, {"summary", ""}}, "Topic discussed: Pricing", "Pricing"},
        {"no_name", {{"id", "t1"}, {"summary", "Budget"}}, "Topic: Budget", "t1"},
        {"id_not_text", {{"id", 7}, {"topic_name", "Hiring"}, {"summary", nullptr}}, "Topic discussed: Hiring",
         "Hiring"},
        {"times_read_by_kind",
         {{"id", "t2"}, {"topic_name", "Launch"}, {"start_time", 12.5}, {"start_segment_seq", 3}},
         "Topic discussed: Launch", "t2", 12.5, 3},
        {"times_of_the_wrong_kind",
         {{"id", "t3"}, {"topic_name", "Legal"}, {"start_time", "12"}, {"start_segment_seq", 2.5}},
         "Topic discussed: Legal", "t3"},
        {"sequence_beyond_32_bits", {{"id", "t4"}, {"topic_name", "Ops"}, {"start_segment_seq", 5000000000LL}},
         "Topic discussed: Ops", "t4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto item = topic_item(c.topic, "s1", "Weekly sync");
        EXPECT_EQ(item.text, c.text);
        EXPECT_EQ(item.ref, (SourceRef{.source_type = "meeting_topic",
                                       .source_id = c.source_id,
                                       .quote = c.text,
                                       .timestamp_seconds = c.at,
                                       .segment_seq = c.seq,
                                       .session_id = "s1",
                                       .meeting_title = "Weekly sync"}));
    }
}

TEST_F(IngestTest, TheModelClassifiesTheFirst80NotesOneCallEach) {
    for (int i = 0; i < 100; ++i)
        note(fmt::format("n{:03}", i), fmt::format("Point {} of the pricing review: the discount needs approval", i),
             static_cast<double>(99 - i));
    srv.set_fallback({.body = classified({{"kind", "decision"},
                                          {"topics", {" pricing ", "", "legal", "launch", "sales", "ops", "budget"}},
                                          {"confidence", 1.4},
                                          {"rationale", " "}})});
    EXPECT_EQ(run(&engine)["created"], 80);
    EXPECT_EQ(chat_count(), 80u);
    // Notes are read by their time: the last 80 written come first.
    EXPECT_EQ(text("SELECT MIN(json_extract(source_refs_json, '$[0].source_id')) FROM note_proposals"), "n020");
    auto payload = Json::parse(text("SELECT block_payload_json FROM note_proposals LIMIT 1"));
    EXPECT_EQ(payload["kind"], "decision");
    EXPECT_EQ(payload["semantic"]["topics"], (Json{"pricing", "legal", "launch", "sales", "ops"}));
    EXPECT_EQ(payload["semantic"]["confidence"], 1.4);
    EXPECT_EQ(payload["semantic"]["classification_rationale"], "Classified from meeting context.");

    auto chat = chats().front();
    EXPECT_EQ(chat["messages"][0]["content"],
              "You are a careful notes librarian. Classify by meaning, not keyword matching.");
    EXPECT_EQ(chat["messages"][1]["content"],
              "Source: Weekly sync\nItem:\nPoint 99 of the pricing review: the discount needs approval\n\nClassify "
              "this item for a long-lived personal Notes diary. Topics should be 1-5 durable labels a user may browse "
              "tomorrow.");
    EXPECT_EQ(chat["max_tokens"], 2400);
    EXPECT_EQ(chat["temperature"], 0.0);
    EXPECT_EQ(chat["tool_choice"], "required");
    EXPECT_EQ(chat["tools"][0]["function"]["name"], "classify_ingested_item");
    EXPECT_EQ(chat["tools"][0]["function"]["description"],
              "Classify an item ingested from a meeting / structured source into the notes diary.");
    EXPECT_EQ(chat["tools"][0]["function"]["parameters"], Json::parse(R"({
        "type": "object",
        "properties": {
            "kind": {"type": "string",
                     "description": "One of: action, decision, topic, insight, meeting_summary, table, file, analysis, text.",
                     "enum": ["action", "decision", "topic", "insight", "meeting_summary", "table", "file", "analysis",
                              "text"]},
            "topics": {"type": "array", "items": {"type": "string"}, "description": "1-5 durable topic labels."},
            "confidence": {"type": "number", "description": "Classifier confidence 0.0-1.0."},
            "rationale": {"type": "string", "description": "One sentence reason."}},
        "required": ["kind"]})"));
}

TEST_F(IngestTest, AKindOutsideTheBlockKindsIsTextAndAFailedCallFallsBack) {
    note("n1", "Ann sends the revised quote to the supplier by Friday", 1.0);
    ok(db::insert_insight(db, "i1", "s1", "decision", "Support keeps the weekend rota until the hires start"));
    auto topic = db::open_topic(db, "s1", "Pricing", std::nullopt, 30.0, 15);
    ASSERT_TRUE(topic);
    srv.push({.body = classified({{"kind", "summary_of_meeting"}, {"topics", {"quotes"}}, {"rationale", "Recap."}})});
    srv.push({.status = 500, .body = R"({"error":{"message":"busy"}})"});
    EXPECT_EQ(run(&engine)["created"], 3);
    EXPECT_EQ(filed(), (std::vector<std::string>{
                           R"(Add meeting note to Notes|text|0.7|["quotes"]|meeting_note|n1|null)",
                           R"(Add decision from meeting|decision|0.55|["Weekly sync"]|local_insight|i1|null)",
                           R"(Add meeting topic to Notes|topic|0.8|["Pricing"]|meeting_topic|)" + *topic + "|15"}));
    EXPECT_EQ(chat_count(), 2u);   // the topic asks nothing
    EXPECT_TRUE(logs.contains("[notes] Meeting ingest of s1: 1 of 2 classifications fell back to item types"));
}

TEST_F(IngestTest, AnUnknownSessionFilesNothingButIsRecorded) {
    EXPECT_EQ(run(&engine, "no-such-session"),
              (Json{{"created", 0}, {"meeting_title", "Meeting"}, {"target_page_id", inbox()}}));
    EXPECT_EQ(text("SELECT detail FROM note_activity"), "0 proposal(s) prepared from 'Meeting'.");
    ok(db::create_session(db, "s2", std::nullopt));
    EXPECT_EQ(run(&engine, "s2")["meeting_title"], "Meeting");
    EXPECT_EQ(chat_count(), 0u);
}

TEST_F(IngestTest, ASourceThatCannotBeReadOffersNothingWhileOtherFailuresEndTheRun) {
    note("n1", "Ann sends the revised quote to the supplier by Friday", 1.0);
    ok(db::insert_insight(db, "i1", "s1", "decision", "Support keeps the weekend rota until the hires start"));
    ok(db::insert_insight(db, "i2", "s1", "risk", "The vendor contract lapses before the renewal is signed"));
    struct Case {
        const char* name;
        db::Fault fault;
        std::string outcome;   // the error, or the count created
        std::int64_t proposals;
        std::int64_t ingested;   // "meeting_ingested" rows
    };
    const Case cases[] = {
        {"insights_unread", {.sql_contains = "FROM local_insights"}, "created 1", 1, 1},
        {"session_read", {.sql_contains = "FROM sessions"}, "disk I/O error", 0, 0},
        {"second_filing", {.sql_contains = "INSERT INTO note_proposals", .skip = 1}, "disk I/O error", 1, 0},
        {"index", {.sql_contains = "INTO note_embeddings"}, "disk I/O error", 1, 0},
        {"activity", {.sql_contains = "INSERT INTO note_activity", .skip = 3}, "disk I/O error", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM note_proposals");
        exec("DELETE FROM note_activity");
        exec("DELETE FROM note_embeddings");
        db.inject_fault(c.fault);
        auto r = run_notes_ingest_for_meeting_internal(db, nullptr, "s1");
        db.clear_fault();
        EXPECT_EQ(r ? fmt::format("created {}", (*r)["created"].get<int>()) : r.error().message(), c.outcome);
        EXPECT_EQ(count("note_proposals"), c.proposals);
        EXPECT_EQ(count("note_activity", "event_type = 'meeting_ingested'"), c.ingested);
    }
}

}  // namespace
}  // namespace qv::notes::ingest

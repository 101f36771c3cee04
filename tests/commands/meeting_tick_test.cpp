// The meeting tick through the bridge against the scripted model-server double: the gates, the
// context sent, the notes target, and a table of second ticks that each apply one kind of
// reply on top of the notes, topic and commitment a first tick made.
#include <algorithm>
#include <functional>

#include "core/page_event_counters.h"
#include "db/cards.h"
#include "db/commitments.h"
#include "db/preps.h"
#include "db/topics.h"
#include "diarization/oracle.h"
#include "meeting/grounding/contract_store.h"
#include "meeting_tick_fixture.h"
#include "support/fake_llm_server.h"

namespace qv::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeReply;
namespace lanes = llm::llm_priority;
namespace diar = diarization;

// Puts the JSON into a chat reply as its text content, so the tick has to parse it the way it
// parses any model output. Replies that are not plain JSON (fenced, cut short, prose) go through
// reply_text instead.
FakeReply reply_of(const json& content) { return {.body = test::chat_reply(content.dump())}; }
FakeReply reply_text(std::string_view content) { return {.body = test::chat_reply(content)}; }

// The handle the tick shows for a note: "k_" and the first 8 characters of its bare id.
std::string handle_of(const db::MeetingNote& note) {
    // An id that starts "1a2b3c4d-5e6f" gives "k_1a2b3c4d". The result has to equal the handle the
    // tick computes for the same note: a refine or resolve with any other handle counts as a miss.
    std::string bare = note.id;
    std::erase(bare, '-');
    return "k_" + bare.substr(0, 8);
}

// Without an "id" the operation asks for a new note. The second-tick cases add "id" afterwards to
// aim the same operation at an existing note.
json op_upsert(std::string_view kind, std::string_view text) {
    return {{"op", "upsert"}, {"kind", kind}, {"text", text}};
}

// Joins the meeting fixture to a scripted model server. A test pushes replies in the order the
// tick will ask for them, runs the tick, then reads back what was sent through chats().
struct DoubleTickTest : test::MeetingTickTest {
    std::unique_ptr<test::FakeLlmServer> srv;

    void SetUp() override {
        MeetingTickTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked here before host() is used.
        if (HasFatalFailure()) return;
        srv = std::make_unique<test::FakeLlmServer>();
        // Set before the engine attaches, because attaching already talks to the server. The
        // replies a test pushes later are then left for its own chat requests.
        srv->answer_probes();
        host().engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv->port())));
        ASSERT_TRUE(host().engine.is_ready());   // its context-window read takes no scripted reply
    }
    void TearDown() override {
        // Runs even when a test body left early through a failed ASSERT. A reporter may hold a
        // reference to a local of the case that set it, and the refused-correction case begins an
        // oracle session that it does not end itself.
        diar::set_write_reporter(nullptr);
        diar::oracle::end_session();
        MeetingTickTest::TearDown();
    }

    // Keeps the POST requests, in the order the server lists them, so requests made with other
    // methods do not shift the indexes. The list covers the whole test: in TickScenario, index 0
    // is the first tick's request.
    std::vector<json> chats() const {
        std::vector<json> out;
        for (const auto& r : srv->requests())
            if (r.method == "POST") out.push_back(r.json());
        return out;
    }
    std::string user_text(const json& chat) const { return chat["messages"].back()["content"].get<std::string>(); }
    std::string system_text(const json& chat) const { return chat["messages"][0]["content"].get<std::string>(); }
    // Returns what follows the header up to the end of the user message, which works because the
    // new rows are its last section. A message without the header gives an empty string.
    std::string new_rows_text(const json& chat) const {
        const std::string user = user_text(chat);
        const std::string header = "--- NEW SEGMENTS (analyze these, output operations) ---\n";
        auto at = user.find(header);
        return at == std::string::npos ? std::string() : user.substr(at + header.size());
    }
    // A target shows in two places: the schema lets the model report drift, and the message holds
    // the target's text. Both must be there, so a request with one and not the other counts as
    // having no target.
    bool tick_chat_has_target(const json& chat) const {
        return chat["response_format"]["json_schema"]["schema"]["properties"].contains("target_drift") &&
               user_text(chat).find("=== Target ===") != std::string::npos;
    }
    // A reply that parses and changes no notes, for tests that look at the request or the gates
    // rather than at what gets applied.
    json no_op_reply() const { return {{"topic_status", "continue"}, {"topic", ""}, {"operations", json::array()}}; }
};

// ---- gates -----------------------------------------------------------------------------------

TEST_F(DoubleTickTest, RecordingOffStopsFirstEvenWithoutAModel) {
    // The model is gone for both calls and the recording flag is all that differs between them.
    // The first answer therefore shows that recording is checked before the model.
    host().engine.unload();
    state->is_recording.set(false);
    EXPECT_EQ(tick(0), (json{{"processed", false}, {"reason", "not_recording"}}));
    state->is_recording.set(true);
    EXPECT_EQ(tick(0), (json{{"processed", false}, {"reason", "llm_not_ready"}}));
}

TEST_F(DoubleTickTest, AUserRequestDefersBeforeAnyRowIsRead) {
    // The counter is a namespace variable that outlives the call, so the test sets it back to 0
    // before its last check.
    lanes::ACTIVE_USER_REQUESTS = 1;
    // A session with no rows would stop at the row count: the user gate comes first.
    EXPECT_EQ(call_json("meeting_tick", R"({"sessionId":"no-such-session","lastProcessedSeq":0})"),
              (json{{"processed", false}, {"reason", "deferred_to_user"}}));
    lanes::ACTIVE_USER_REQUESTS = 0;
    // The tick logs this line when it builds the context, so its absence shows that the deferral
    // came earlier.
    EXPECT_TRUE(logs.lines_starting("[meeting-tick] Processing").empty());
}

TEST_F(DoubleTickTest, CriticalTranscriptionDefersWithin45SecondsOfTheLastRunThenTheLaneRefuses) {
    ManualClock clock;
    lanes::set_clock(&clock);
    // Read after the manual clock is installed, so that the times below are set against the same
    // clock the tick reads.
    const auto now = lanes::now_ms();
    lanes::RECORDING_ACTIVE = true;   // the live transcript far behind its audio
    lanes::TRANSCRIPTION_CRITICAL_UNTIL_MS = now + 8000;
    // 44,999 ms since the last run is still inside the 45 s window, so the tick steps aside
    // without building a context.
    lanes::LAST_NOTES_RUN_MS = now - 44999;
    EXPECT_EQ(tick(0), (json{{"processed", false}, {"reason", "deferred_to_whisper"}}));
    // At exactly 45,000 ms the window is over and the tick goes on. The transcription is still
    // critical, though, so the lane turns the request down and the reason changes to
    // user_priority_active.
    lanes::LAST_NOTES_RUN_MS = now - 45000;
    EXPECT_EQ(tick(0), (json{{"processed", false}, {"reason", "user_priority_active"}}));
    EXPECT_EQ(logs.lines_starting("[meeting-tick] Processing").size(), 1u) << "the context was built";
    EXPECT_EQ(chats().size(), 0u);
    // A refused request must not stay counted as running.
    EXPECT_EQ(lanes::ACTIVE_NOTES_REQUESTS.load(), 0u);
}

// One row count and starting point that end the tick early. The name becomes part of the test's
// name, where googletest accepts letters, digits and underscores.
struct RowGateCase {
    const char* name;
    int rows;
    int last_processed;
    const char* reason;
};
class RowGate : public DoubleTickTest, public ::testing::WithParamInterface<RowGateCase> {};

TEST_P(RowGate, StopsBeforeTheModel) {
    // Trims the fixture's rows to the first N. With 2 rows the session is too short even though
    // both are new. With 3 rows it passes that check, but a last processed number of 3 leaves
    // nothing newer.
    ASSERT_TRUE(db().execute("DELETE FROM segments WHERE sequence_number > ?1", {GetParam().rows}));
    EXPECT_EQ(tick(GetParam().last_processed), (json{{"processed", false}, {"reason", GetParam().reason}}));
    EXPECT_EQ(chats().size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Meeting, RowGate,
                         ::testing::Values(RowGateCase{"two_rows", 2, 0, "too_few_segments"},
                                           RowGateCase{"nothing_new", 3, 3, "no_new_segments"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DoubleTickTest, ABacklogIsSentSixtyRowsAtATime) {
    // The fixture already holds rows 1 to 10, so this makes 85 in all, of which 75 are newer than
    // row 10.
    add_rows(11, 85);
    // With a target already stored the tick sends no authoring request, which would otherwise take
    // the single scripted reply.
    meeting::grounding::save_grounding_contract(db(), "meeting_notes", sid, {.intent = "Notes"});   // no authoring
    srv->push(reply_of(no_op_reply()));
    auto answer = tick(10);
    EXPECT_EQ(answer["processed"], true);
    // Sixty rows starting at 11 end at 70. The answer names the last row sent, not the last row
    // stored, so a caller that passes it back goes on from row 71 and skips nothing.
    EXPECT_EQ(answer["last_seq"], 70);
    const std::string sent = new_rows_text(chats().at(0));
    EXPECT_TRUE(sent.starts_with("[11] Speaker 1: row 11 words\n")) << sent.substr(0, 80);
    EXPECT_TRUE(sent.ends_with("\n[70] Speaker 2: row 70 words")) << sent.substr(sent.size() - 80);
    EXPECT_TRUE(logs.contains("[meeting-tick] Processing: 85 total segments, 75 new, 0 doc chars"));
}

TEST_F(DoubleTickTest, AFailedRequestAnswersLlmErrorAndLeavesTheLastRunAlone) {
    // An arbitrary mark: if the failed request counted as a run, the tick would overwrite it.
    lanes::LAST_NOTES_RUN_MS = 1234;
    srv->push({.status = 500, .body = R"({"error":{"message":"boom"}})"});
    EXPECT_EQ(tick(0), (json{{"processed", false}, {"reason", "llm_error"}}));
    EXPECT_EQ(lanes::LAST_NOTES_RUN_MS.load(), 1234u);
    // The running count has to fall back to zero on the error path as well.
    EXPECT_EQ(lanes::ACTIVE_NOTES_REQUESTS.load(), 0u);
    EXPECT_FALSE(logs.lines_starting("[meeting-tick] LLM failed: ").empty());
    EXPECT_TRUE(notes().empty());
}

TEST_F(DoubleTickTest, AChangePointOnARowsEndTagsThatRowOnly) {
    // The change falls exactly where row 4 ends and row 5 may begin. It belongs to the row that is
    // ending, so row 4 gets the tag and row 5 does not.
    slots(state->speaker_identity).acoustic_changes.set({{.time_s = row_start(4) + 5.0}});   // row 4 ends there
    srv->push(reply_of(no_op_reply()));
    // Starting after row 2 makes row 3 the first one sent, which gives the tagged row an untagged
    // neighbour on both sides.
    ASSERT_EQ(tick(2)["processed"], true);
    const std::string sent = new_rows_text(chats().at(0));
    EXPECT_NE(sent.find("[3] Speaker 1: row 3 words\n[4] [VOICE_CHANGE] Speaker 2: row 4 words\n[5] Speaker 1:"),
              std::string::npos)
        << sent;
    // The tag holds the one capital V that the rows' text can contain, so counting that letter
    // counts the tags.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 'V'), 1);
}

// No target is due here, so the tick makes a single request and chats().at(0) is the tick itself
// rather than an authoring request.
TEST_F(DoubleTickTest, TheRequestHoldsTheReplyToTheTickSchemaWithinItsTokens) {
    srv->push(reply_of(no_op_reply()));
    ASSERT_EQ(tick(0)["processed"], true);
    const json chat = chats().at(0);
    EXPECT_EQ(chat["max_tokens"], 4000);
    EXPECT_EQ(chat["response_format"]["type"], "json_schema");
    const json schema = chat["response_format"]["json_schema"]["schema"];
    // These limits travel in the schema sent with the request, so they bound the reply at the
    // model server, before the tick reads anything.
    EXPECT_EQ(schema["properties"]["operations"]["maxItems"], 30);
    EXPECT_EQ(schema["properties"]["operations"]["items"]["properties"]["text"]["maxLength"], 800);
    EXPECT_FALSE(schema["properties"].contains("target_drift")) << "no target: 60 s in, no prep";
    EXPECT_FALSE(tick_chat_has_target(chat));
}

// ---- the notes target ------------------------------------------------------------------------

const json kAuthoredContract = {{"intent", "Notes a latecomer can act on"},
                                {"success_criteria", {"names every owner"}}};

TEST_F(DoubleTickTest, NoTargetBefore120SecondsWithoutAPrep) {
    // Replaces the fixture's rows with three, the fewest that pass the row count, the newest
    // starting at 100 s. Without a linked prep, the meeting's length is what decides whether a
    // target is written.
    ASSERT_TRUE(db().execute("DELETE FROM segments"));
    add_row(1, 10.0);
    add_row(2, 50.0);
    add_row(3, 100.0);
    srv->push(reply_of(no_op_reply()));
    ASSERT_EQ(tick(0)["processed"], true);
    // An authoring request would come first and take the scripted reply, so a count of one rules
    // it out.
    ASSERT_EQ(chats().size(), 1u) << "no authoring request";
    EXPECT_FALSE(tick_chat_has_target(chats()[0]));
    EXPECT_FALSE(meeting::grounding::load_grounding_contract(db(), "meeting_notes", sid));
}

TEST_F(DoubleTickTest, At120SecondsOneTargetIsAuthoredAndStored) {
    // Row 11 starts at 120.0 s, and reaching the limit exactly is enough.
    add_row(11, 120.0);
    // The authoring reply is pushed first because the target has to exist before the tick's own
    // request, which carries it, can be built.
    srv->push(reply_of(kAuthoredContract));
    srv->push(reply_of(no_op_reply()));
    ASSERT_EQ(tick(10)["processed"], true);
    auto all = chats();
    ASSERT_EQ(all.size(), 2u);
    // The target is written from the meeting's opening, row 1 onward, although row 11 is the one
    // new row for this tick.
    EXPECT_NE(user_text(all[0]).find("=== Opening transcript ===\nSpeaker 1: row 1 words"), std::string::npos);
    EXPECT_TRUE(tick_chat_has_target(all[1]));
    EXPECT_NE(user_text(all[1]).find("Intent: Notes a latecomer can act on"), std::string::npos);
    // Storing the target is what lets later ticks use it without asking for another.
    auto stored = meeting::grounding::load_grounding_contract(db(), "meeting_notes", sid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->intent, "Notes a latecomer can act on");
}

TEST_F(DoubleTickTest, ARefusedAuthoringUsesTheSeededTargetAndIsNotRetriedWithin30Seconds) {
    add_row(11, 121.0);
    // Prose instead of a JSON contract, which makes the authoring fail while the tick itself goes
    // on.
    srv->push(reply_text("I would rather not."));
    srv->push(reply_of(no_op_reply()));
    srv->push(reply_of(no_op_reply()));
    ASSERT_EQ(tick(10)["processed"], true);
    // The caller passes the starting row, so the same tick can run twice over the same new row.
    ASSERT_EQ(tick(10)["processed"], true);
    auto all = chats();
    // Replies are used up in order: the refusal goes to the authoring request and the two no-ops
    // go to the ticks. A retry on the second tick would show up here as a fourth request.
    ASSERT_EQ(all.size(), 3u) << "one authoring request, then two ticks";
    for (std::size_t i : {1u, 2u}) {
        EXPECT_TRUE(tick_chat_has_target(all[i]));
        EXPECT_NE(user_text(all[i]).find("Intent: Live meeting notes that let someone who missed the meeting "
                                         "reconstruct what was discussed, decided, and owed."),
                  std::string::npos);
    }
    // The seeded target serves the request but is not saved, so it cannot be taken for an authored
    // one when targets are loaded later.
    EXPECT_FALSE(meeting::grounding::load_grounding_contract(db(), "meeting_notes", sid));
}

TEST_F(DoubleTickTest, DriftOnAStoredTargetReauthorsTheNextVersion) {
    // Starting at 2 shows that the new version is counted up from the stored one (2 becomes 3) and
    // does not restart at 1.
    meeting::grounding::TargetContract v2{.intent = "Notes of the renewal terms", .version = 2};
    meeting::grounding::save_grounding_contract(db(), "meeting_notes", sid, v2);
    json drift = no_op_reply();
    drift["target_drift"] = "the call turned to hiring";
    // The order is the reverse of a first authoring. A target exists, so the tick's request goes
    // out first, and its reported drift then causes the authoring request.
    srv->push(reply_of(drift));
    srv->push(reply_of(kAuthoredContract));
    ASSERT_EQ(tick(0)["processed"], true);
    auto all = chats();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_TRUE(tick_chat_has_target(all[0]));
    // The new target is written with the old intent and the reason for the change in view.
    EXPECT_NE(user_text(all[1]).find("\n\n=== Prior target (v2) ===\nNotes of the renewal terms\n\n=== Observed drift "
                                     "===\nthe call turned to hiring"),
              std::string::npos);
    auto stored = meeting::grounding::load_grounding_contract(db(), "meeting_notes", sid);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->version, 3u);
    // The drift text is kept with the new version as the reason for it.
    EXPECT_EQ(stored->revised_reason, "the call turned to hiring");
    EXPECT_EQ(stored->intent, "Notes a latecomer can act on");
}

// ---- applying replies ------------------------------------------------------------------------

// A prep and a stored target; a first tick has made two key points, a decision and an action
// item assigned to a new person, and opened the topic "Budget". Rows 11 and 12 then came in.
struct TickScenario : DoubleTickTest {
    // The id of the topic the first tick opened, read from the database. Notes made by the second
    // tick are compared against it.
    std::string budget_topic;

    void SetUp() override {
        DoubleTickTest::SetUp();
        // Without this check a failed base setup would go on to use a server that may not exist.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(db::create_meeting_prep(db(), "prep-1", "Acme renewal", "Dana, Lee", std::nullopt, "Close"));
        // Ties the prep to this session, which is how its title, goal and participants reach the
        // tick's request.
        ASSERT_TRUE(db::update_meeting_prep_field(db(), "prep-1", "session_id", sid));
        // With a target in place neither tick has to author one first, so one pushed reply serves
        // one tick.
        meeting::grounding::save_grounding_contract(db(), "meeting_notes", sid,
                                                    {.intent = "Notes of the renewal", .version = 2});
        srv->push(reply_of(first_reply()));
        first_answer = tick(0);
        auto topic = db::get_current_topic(db(), sid);
        // The outer optional tells whether the query worked, the inner one whether a topic is
        // open. Both must hold before the id is read.
        ASSERT_TRUE(topic && *topic);
        budget_topic = (*topic)->id;
        // Added after the first tick, which ended at row 10. A second tick from row 10 therefore
        // has exactly rows 11 and 12 as new, and row 12 gives the times and row numbers the cases
        // check.
        add_rows(11, 12);
    }

    // Four operations make four notes, but just the action item makes a commitment as well. Its
    // confidence of 0.8 is high enough to link the named assignee.
    static json first_reply() {
        return {{"topic_status", "new"},
                {"topic", "Budget"},
                {"sealed_topic_summary", nullptr},
                {"operations",
                 {op_upsert("key-point", "Budget is 40k"), op_upsert("key-point", "Vendor list is short"),
                  op_upsert("decision", "Ship on Friday"),
                  {{"op", "upsert"}, {"kind", "action-item"}, {"task", "Send the deck"}, {"assignee_name", "Morgan"},
                   {"confidence", 0.8}}}},
                {"speaker_corrections", json::array()},
                {"coaching", nullptr}};
    }
    // Has to be called before the second tick, while the note still has this text. It uses EXPECT
    // because ASSERT cannot be used in a function that returns a value; a missing note gives an
    // empty handle and a recorded failure.
    std::string handle(std::string_view text) {
        auto n = note_with_text(text);
        EXPECT_TRUE(n) << text;
        return n ? handle_of(*n) : std::string();
    }
    json second_tick(const FakeReply& reply) {
        srv->push(reply);
        return tick(10);
    }
    json second_tick(const json& reply) { return second_tick(reply_of(reply)); }
    // The topic fields repeat the open topic's own name, so a reply built here neither renames nor
    // closes it, and what a case sees comes from the operations or from what it adds.
    json with_ops(json ops) const {
        json r = {{"topic_status", "continue"}, {"topic", "Budget"}};
        r["operations"] = std::move(ops);
        return r;
    }

    // The first tick's answer, kept so that the tests can check it themselves instead of SetUp.
    json first_answer;
};

TEST_F(TickScenario, TheFirstTickStoresNotesOpensATopicAndLinksTheActionItem) {
    // Compares the whole object, so a field added to or dropped from the answer fails here too.
    EXPECT_EQ(first_answer, (json{{"processed", true},
                                  {"document", ""},
                                  {"last_seq", 10},
                                  {"corrections", 0},
                                  {"actions_stored", 1},
                                  {"has_coaching", false},
                                  {"topic", "Budget"},
                                  {"current_topic", "Budget"},
                                  {"active_note_count", 4}}));
    auto all = notes();
    ASSERT_EQ(all.size(), 4u);
    std::vector<std::string> tags;
    for (const auto& n : all) {
        EXPECT_EQ(n.timestamp_seconds, row_start(10)) << "the newest tail row's start";
        EXPECT_EQ(n.topic_id, std::nullopt) << "no topic was open when the tick began";
        tags.push_back(n.tags);
    }
    // The check is on which tags exist, not on the order the notes come back in, so both sides are
    // sorted.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string>{R"(["ai","action-item"])", R"(["ai","decision"])",
                                              R"(["ai","key-point"])", R"(["ai","key-point"])"}));
    EXPECT_TRUE(note_with_text("Morgan: Send the deck"));

    auto topics = *db::get_topics(db(), sid);
    ASSERT_EQ(topics.size(), 1u);
    EXPECT_EQ(topics[0].topic_name, "Budget");
    // A topic begins where the newest row ends, five seconds after that row starts, while the
    // notes above carry the row's start.
    EXPECT_EQ(topics[0].start_time, row_start(10) + 5.0);
    EXPECT_EQ(topics[0].start_segment_seq, 10);
    // The open topic is held both in the shared state and in the database, and the two must name
    // the same one.
    EXPECT_EQ(state->current_topic_id.get(), budget_topic);

    auto commitments = *db::get_session_commitments(db(), sid, std::nullopt);
    ASSERT_EQ(commitments.size(), 1u);
    auto morgan = db::find_person_id_by_name(db(), "Morgan");
    ASSERT_TRUE(morgan && *morgan);
    // Morgan was not in the prep, so the tick created this person before linking the commitment.
    EXPECT_EQ(commitments[0]["assignee_person_id"], **morgan);
    EXPECT_EQ(commitments[0]["owner"], "Morgan");

    // One event for the whole tick, not one for each of the four notes.
    EXPECT_EQ(page_events("notes-updated"), (std::vector<json>{json(sid)}));
    EXPECT_NE(user_text(chats().at(0)).find("=== Known People ===\nDana, Lee"), std::string::npos);
    EXPECT_NE(user_text(chats().at(0)).find("=== Meeting Context ===\nMeeting: Acme renewal\nGoal: Close\n"
                                            "Participants: Dana, Lee"),
              std::string::npos);
    EXPECT_TRUE(tick_chat_has_target(chats().at(0)));
}

struct ScenarioCase {
    // Used as the test's name, so it must be unique in the table and hold just letters, digits and
    // underscores.
    const char* name;
    std::function<json(TickScenario&)> run;   // the second tick; returns its answer
    std::function<void(TickScenario&, const json&)> check;
};
// Runs the complete TickScenario setup anew for each table entry, so no case sees what another one
// stored.
class SecondTick : public TickScenario, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P(SecondTick, AppliesTheReply) {
    // Stops here if the first tick failed; otherwise the second tick would be judged against notes
    // that were never made.
    ASSERT_EQ(first_answer["processed"], true);
    const json answer = GetParam().run(*this);
    GetParam().check(*this, answer);
}

// The run functions return a value and so use EXPECT, while the check functions return nothing and
// may use ASSERT. A failed ASSERT in a check leaves that lambda, which is the last thing the test
// does. None of the outer lambdas captures anything; the fixture comes in as t.
const ScenarioCase kSecondTicks[] = {
    {"refine_edits_in_place",
     [](TickScenario& t) {
         json op = op_upsert("key-point", "Budget is 45k after the discount");
         // The handle together with an unchanged kind makes this an edit of the existing note.
         op["id"] = t.handle("Budget is 40k");
         return t.second_tick(t.with_ops({op}));
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["active_note_count"], 4);
         EXPECT_FALSE(t.note_with_text("Budget is 40k"));
         auto n = t.note_with_text("Budget is 45k after the discount");
         ASSERT_TRUE(n);
         // A new note would have received the Budget topic, which was open when this tick began.
         // The empty topic id shows that the original note was kept.
         EXPECT_EQ(n->topic_id, std::nullopt) << "the same note, edited";
         EXPECT_EQ(t.page_events("notes-updated").size(), 2u);
     }},
    {"resolve_dismisses",
     [](TickScenario& t) {
         // One handle that exists and one that matches no note. The unknown one is counted as a
         // miss and does not stop the other: 4 notes minus 1 leaves 3.
         return t.second_tick(t.with_ops({{{"op", "resolve"}, {"id", t.handle("Vendor list is short")}},
                                          {{"op", "resolve"}, {"id", "k_00000000"}}}));
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["active_note_count"], 3);
         EXPECT_FALSE(t.note_with_text("Vendor list is short"));
         EXPECT_TRUE(t.logs.contains("[meeting-tick] RECONCILE refine_miss=0 resolve_reachable=1 resolve_miss=1"));
     }},
    {"kind_change_dismisses_and_creates",
     [](TickScenario& t) {
         json op = op_upsert("decision", "Vendor list frozen at three");
         // The handle belongs to a key point but the operation says decision. The tick does not
         // edit across kinds: it dismisses the old note and creates a new one, which takes its
         // topic and time from this tick.
         op["id"] = t.handle("Vendor list is short");
         return t.second_tick(t.with_ops({op}));
     },
     [](TickScenario& t, const json&) {
         EXPECT_FALSE(t.note_with_text("Vendor list is short"));
         auto n = t.note_with_text("Vendor list frozen at three");
         ASSERT_TRUE(n);
         EXPECT_EQ(n->tags, R"(["ai","decision"])");
         EXPECT_EQ(n->topic_id, t.budget_topic) << "the topic open when the tick began";
         EXPECT_EQ(n->timestamp_seconds, t.row_start(12));
     }},
    {"kind_change_that_gives_nothing_keeps_the_note",
     [](TickScenario& t) {
         // An action item is built from its task, and a plain text does not stand in for one, so
         // this operation yields no note. The old note must then stay, or its content would be
         // lost with nothing in its place.
         json op = {{"op", "upsert"}, {"kind", "action-item"}, {"text", "no task here"}};
         op["id"] = t.handle("Vendor list is short");
         return t.second_tick(t.with_ops({op}));
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["active_note_count"], 4);
         EXPECT_TRUE(t.note_with_text("Vendor list is short"));
         EXPECT_EQ(t.page_events("notes-updated").size(), 1u) << "only the first tick's";
     }},
    {"unsure_assignee_stays_unassigned",
     [](TickScenario& t) {
         // Lee is a participant named in the prep, yet 0.69 is too low to link anyone, where 0.8
         // was enough in the first tick.
         return t.second_tick(t.with_ops({{{"op", "upsert"},
                                           {"kind", "action-item"},
                                           {"task", "Book the room"},
                                           {"assignee_name", "Lee"},
                                           {"confidence", 0.69}}}));
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["actions_stored"], 1);
         // The name still shows in the note's text; it is the commitment that stays without an
         // owner.
         EXPECT_TRUE(t.note_with_text("Lee: Book the room"));
         // The list also holds the first tick's commitment, so the loop skips to the right one,
         // and the flag catches the case where it is not there at all.
         bool found = false;
         const auto commitments = *db::get_session_commitments(t.db(), t.sid, std::nullopt);
         for (const auto& c : commitments) {
             if (c["description"] != "Book the room") continue;
             found = true;
             EXPECT_EQ(c["owner"], "Unassigned");
             EXPECT_EQ(c["assignee_person_id"], nullptr);
         }
         EXPECT_TRUE(found);
     }},
    {"same_task_again_stores_no_commitment",
     [](TickScenario& t) {
         return t.second_tick(t.with_ops(
             {{{"op", "upsert"}, {"kind", "action-item"}, {"task", "  SEND the Deck "}, {"confidence", 0.2}}}));
     },
     [](TickScenario& t, const json& answer) {
         // With the outer spaces and the capitals ignored, this is "send the deck", which the
         // first tick already stored, so the count stays at one commitment.
         EXPECT_EQ(answer["actions_stored"], 0);
         EXPECT_EQ(db::get_session_commitments(t.db(), t.sid, std::nullopt)->size(), 1u);
     }},
    {"new_topic_closes_seals_and_opens_at_the_newest_row",
     [](TickScenario& t) {
         // The status is written in capitals and the summary is wrapped in backticks. Both are
         // accepted: the status works like "new", and the backticks are gone from the stored
         // summary.
         return t.second_tick(json{{"topic_status", "NEW"},
                                   {"topic", "Timeline"},
                                   {"sealed_topic_summary", "```Budget settled at 40k```"},
                                   {"operations", {op_upsert("key-point", "Budget needs CFO sign-off")}}});
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["topic"], "Timeline");
         EXPECT_EQ(answer["current_topic"], "Timeline");
         auto topics = *db::get_topics(t.db(), t.sid);
         ASSERT_EQ(topics.size(), 2u);
         // The old topic ends and the new one starts at the same moment, the end of row 12, so the
         // two leave no gap and do not overlap.
         const double boundary = t.row_start(12) + 5.0;
         EXPECT_EQ(topics[0].end_time, boundary);
         EXPECT_EQ(topics[0].end_segment_seq, 12);
         EXPECT_EQ(topics[0].summary, "Budget settled at 40k");
         EXPECT_EQ(topics[1].topic_name, "Timeline");
         EXPECT_EQ(topics[1].start_time, boundary);
         EXPECT_EQ(topics[1].start_segment_seq, 12);
         EXPECT_EQ(t.state->current_topic_id.get(), topics[1].id);
         auto fresh = t.note_with_text("Budget needs CFO sign-off");
         ASSERT_TRUE(fresh);
         // Notes are filed under the topic that was open when the tick began, and sealing comes
         // after that. This key point therefore belongs to Budget and is sealed along with it.
         EXPECT_EQ(fresh->topic_id, t.budget_topic);
         EXPECT_EQ(fresh->status, "sealed") << "this tick's key point is sealed with its topic";
         // The count is 1 and not 3: the first tick's two key points were stored before any topic
         // was open, so they belong to none and are not sealed.
         EXPECT_TRUE(t.logs.contains("[meeting-tick] Sealed 1 key-point(s) on topic close"));
         EXPECT_EQ(t.note_with_text("Ship on Friday")->status, "active");
     }},
    {"continue_with_another_name_renames",
     [](TickScenario& t) {
         return t.second_tick(json{{"topic_status", "continue"}, {"topic", "Budget review"}, {"operations", json::array()}});
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["current_topic"], "Budget review");
         // Still one topic: the open one was given the new name, and no second one was started.
         EXPECT_EQ(db::get_topics(t.db(), t.sid)->size(), 1u);
         EXPECT_TRUE(t.logs.contains("[meeting-tick] Topic RE-LABELED (continue): \"Budget\" -> \"Budget review\""));
     }},
    {"speaker_correction_goes_through_the_arbiter",
     [](TickScenario& t) {
         std::vector<diar::WriteReport> reports;
         // The lambda refers to the local vector, so it has to be removed again before this
         // function returns.
         diar::set_write_reporter([&reports](const diar::WriteReport& r) { reports.push_back(r); });
         // The counter runs on across the whole process, so the check is on its growth and not on
         // its value.
         const auto before = page_events::EMIT_TRANSCRIPT_CORRECTED.load();
         json r = t.with_ops(json::array());
         // The first entry alone is usable. The others have a row number that is zero, negative or
         // not written as a whole number, or an empty name. 4294967297 is 2^32 + 1: cut to 32 bits
         // it would become 1 and rename row 1 to Lee.
         r["speaker_corrections"] = json::parse(R"([{"seq": 7, "speaker": "Dana", "evidence": "named"},
            {"seq": 0, "speaker": "Lee"}, {"seq": -3, "speaker": "Lee"}, {"seq": 4.5, "speaker": "Lee"},
            {"seq": 7.0, "speaker": "Lee"}, {"seq": 4294967297, "speaker": "Lee"}, {"seq": 9, "speaker": ""}])");
         json answer = t.second_tick(r);
         diar::set_write_reporter(nullptr);
         EXPECT_EQ(page_events::EMIT_TRANSCRIPT_CORRECTED.load(), before + 1);
         // Naming one row can rename others of the same speaker, so row 7 is searched for among
         // the reports and not expected to come first.
         const auto first = std::find_if(reports.begin(), reports.end(), [](const auto& w) {
             return w.sequence_number == 7;
         });
         EXPECT_NE(first, reports.end());
         for (const auto& w : reports) EXPECT_EQ(w.source, diar::WriteSource::llm_correction);
         return answer;
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["corrections"], 1);
         auto rows = *db::get_segments_since(t.db(), t.sid, 0);
         // The list starts at row 1, so index 6 is row 7. Odd rows belong to Speaker 1, which is
         // why row 1 changes too and row 2 does not.
         EXPECT_EQ(rows[6].speaker, "Dana");
         EXPECT_EQ(rows[0].speaker, "Dana") << "the rest of that speaker's rows follow the name";
         EXPECT_EQ(rows[1].speaker, "Speaker 2");
         EXPECT_EQ(t.state->speaker_registry.get(1), "Dana");
         // The event carries 1 although more than one row changed its name.
         EXPECT_EQ(t.page_events("transcript:corrected"), (std::vector<json>{json(1)}));
     }},
    {"a_refused_correction_still_counts",
     [](TickScenario& t) {
         // The oracle needs an open session for the user's rename below to be on record when the
         // model's correction arrives.
         diar::oracle::begin_session(t.sid);
         EXPECT_TRUE(diar::oracle::route_update_segment_speaker(t.db(), t.sid, 8, "Lee", 2,
                                                                 diar::WriteSource::user_rename));
         json r = t.with_ops(json::array());
         // The model wants to rename the row the user has just named. The user's choice wins, so
         // the row stays Lee.
         r["speaker_corrections"] = {{{"seq", 8}, {"speaker", "Dana"}}};
         return t.second_tick(r);
     },
     [](TickScenario& t, const json& answer) {
         // The answer counts the correction that was put forward, not whether it changed a row.
         EXPECT_EQ(answer["corrections"], 1);
         // Asking for rows after 7 makes row 8 the first in the list.
         EXPECT_EQ((*db::get_segments_since(t.db(), t.sid, 7))[0].speaker, "Lee");
     }},
    {"coaching_with_a_trigger_adds_a_card",
     [](TickScenario& t) {
         json r = t.with_ops(json::array());
         r["coaching"] = {{"trigger", "We can't go above 40k"},
                          {"context", "Budget"},
                          {"connection", "The prep says the ceiling is 45k"},
                          {"coaching", "Mention the 45k ceiling\r\n\n  Ask for a phased plan  "}};
         return t.second_tick(r);
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["has_coaching"], true);
         auto cards = *db::get_active_cards(t.db(), t.sid);
         ASSERT_EQ(cards.size(), 1u);
         EXPECT_EQ(cards[0]["type"], "suggest");
         EXPECT_EQ(cards[0]["triggered_by"], "We can't go above 40k");
         EXPECT_EQ(cards[0]["depth"], "0");
         EXPECT_EQ(cards[0]["segment_seq"], 12);
         // The card is placed at the end of row 12, the newest row, where the notes use that row's
         // start.
         EXPECT_EQ(cards[0]["timestamp_seconds"], t.row_start(12) + 5.0);
         EXPECT_FALSE(cards[0]["headline"].get<std::string>().empty());
     }},
    {"coaching_without_a_trigger_adds_none",
     [](TickScenario& t) {
         json r = t.with_ops(json::array());
         r["coaching"] = {{"trigger", ""}, {"coaching", "Mention the ceiling"}};
         return t.second_tick(r);
     },
     [](TickScenario& t, const json& answer) {
         // The flag says that the reply held coaching, not that a card was made. Without a trigger
         // there is nothing to tie a card to, so none is stored.
         EXPECT_EQ(answer["has_coaching"], true);
         EXPECT_TRUE(db::get_active_cards(t.db(), t.sid)->empty());
     }},
    {"a_fenced_reply_reads",
     [](TickScenario& t) {
         return t.second_tick(reply_text("```json\n" + t.with_ops({op_upsert("key-point", "Fenced point")}).dump() +
                                         "\n```"));
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["processed"], true);
         EXPECT_TRUE(t.note_with_text("Fenced point"));
     }},
    {"a_cut_reply_applies_its_complete_operations",
     [](TickScenario& t) {
         // The text breaks off inside the third operation's string, as a reply does when it runs
         // out of tokens. The two operations before it are complete and are applied.
         return t.second_tick(reply_text(R"({"operations": [{"op":"upsert","kind":"key-point","text":"First cut"},)"
                                         R"( {"op":"upsert","kind":"decision","text":"Second cut"},)"
                                         R"( {"op":"upsert","kind":"key-point","text":"Thi)"));
     },
     [](TickScenario& t, const json& answer) {
         EXPECT_EQ(answer["processed"], true);
         // The cut reply never reached its topic fields, so it reports no topic, and the open one
         // stays as it was.
         EXPECT_EQ(answer["topic"], nullptr);
         EXPECT_EQ(answer["current_topic"], "Budget");
         EXPECT_TRUE(t.note_with_text("First cut"));
         EXPECT_TRUE(t.note_with_text("Second cut"));
         // Four notes from the first tick and two from the complete operations; the broken third
         // adds none.
         EXPECT_EQ(t.notes().size(), 6u);
         EXPECT_EQ(t.logs.lines_starting("[meeting-tick] JSON truncated (").size(), 1u);
     }},
    {"prose_is_a_parse_error_and_stores_nothing",
     [](TickScenario& t) { return t.second_tick(reply_text("Here are the notes: Budget is 40k.")); },
     [](TickScenario& t, const json& answer) {
         // Unlike the gates' answers, this one also gives the last row, so the caller can see
         // which rows the failed tick covered.
         EXPECT_EQ(answer, (json{{"processed", false}, {"reason", "parse_error"}, {"last_seq", 12}}));
         EXPECT_EQ(t.notes().size(), 4u);
         EXPECT_EQ(t.page_events("notes-updated").size(), 1u);
         auto failed = t.logs.lines_starting("[meeting-tick] JSON parse failed: ");
         ASSERT_EQ(failed.size(), 1u);
         // The raw reply ends the log line, which lets someone reading the log see what the model
         // really said.
         EXPECT_TRUE(failed[0].ends_with(". Raw: Here are the notes: Budget is 40k.")) << failed[0];
     }},
};

// The table's entries are copied by ValuesIn, and the lambda turns each entry's name into the
// test's name.
INSTANTIATE_TEST_SUITE_P(Meeting, SecondTick, ::testing::ValuesIn(kSecondTicks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::commands

// The background correction through the real bridge, on a real listener.db, with the scripted
// model-server double: what is sent, how the reply lands on the rows, and how far the cursor
// moves.
#include <fmt/format.h>

#include "commands/correction_commands.h"
#include "db/speakers.h"
#include "db/state.h"
#include "diarization/oracle.h"
#include "llm/server_process.h"
#include "recording_fixture.h"
#include "support/fake_llm_server.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace oracle = diarization::oracle;

// Shared by the fixture and the tests in this file, so that rows, cursors, speakers and events are
// looked up under one session.
const std::string kSid = "0b6f8a52-6f1e-4d0c-9d4e-6a8f3c2b1a00";

// Each test starts with a ready engine attached to the double and a session of five rows spoken by
// Ann. A test queues the model's reply with reply_with before it calls correct, then reads the
// effect back from the database, the in-memory cursor and the emitted events.
struct CorrectionTest : test::RecordingCommandTest {
    test::FakeLlmServer model;

    void SetUp() override {
        RecordingCommandTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the lines below would run on a half-built fixture.
        if (HasFatalFailure()) return;
        model.answer_probes();
        host().start_options.port = static_cast<std::uint16_t>(model.port());
        host().engine.install(llm::LlmEngineInner::attach(model_port()));
        ASSERT_TRUE(host().engine.is_ready());
        session(kSid);
        ASSERT_TRUE(db::upsert_speaker(state->db, kSid, 1, "Ann"));
        for (int seq = 1; seq <= 5; ++seq) row(kSid, seq, "Speaker 1", 1, fmt::format("line {}", seq));
    }
    void TearDown() override {
        // One test opens an oracle session, which is not held in the fixture. Ending it here keeps
        // a user's rename from reaching the next test.
        oracle::end_session();
        RecordingCommandTest::TearDown();
    }

    test::HttpReply correct() { return call("run_background_correction", json{{"sessionId", kSid}}.dump()); }
    void reply_with(const std::string& content) { model.push({.body = test::chat_reply(content)}); }
    // The transcript part of the last request's user prompt.
    std::string sent_window() {
        auto requests = model.requests();
        if (requests.empty()) return "";
        std::string user = requests.back().json()["messages"].back()["content"];
        auto from = user.find("=== Transcript ===\n");
        auto to = user.find("\n\n=== Known People ===");
        // 19 is the length of the "=== Transcript ===" heading with its newline. The window ends
        // before the blank line that opens the known people, or runs to the end of the prompt when
        // that section is absent.
        return user.substr(from + 19, to == std::string::npos ? std::string::npos : to - from - 19);
    }
    std::optional<std::int32_t> stored_cursor() {
        // A failed read and a cursor that was never stored both come back as nullopt.
        return db::get_live_cursor(state->db, kSid, db::kLiveCorrectionCursor).value_or(std::nullopt);
    }
    // Chat requests only: the engine also reads the server's properties once.
    std::size_t chats() {
        auto requests = model.requests();
        return std::count_if(requests.begin(), requests.end(),
                             [](const auto& r) { return r.path == "/v1/chat/completions"; });
    }
    std::vector<db::TranscriptSegment> rows() { return db::get_segments_since(state->db, kSid, 0).value(); }
};

TEST_F(CorrectionTest, SendsTheNewRowsWithThreeOfContextAndMovesTheCursorAfterAnyApplicableReply) {
    // The cursor follows whether the reply could be applied, not whether it changed a row: here
    // the count is 0 and the cursor still moves from nothing to 5.
    reply_with("[3] TEXT: line 3");   // applies and changes nothing
    auto first = correct();
    EXPECT_EQ(first.body, "0");
    EXPECT_EQ(sent_window(), "[1] Ann: line 1\n[2] Ann: line 2\n[3] Ann: line 3\n[4] Ann: line 4\n[5] Ann: line 5\n");
    EXPECT_EQ(stored_cursor(), 5);
    EXPECT_EQ(state->correction_cursors.get().at(kSid), 5);

    // Nothing after 5: no request at all.
    EXPECT_EQ(correct().body, "0");
    EXPECT_EQ(chats(), 1u);

    // With the cursor at 5, row 6 is the one new row, and rows 3, 4 and 5 go along as context. The
    // window is therefore four lines long.
    row(kSid, 6, "Speaker 1", 1, "line 6");
    reply_with("none");
    EXPECT_EQ(correct().body, "0");
    EXPECT_EQ(sent_window(), "[3] Ann: line 3\n[4] Ann: line 4\n[5] Ann: line 5\n[6] Ann: line 6\n");
    EXPECT_EQ(stored_cursor(), 5) << "a reply of none leaves the cursor";
}

TEST_F(CorrectionTest, AStoredCursorSurvivesARestartAndNoneInAnyCaseKeepsIt) {
    // Only the database gets the cursor, as it would be after a restart, so the run has to read it
    // from there. At 4, row 5 is new and rows 2 to 4 are context; since each reply leaves the
    // cursor at 4, the three passes send the same window.
    ASSERT_TRUE(db::set_live_cursor(state->db, kSid, db::kLiveCorrectionCursor, 4));
    for (const char* none : {" NONE \n", "None", "none"}) {
        SCOPED_TRACE(none);
        reply_with(none);
        EXPECT_EQ(correct().body, "0");
        EXPECT_EQ(sent_window(), "[2] Ann: line 2\n[3] Ann: line 3\n[4] Ann: line 4\n[5] Ann: line 5\n");
        EXPECT_EQ(stored_cursor(), 4);
    }
}

TEST_F(CorrectionTest, TextLinesRewriteOneRowAndOnlyRealChangesCount) {
    const auto mic_id = row(kSid, 4, "", 0, "mic words");   // the other lane under the same number
    // Three lines count as changes: 4, 2 and the last one for 1. The endings mix CRLF and LF, the
    // prose line is passed over, the doubled TEXT: tag on row 2 is dropped, and the text for row 1
    // is trimmed to "padded". The lines refused for row 1 do not stop its later, valid one.
    reply_with("Here are the fixes:\r\n"
               "[4] TEXT: Line four, fixed\r\n"
               "[2] TEXT:TEXT: line two\n"
               "[3] TEXT: line 3\n"          // the same text
               "[[5]] TEXT: swallowed\n"     // read as 5, but its rest starts with "]"
               "[9] TEXT: no such row\n"
               "[1] TEXT:\n"                 // would erase the words
               "[1] NOTE: something else\n"
               "[x] TEXT: not a number\n"
               "  [1]  TEXT:   padded   \n");
    EXPECT_EQ(correct().body, "3");
    auto r = rows();
    std::map<std::int64_t, std::string> texts;
    for (const auto& s : r) texts[s.id] = s.text;
    auto text_of = [&](std::int32_t seq, const char* lane) {
        // The lane is compared too, because two rows now have sequence number 4. A row that is
        // missing gives "?", which matches no expected text.
        for (const auto& s : r)
            if (s.sequence_number == seq && s.audio_source == lane) return s.text;
        return std::string("?");
    };
    EXPECT_EQ(text_of(1, "system"), "padded");
    EXPECT_EQ(text_of(2, "system"), "line two");
    EXPECT_EQ(text_of(3, "system"), "line 3");
    EXPECT_EQ(text_of(4, "system"), "Line four, fixed");
    EXPECT_EQ(text_of(5, "system"), "line 5");
    EXPECT_EQ(texts.at(mic_id), "mic words") << "only the row the model was shown";
    // The run sends one event, whose payload is the number of changed rows, the same 3 the command
    // returns.
    EXPECT_EQ(events_named("transcript:corrected", 1), std::vector<json>{json(3)});
}

TEST_F(CorrectionTest, UnknownNamesBecomeNewSpeakersAndAUsersLabelOutranksTheModel) {
    // The rename is made within an open oracle session and marked as the user's, which is what
    // lets it win over the model's line for row 5.
    oracle::begin_session(kSid);
    ASSERT_TRUE(oracle::route_update_segment_speaker(state->db, kSid, 5, "Zoe", 4,
                                                     diarization::WriteSource::user_rename));
    // Ann holds index 1, so Dana becomes 2 and Eli 3. "DANA" matches Dana without regard to case
    // and adds no speaker. Rows 1, 2 and 3 change, row 4 already has its speaker and row 5 is the
    // user's, so the count is 3. Zoe's index 4 sits on the row alone and is not in the speakers
    // table.
    reply_with("[1] SPEAKER: Dana\n"
               "[2] SPEAKER: Eli\n"
               "[3] SPEAKER: DANA\n"
               "[4] SPEAKER: Ann\n"        // already the row's speaker
               "[5] SPEAKER: Dana\n");     // the user named this row
    EXPECT_EQ(correct().body, "3");
    auto speakers = db::get_session_speakers(state->db, kSid).value();
    std::sort(speakers.begin(), speakers.end());
    EXPECT_EQ(speakers, (std::vector<db::SpeakerName>{{1, "Ann"}, {2, "Dana"}, {3, "Eli"}}));
    std::vector<std::pair<std::int32_t, std::string>> labels;
    for (const auto& r : rows()) labels.emplace_back(r.speaker_index, r.speaker);
    EXPECT_EQ(labels, (std::vector<std::pair<std::int32_t, std::string>>{
                          {2, "Dana"}, {3, "Eli"}, {2, "Dana"}, {1, "Ann"}, {4, "Zoe"}}));
}

TEST_F(CorrectionTest, AFailedLineKeepsTheLinesBeforeItAndTheCursor) {
    // The trigger is made after SetUp has stored Ann, so it hits the first new name, Dana on the
    // second line. The first line is already written by then and is not rolled back; the third is
    // not reached.
    ASSERT_TRUE(state->db.execute(
        "CREATE TRIGGER refuse_speakers BEFORE INSERT ON speakers BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    reply_with("[1] TEXT: first fix\n[2] SPEAKER: Dana\n[3] TEXT: never reached\n");
    auto r = correct();
    EXPECT_EQ(r.body, "Failed to add speaker: disk is full");
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(rows()[0].text, "first fix");
    EXPECT_EQ(rows()[2].text, "line 3");
    EXPECT_EQ(stored_cursor(), std::nullopt);
    // The run leaves an in-memory entry of 0, the starting point when nothing is stored, so the
    // next run would send the same rows again. No event goes out, although row 1 did change.
    EXPECT_TRUE(state->correction_cursors.get().at(kSid) == 0);
    EXPECT_TRUE(events_named("transcript:corrected").empty());
}

TEST_F(CorrectionTest, ModelTroubleIsTheCommandsErrorAndNoModelMeansNoWork) {
    // Live work holds background requests back: refused before anything is sent.
    {
        // The returned hold keeps the live lane taken until the end of this block, so the
        // correction is refused while it lives.
        auto live = llm::llm_priority::enter_live_lane("test");
        ASSERT_TRUE(live);
        auto r = correct();
        EXPECT_TRUE(r.body.starts_with("LLM call failed: LLM request preempted by higher-priority work (")) << r.body;
        EXPECT_EQ(chats(), 0u);
    }
    test::reset_lanes();   // the live hold would refuse the next request too
    model.push({.status = 500, .body = R"({"error":{"message":"boom"}})"});
    auto failed = correct();
    EXPECT_TRUE(failed.body.starts_with("LLM call failed: ")) << failed.body;
    EXPECT_EQ(stored_cursor(), std::nullopt);

    // An unloaded engine is not an error for this command: it answers 0 without a request, unlike
    // the refused and failed calls above.
    host().engine.unload();
    const auto before = chats();
    EXPECT_EQ(correct().body, "0");
    EXPECT_EQ(chats(), before);
}

TEST_F(CorrectionTest, KnownPeopleAreTheUserThenTheSessionsSpeakers) {
    ASSERT_TRUE(db::set_user_profile(state->db, "name", "Mo"));
    // This speaker has the same name as the user, so the list must name Mo once, in the user's
    // place at the front, followed by the other speakers.
    ASSERT_TRUE(db::upsert_speaker(state->db, kSid, 2, "Mo"));
    ASSERT_TRUE(db::upsert_speaker(state->db, kSid, 3, "Eli"));
    reply_with("none");
    ASSERT_EQ(correct().body, "0");
    std::string user = model.requests().back().json()["messages"].back()["content"];
    EXPECT_TRUE(user.ends_with("\n\n=== Known People ===\nMo, Ann, Eli")) << user;
}

}  // namespace
}  // namespace qv::commands

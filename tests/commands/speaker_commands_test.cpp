// The speaker-naming commands through the real bridge on a real listener.db, with the
// model-server double answering the name requests on /completion.
#include <fmt/format.h>

#include "command_fixture.h"
#include "commands/speaker_commands.h"
#include "core/uuid.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db/speakers.h"
#include "support/fake_llm_server.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// Checks how names reach transcript rows, the people table, the live registry and the set of
// pinned rows, whether a user gives them or the model does. Each test fills one stored session
// through add_row and compares all rows as short \"name:index\" texts. Whether that session is
// also the current one in the shared state decides if the live names may change. Tests that ask
// for names must call serve_model first, which puts a scripted server behind the engine.
struct SpeakerCommandsTest : test::CommandTest {
    std::string sid = new_uuid_v4();
    // Empty until serve_model runs. It is a member so that the server outlives the helper and
    // still answers when the command calls it.
    std::unique_ptr<test::FakeLlmServer> model;

    void SetUp() override {
        CommandTest::SetUp();
        ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
    }
    // The index decides the lane: 0 makes a microphone row of \"You\", and any other value, -1
    // included, makes a system row. Times follow from the sequence number, so rows never overlap.
    void add_row(std::int32_t seq, std::int32_t index, std::string text = "row") {
        ASSERT_TRUE(db::insert_segment(state->db, {.session_id = sid, .sequence_number = seq,
                                                   .speaker = index == 0 ? "You" : "Speaker", .speaker_index = index,
                                                   .text = std::move(text), .start_time = 1.0 * seq,
                                                   .end_time = 1.0 * seq + 0.5,
                                                   .audio_source = index == 0 ? "microphone" : "system"}));
    }
    // Reads the rows of all sessions, which works because a test here writes rows for one session
    // only. A failed read gives a text that matches no expected row.
    std::vector<std::string> speakers() {
        auto rows = state->db.query("SELECT speaker || ':' || speaker_index FROM segments ORDER BY sequence_number", {},
                                    [](const db::Statement& row) { return row.text(0); });
        return rows ? *rows : std::vector<std::string>{"read failed"};
    }
    std::string person_id(std::string_view name) {
        auto id = state->db.query_one("SELECT id FROM people WHERE name = ?1", {name},
                                      [](const db::Statement& row) { return row.text(0); });
        // A failed query and an unknown name both give \"missing\", which cannot equal a real id
        // in a comparison.
        return id && *id ? **id : std::string("missing");
    }
    // Each entry is a session id with a sequence number, so the same number in two meetings is two
    // different pins.
    std::set<std::pair<std::string, std::int32_t>> pinned() { return state->pinned_segments.get(); }
    // A model that answers every name request with `answer`.
    void serve_model(const std::string& answer) {
        model = std::make_unique<test::FakeLlmServer>();
        model->answer_probes();
        // The fallback answers any request without a reply of its own, so the text comes back
        // however often a test asks.
        model->set_fallback({.body = json{{"content", answer}}.dump()});
        host().start_options.port = static_cast<std::uint16_t>(model->port());
        host().engine.install(llm::LlmEngineInner::attach(model_port()));
        ASSERT_TRUE(host().engine.is_ready());
    }
    // Counts only the requests that ask for text and not the probes. It reads the server, so
    // serve_model must have run before.
    std::size_t completions() const {
        std::size_t n = 0;
        // The comparison gives 0 or 1, which is added to the sum.
        for (const auto& r : model->requests()) n += r.path == "/completion";
        return n;
    }
    std::string args(const json& a) { return a.dump(); }
};

TEST_F(SpeakerCommandsTest, RenameNamesTheSpeakerItsRowsAndTheCurrentSpeaker) {
    add_row(1, 2);
    add_row(2, 3);
    // Makes this the meeting that records. Without it the rename would change the rows and leave
    // the live names alone.
    state->current_session_id.set(sid);
    state->speaker_identity.set_current_speaker({"Speaker 2", 2});
    EXPECT_EQ(call("rename_speaker", args({{"sessionId", sid}, {"speakerIndex", 2}, {"displayName", "Dana"}})).body, "null");
    EXPECT_EQ(state->speaker_identity.current_speaker().name, "Dana");
    EXPECT_EQ(state->speaker_registry.get(2), "Dana");
    // Only rows with index 2 are renamed, and the index itself stays.
    EXPECT_EQ(speakers(), (std::vector<std::string>{"Dana:2", "Speaker:3"}));
    EXPECT_TRUE(logs.contains("[speaker] Updated 1 existing segments with new name 'Dana'"));

    EXPECT_EQ(call("rename_speaker", args({{"sessionId", sid}, {"speakerIndex", 3}, {"displayName", "Eli"}})).body, "null");
    EXPECT_EQ(state->speaker_identity.current_speaker().name, "Dana")
        << "another index leaves the current speaker alone";
    auto names = db::get_session_speakers(state->db, sid);
    ASSERT_TRUE(names);
    // One name for index 2 and one for index 3: the second rename adds to the first and does not
    // replace it.
    EXPECT_EQ(names->size(), 2u);

    // A fresh id without a session row, so the rename fails on the session and not on the speaker.
    const std::string other = new_uuid_v4();
    auto r = call("rename_speaker", args({{"sessionId", other}, {"speakerIndex", 3}, {"displayName", "Eli"}}));
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body, "Failed to rename speaker: Session not found: " + other);
}

// The live registry and current speaker belong to the meeting that records: a stored meeting's
// speaker 2 is another voice, whether another meeting records or none does (the next start would
// begin with the name).
TEST_F(SpeakerCommandsTest, RenamingAStoredMeetingLeavesTheRecordingsNamesAlone) {
    add_row(1, 2);
    for (const std::optional<std::string>& recording : {std::optional<std::string>(new_uuid_v4()), std::optional<std::string>()}) {
        SCOPED_TRACE(recording ? "another meeting records" : "none records");
        state->current_session_id.set(recording);
        // Reset in each round, so a name that leaked in the first round cannot hide or cause a
        // failure in the second.
        state->speaker_registry.clear();
        state->speaker_registry.set(2, "Speaker 2");
        state->speaker_identity.set_current_speaker({"Speaker 2", 2});
        EXPECT_EQ(call("rename_speaker", args({{"sessionId", sid}, {"speakerIndex", 2}, {"displayName", "Dana"}})).body,
                  "null");
        EXPECT_EQ(speakers(), (std::vector<std::string>{"Dana:2"}));
        EXPECT_EQ(state->speaker_registry.get(2), "Speaker 2");
        EXPECT_EQ(state->speaker_identity.current_speaker().name, "Speaker 2");
    }
}

TEST_F(SpeakerCommandsTest, AssignPinsOnlyARowItChanged) {
    // Index -1 stands for a row with no speaker yet. The assignment must set both the name and the
    // index.
    add_row(1, -1);
    EXPECT_EQ(call("assign_segment_speaker",
                   args({{"sessionId", sid}, {"sequenceNumber", 1}, {"speaker", "Dana"}, {"speakerIndex", 2}}))
                  .body,
              "null");
    EXPECT_EQ(speakers(), std::vector<std::string>{"Dana:2"});
    EXPECT_EQ(pinned(), (std::set<std::pair<std::string, std::int32_t>>{{sid, 1}}));

    // No row 9, and no microphone row 1: nothing changes, nothing is pinned.
    for (auto [seq, index] : {std::pair{9, 2}, std::pair{1, 0}}) {
        auto r = call("assign_segment_speaker",
                      args({{"sessionId", sid}, {"sequenceNumber", seq}, {"speaker", "Eli"}, {"speakerIndex", index}}));
        EXPECT_NE(r.status, 200);
        EXPECT_EQ(r.body, fmt::format("No transcript row to assign: sequence {}, speaker index {}", seq, index));
    }
    EXPECT_EQ(speakers(), std::vector<std::string>{"Dana:2"});
    // Still the one pin from the first call: a refused assignment must not pin, or a row nobody
    // changed would be held fixed.
    EXPECT_EQ(pinned().size(), 1u);
}

TEST_F(SpeakerCommandsTest, BulkReassignMovesAndPinsButNeverTheMicrophone) {
    add_row(1, 2);
    add_row(2, 0);
    add_row(3, 2);
    // Moving rows away from the microphone lane and moving rows onto it are both turned down. The
    // answer is a count of 0 and not an error, so a caller has to look at the number.
    for (auto [from, to] : {std::pair{0, 2}, std::pair{2, 0}}) {
        EXPECT_EQ(call("reassign_speaker_bulk", args({{"sessionId", sid}, {"oldSpeakerIndex", from},
                                                      {"newSpeaker", "Eli"}, {"newSpeakerIndex", to}}))
                      .body,
                  "0");
    }
    EXPECT_EQ(speakers(), (std::vector<std::string>{"Speaker:2", "You:0", "Speaker:2"}));
    EXPECT_TRUE(pinned().empty());

    // The answer is the number of rows moved, here rows 1 and 3.
    EXPECT_EQ(call("reassign_speaker_bulk",
                   args({{"sessionId", sid}, {"oldSpeakerIndex", 2}, {"newSpeaker", "Eli"}, {"newSpeakerIndex", 4}}))
                  .body,
              "2");
    EXPECT_EQ(speakers(), (std::vector<std::string>{"Eli:4", "You:0", "Eli:4"}));
    // Only the moved rows are pinned. Row 2 lies between them and stays free.
    EXPECT_EQ(pinned(), (std::set<std::pair<std::string, std::int32_t>>{{sid, 1}, {sid, 3}}));
}

TEST_F(SpeakerCommandsTest, TheCurrentSpeakerIsNeverTheMicrophoneLane) {
    state->speaker_identity.set_current_speaker({"Dana", 2});
    auto r = call("set_current_speaker", args({{"name", "Me"}, {"speakerIndex", 0}}));
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body, "The microphone lane is reserved for your voice and cannot be used for system audio.");
    // The refusal comes before the change, so the speaker set earlier is still in place.
    EXPECT_EQ(state->speaker_identity.current_speaker().name, "Dana");

    EXPECT_EQ(call("set_current_speaker", args({{"name", "Eli"}, {"speakerIndex", 3}})).body, "null");
    EXPECT_EQ(state->speaker_identity.current_speaker().name, "Eli");
    EXPECT_EQ(state->speaker_identity.current_speaker().index, 3);
    EXPECT_TRUE(logs.contains("[speaker] Current speaker set to: Eli (index=3)"));
    EXPECT_TRUE(logs.contains("[wave11] user correction observed but no active wave11 session — skipped"));
}

TEST_F(SpeakerCommandsTest, ResolveAsksAboutTheTwelveNewestRowsAndReportsNewNames) {
    // Odd rows get index 2 and even rows index 1, except row 14, which is the microphone's. That
    // leaves 14 system rows, and the twelve newest of them are rows 3 to 13 and 15.
    for (std::int32_t seq = 1; seq <= 15; ++seq) add_row(seq, seq == 14 ? 0 : 1 + seq % 2, fmt::format("line {}", seq));
    // The name comes in lower case on purpose: it must be stored and shown as \"Jane Doe\".
    serve_model("[idx=1] name=jane doe confidence=0.8 evidence=\"I'm Jane\"");
    const auto first = call("resolve_speaker_names", args({{"sessionId", sid}}));
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string jane = person_id("Jane Doe");
    // 0.8 cannot be held exactly in a 32-bit float, and written out as a double it shows as
    // 0.800000011920929. The raw text also fixes the order of the fields.
    EXPECT_EQ(first.body, R"({"resolved":[{"confidence":0.800000011920929,"is_new_linkage":true,"name":"Jane Doe",)"
                          R"("person_id":")" + jane + R"(","speaker_index":1}],"segments_considered":12,)"
                          R"("status":"resolved"})");
    const std::string prompt = model->requests().back().json()["prompt"];
    EXPECT_NE(prompt.find("  [idx=2] line 3\n  [idx=1] line 4\n"), std::string::npos) << "rows 3..15 but the microphone's";
    EXPECT_EQ(prompt.find("line 2\n"), std::string::npos);
    EXPECT_EQ(prompt.find("line 14"), std::string::npos);
    // Row 1 belongs to speaker 2, about whom the model said nothing, so it keeps its name.
    EXPECT_EQ(speakers().front(), "Speaker:2");
    EXPECT_EQ(speakers()[1], "Jane Doe:1") << "every row of the speaker, not only those asked about";

    // The same answer again: already linked, listed, nothing new.
    auto again = call_json("resolve_speaker_names", args({{"sessionId", sid}, {"minConfidence", nullptr}, {"maxSegments", 3}}));
    EXPECT_EQ(again["status"], "no_new_names");
    EXPECT_EQ(again["segments_considered"], 3);
    ASSERT_EQ(again["resolved"].size(), 1u);
    EXPECT_EQ(again["resolved"][0]["is_new_linkage"], false);
    // The same person as before: a name that is already known must not make a second entry in the
    // people table.
    EXPECT_EQ(again["resolved"][0]["person_id"], jane);

    // Above the answer's confidence: nothing listed.
    auto strict = call_json("resolve_speaker_names", args({{"sessionId", sid}, {"minConfidence", 0.9}}));
    EXPECT_EQ(strict, (json{{"resolved", json::array()}, {"segments_considered", 12}, {"status", "no_new_names"}}));
}

// Names found in a stored meeting name its rows alone, not the speakers of the meeting that records.
TEST_F(SpeakerCommandsTest, ResolvingAStoredMeetingLeavesTheRecordingsNamesAlone) {
    add_row(1, 1, "I'm Jane");
    // Another meeting is the one recording, so the registry entry set below belongs to that
    // meeting.
    state->current_session_id.set(new_uuid_v4());
    state->speaker_registry.set(1, "Speaker 1");
    serve_model("[idx=1] name=jane doe confidence=0.8 evidence=\"I'm Jane\"");
    const auto r = call_json("resolve_speaker_names", args({{"sessionId", sid}}));
    EXPECT_EQ(r["status"], "resolved") << r.dump();
    EXPECT_EQ(speakers(), std::vector<std::string>{"Jane Doe:1"});
    EXPECT_EQ(state->speaker_registry.get(1), "Speaker 1");
}

TEST_F(SpeakerCommandsTest, ResolveAnswersWithoutTheModelWhenThereIsNothingToAsk) {
    add_row(1, 0);
    // A usable name is ready, so an empty answer below can only mean that the model was not asked.
    serve_model("[idx=1] name=Jane confidence=0.9");
    const json empty = {{"resolved", json::array()}, {"segments_considered", 0}, {"status", "empty"}};
    EXPECT_EQ(call_json("resolve_speaker_names", args({{"sessionId", sid}})), empty) << "microphone rows only";
    add_row(2, 1);
    // There is now a system row to ask about, and the limit of 0 takes it away again.
    EXPECT_EQ(call_json("resolve_speaker_names", args({{"sessionId", sid}, {"maxSegments", 0}})), empty);
    EXPECT_EQ(completions(), 0u);
}

TEST_F(SpeakerCommandsTest, ResolveWithoutAModelOpensNothing) {
    add_row(1, 1);
    // Opening the people connection here would fail: not ready must answer before that.
    state->app_data_dir = dir / "no-such-folder";
    EXPECT_EQ(call_json("resolve_speaker_names", args({{"sessionId", sid}})),
              (json{{"resolved", json::array()}, {"segments_considered", 0}, {"status", "llm_not_ready"}}));
    // With a model ready, the same call gets as far as opening the database, and the missing
    // folder now shows as an error. This proves that the earlier answer came before that step.
    serve_model("");
    auto r = call("resolve_speaker_names", args({{"sessionId", sid}}));
    EXPECT_NE(r.status, 200);
    EXPECT_TRUE(r.body.starts_with("db open: ")) << r.body;
}

}  // namespace
}  // namespace qv::commands

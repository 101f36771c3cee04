// The meeting note and highlight commands through the real bridge on a real listener.db, with
// a stand-in for the realtime workspace client (the program has none that connects).
#include "recording_fixture.h"

namespace qv::commands {
namespace meeting_note_commands_test {

using nlohmann::json;

// Calls the note, highlight and connection status commands and compares their answers with what
// the tests put in or read straight from the database. SetUp creates two sessions, one for the
// active account and one under another account's scope, and the second serves to check that the
// commands neither show nor change its content. SQL goes around the commands where they refuse to
// create a state or do not report one. OfflineSync records the highlights it is offered and then
// fails, which shows that a highlight is kept even when the client cannot send it.
const std::string kSid = "2f9b1d4c-0a6e-4e8f-9c3b-7d5a1e2f3b40";
const std::string kTheirs = "8c7b6a59-4e3d-4c2b-a1f0-9e8d7c6b5a43";

// Answers as the workspace client does while no realtime connection is open.
class OfflineSync final : public session::WorkspaceSync {
public:
    // Owns copies of its text, since send_highlight gets views that may not outlive the call.
    struct Highlight {
        std::string type, text;
        std::optional<std::string> speaker;
        std::int64_t timestamp_ms;
    };
    std::vector<Highlight> offered;
    // Changes what is_connected answers and nothing else: the session and send methods fail even
    // when this is true.
    bool connected = false;
    Status start_session(std::optional<std::string>, std::optional<std::vector<std::string>>) override {
        return fail("Not connected");
    }
    Status end_session() override { return fail("Not connected"); }
    Status send_segment(const transcription::Segment&) override { return fail("Not connected"); }
    Status send_highlight(std::string_view type, std::string_view text, std::optional<std::string_view> speaker,
                          std::int64_t timestamp_ms) override {
        // Recorded before the failure is returned, so a test can see an offer that did not get
        // through. A missing speaker stays nullopt rather than becoming empty text.
        offered.push_back({std::string(type), std::string(text),
                           speaker ? std::optional<std::string>(*speaker) : std::nullopt, timestamp_ms});
        return fail("Not connected");
    }
    bool is_connected() const override { return connected; }
};

struct NoteTest : test::RecordingCommandTest {
    void SetUp() override {
        RecordingCommandTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the sessions would be created on a half-built fixture.
        if (HasFatalFailure()) return;
        session(kSid);
        session(kTheirs, test::kOtherAccountScope);
    }
    std::string add_note(const json& args) {
        auto r = call("add_meeting_note", args.dump());
        EXPECT_EQ(r.status, 200) << r.body;
        // Parsing without exceptions turns a plain error text into a discarded value, on which get
        // throws and ends the test. The status check above has recorded the body by then.
        return json::parse(r.body, nullptr, false).get<std::string>();
    }
    std::vector<std::string> texts(const char* command, const std::string& sid = kSid) {
        std::vector<std::string> out;
        for (const auto& n : call_json(command, json{{"sessionId", sid}}.dump())) out.push_back(n["text"]);
        return out;
    }
};

TEST_F(NoteTest, NotesKeepTheirOptionalPartsAndListUntimedFirst) {
    // The notes go in as late, early, untimed, so the expected list cannot come from insertion
    // order. Tags travel as JSON text inside a string, not as an array, and come back as that same
    // string.
    add_note({{"sessionId", kSid}, {"text", "late"}, {"timestampSeconds", 90.5}, {"tags", R"(["decision"])"}});
    add_note({{"sessionId", kSid}, {"text", "early"}, {"timestampSeconds", 12.0}, {"linkedSegmentSeq", 4}});
    const auto id = add_note({{"sessionId", kSid}, {"text", "untimed"}, {"timestampSeconds", nullptr}});
    EXPECT_EQ(texts("get_meeting_notes"), (std::vector<std::string>{"untimed", "early", "late"}));

    auto notes = call_json("get_meeting_notes", json{{"sessionId", kSid}}.dump());
    EXPECT_EQ(notes[0]["id"], id);
    EXPECT_EQ(notes[0]["tags"], "[]");
    EXPECT_EQ(notes[0]["timestamp_seconds"], nullptr);
    EXPECT_EQ(notes[0]["status"], "active");
    EXPECT_EQ(notes[1]["linked_segment_seq"], 4);
    EXPECT_EQ(notes[2]["tags"], R"(["decision"])");
    EXPECT_EQ(id.size(), 36u);
}

TEST_F(NoteTest, DismissedNotesAreHiddenYetStayEditable) {
    const auto id = add_note({{"sessionId", kSid}, {"text", "draft"}});
    const std::string note = json{{"noteId", id}}.dump();
    EXPECT_EQ(call("dismiss_meeting_note", note).body, "null");
    EXPECT_TRUE(texts("get_meeting_notes").empty());
    EXPECT_EQ(call("update_meeting_note", json{{"noteId", id}, {"text", "final"}}.dump()).body, "null");
    // The update answers null and the list hides the note, so neither shows whether the text
    // changed. Making the note active again through SQL brings it back into view.
    ASSERT_TRUE(state->db.execute("UPDATE meeting_notes SET status = 'active' WHERE id = ?1", {id}));
    EXPECT_EQ(texts("get_meeting_notes"), std::vector<std::string>{"final"});
    EXPECT_EQ(call("delete_meeting_note", note).body, "null");
    EXPECT_EQ(call("delete_meeting_note", note).body, "null") << "a missing note is no error";
    EXPECT_TRUE(texts("get_meeting_notes").empty());
}

TEST_F(NoteTest, AnotherAccountsSessionTakesNoNotesAndShowsNone) {
    auto r = call("add_meeting_note", json{{"sessionId", kTheirs}, {"text", "x"}}.dump());
    EXPECT_EQ(r.body, "Failed to add note: Session not found: " + kTheirs);
    // The command has just refused this session, so the row goes in through SQL; without it the
    // empty list below would say nothing about accounts.
    ASSERT_TRUE(state->db.execute("INSERT INTO meeting_notes (id, session_id, text) VALUES ('n1', ?1, 'theirs')",
                                  {kTheirs}));
    EXPECT_TRUE(texts("get_meeting_notes", kTheirs).empty());
    // Their note cannot be edited from here either.
    EXPECT_EQ(call("update_meeting_note", json{{"noteId", "n1"}, {"text", "mine"}}.dump()).body, "null");
    // The update gives the same null as an edit that took effect, so the stored text has to be
    // read directly.
    auto text = state->db.query_one("SELECT text FROM meeting_notes WHERE id = 'n1'", {},
                                    [](const db::Statement& row) { return row.get<std::string>(0); });
    // Two levels to check: text is the query's result and *text the optional row in it. Both must
    // hold before **text is read.
    ASSERT_TRUE(text && *text);
    EXPECT_EQ(**text, "theirs");
}

TEST_F(NoteTest, PriorNotesFollowTheChainNearestFirst) {
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000001", c = "cccccccc-0000-4000-8000-000000000003";
    session(a);
    session(c);
    // The chain runs from kSid to a and then to c. Notes are added from the far end first, which
    // shows that distance in the chain decides the order, and the note of kSid itself is left out.
    continues(kSid, a);
    continues(a, c);
    add_note({{"sessionId", c}, {"text", "from C"}});
    add_note({{"sessionId", a}, {"text", "from A"}});
    add_note({{"sessionId", kSid}, {"text", "from B"}});
    EXPECT_EQ(texts("get_prior_meeting_notes"), (std::vector<std::string>{"from A", "from C"}));
    EXPECT_TRUE(texts("get_prior_meeting_notes", c).empty());

    // A loop is walked 20 steps and stops: A and C alternate, ten times each.
    continues(c, a);
    // kSid is not on the loop, so odd steps reach A and even steps C, which puts C at step 20.
    // With one note per session the 20 steps give 20 texts, repeats included.
    auto looped = texts("get_prior_meeting_notes");
    EXPECT_EQ(looped.size(), 20u);
    EXPECT_EQ(looped.front(), "from A");
    EXPECT_EQ(looped.back(), "from C");
}

TEST_F(NoteTest, HighlightsAreKeptWithoutAConnectionAndOfferedToTheClient) {
    EXPECT_EQ(call("add_highlight", json{{"sessionId", kSid}, {"highlightType", "important"}, {"text", "ship"},
                                         {"segmentStart", 12}, {"segmentEnd", 14}}.dump()).status,
              200);
    EXPECT_TRUE(logs.contains("[highlight] no realtime workspace client in this build; highlights stay local"));

    auto client = std::make_shared<OfflineSync>();
    // From here on a highlight is also offered to the client, whose failure does not reach the
    // caller: the command still answers 200 with the new id.
    state->sync_client.set(client);
    auto r = call("add_highlight", json{{"sessionId", kSid}, {"highlightType", "question"}, {"text", "who owns it?"},
                                        {"segmentStart", 20}, {"segmentEnd", 21}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(client->offered.size(), 1u);
    EXPECT_EQ(client->offered[0].type, "question");
    EXPECT_EQ(client->offered[0].speaker, std::nullopt);
    // The segment start is taken as seconds and offered in milliseconds: 20 becomes 20000.
    EXPECT_EQ(client->offered[0].timestamp_ms, 20000);

    // Two highlights added in quick succession can share a creation time; a fixed one on the
    // second keeps them apart before the order of the list is checked.
    ASSERT_TRUE(state->db.execute("UPDATE highlights SET created_at = '2026-01-01 00:00:00' WHERE text = 'who owns it?'"));
    auto listed = call_json("get_session_highlights", json{{"sessionId", kSid}}.dump());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["highlight_type"], "question");
    EXPECT_EQ(listed[0]["id"], json::parse(r.body));
    EXPECT_EQ(listed[1]["segment_start"], 12);
    EXPECT_EQ(listed[1]["segment_end"], 14);
    // A json object is walked in key order, so the expected names are alphabetical. The whole list
    // is compared, so a field added to the answer must be added here too.
    std::vector<std::string> keys;
    for (const auto& [key, value] : listed[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "highlight_type", "id", "segment_end", "segment_start", "text"}));
}

TEST_F(NoteTest, HighlightsStayWithinTheActiveAccount) {
    auto r = call("add_highlight", json{{"sessionId", kTheirs}, {"highlightType", "important"}, {"text", "x"},
                                        {"segmentStart", 1}, {"segmentEnd", 2}}.dump());
    EXPECT_EQ(r.body, "Failed to add highlight: Session not found: " + kTheirs);
    // Gives the list a row to hide. The answer is then an empty array, not an error as for the
    // add.
    ASSERT_TRUE(state->db.execute("INSERT INTO highlights (id, session_id, type, text, segment_start, segment_end) "
                                  "VALUES ('h1', ?1, 'important', 'theirs', 1, 2)",
                                  {kTheirs}));
    EXPECT_EQ(call_json("get_session_highlights", json{{"sessionId", kTheirs}}.dump()), json::array());
}

using SyncClientTest = NoteTest;

TEST_F(SyncClientTest, TheConnectionStatusIsTheClientsConnectedState) {
    EXPECT_EQ(call("get_connection_status").body, "false");
    auto client = std::make_shared<OfflineSync>();
    state->sync_client.set(client);
    EXPECT_EQ(call("get_connection_status").body, "false");
    // The same client object is changed without being set again, so the command has to ask it on
    // each call instead of keeping an earlier answer.
    client->connected = true;
    EXPECT_EQ(call("get_connection_status").body, "true");
}

}  // namespace meeting_note_commands_test
}  // namespace qv::commands

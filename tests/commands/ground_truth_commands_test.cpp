// The ground-truth label commands through the real bridge on a real listener.db.
#include "recording_fixture.h"

namespace qv::commands {
namespace ground_truth_commands_test {

using nlohmann::json;

const std::string kSid = "5a0c3c1e-2b7d-4f53-8f61-0d2a9e7c4b11";

// The session is made without naming an account scope, so it belongs to the account the commands
// run under; the last test passes another scope to get the opposite.
struct GroundTruthTest : test::RecordingCommandTest {
    void SetUp() override {
        RecordingCommandTest::SetUp();
        if (HasFatalFailure()) return;
        session(kSid);
    }
    test::HttpReply add(double start, double end, const std::string& name, const std::string& sid = kSid) {
        return call("add_ground_truth_label",
                    json{{"sessionId", sid}, {"tStart", start}, {"tEnd", end}, {"speakerName", name}}.dump());
    }
    json list() { return call_json("list_ground_truth_labels", json{{"sessionId", kSid}}.dump()); }
};

// The range is checked before the name: the third case breaks both rules and gets the range error.
// Equal times count as an empty range, and a name of spaces and tabs is empty once trimmed. The
// times are printed in their short form, 3.0 as "3" and 2.5 as "2.5".
TEST_F(GroundTruthTest, RefusesAnEmptyRangeOrNameBeforeStoringAnything) {
    struct Case {
        double start, end;
        const char* name;
        const char* error;
    };
    for (const auto& c : {Case{3.0, 3.0, "Host", "invalid time range: t_end (3) must be > t_start (3)"},
                          Case{2.5, 1.0, "Host", "invalid time range: t_end (1) must be > t_start (2.5)"},
                          Case{4.0, 4.0, "   ", "invalid time range: t_end (4) must be > t_start (4)"},
                          Case{1.0, 2.0, " \t ", "speaker_name cannot be empty"}}) {
        SCOPED_TRACE(c.error);
        auto r = add(c.start, c.end, c.name);
        EXPECT_EQ(r.body, c.error);
        EXPECT_NE(r.status, 200);
    }
    EXPECT_EQ(list(), json::array());
}

TEST_F(GroundTruthTest, StoresTrimmedNamesAndListsAndExportsByStartTime) {
    // Host is added first but starts later, at 30 s against 3 s, so Guest coming first in the list
    // shows the order is by start time, not by insertion.
    ASSERT_EQ(add(30.0, 35.5, "  Host  ").status, 200);
    ASSERT_EQ(add(3.0, 3.01, "Guest").status, 200);   // a hundredth of a second is a range
    auto labels = list();
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(labels[0]["speaker_name"], "Guest");
    EXPECT_EQ(labels[1]["speaker_name"], "Host");
    EXPECT_EQ(labels[1]["t_start"], 30.0);
    std::vector<std::string> keys;
    // nlohmann's json objects iterate in key order, so comparing the names as a sorted list checks
    // the exact set of fields.
    for (const auto& [key, value] : labels[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "id", "speaker_name", "t_end", "t_start"}));
    EXPECT_GT(labels[0]["created_at"].get<std::int64_t>(), 1'700'000'000);

    // The export is a JSON document inside a JSON string, so it is compared as text: key order and
    // number format count. A label's id and creation time are left out.
    EXPECT_EQ(call_json("export_session_labels", json{{"sessionId", kSid}}.dump()),
              json(R"({"labels":[{"speaker_name":"Guest","t_end":3.01,"t_start":3.0},)"
                   R"({"speaker_name":"Host","t_end":35.5,"t_start":30.0}],"session_id":")" + kSid + "\"}"));

    EXPECT_EQ(call("delete_ground_truth_label", json{{"id", labels[0]["id"]}}.dump()).body, "null");
    // Deleting an id that does not exist also answers null. Only the list afterwards shows that
    // the first call removed one label and this one removed none.
    EXPECT_EQ(call("delete_ground_truth_label", json{{"id", 999999}}.dump()).body, "null");
    EXPECT_EQ(list().size(), 1u);
}

TEST_F(GroundTruthTest, ExportOfASessionWithoutLabelsIsAnEmptyDocument) {
    EXPECT_EQ(call_json("export_session_labels", json{{"sessionId", kSid}}.dump()),
              json(R"({"labels":[],"session_id":")" + kSid + "\"}"));
}

TEST_F(GroundTruthTest, AnotherAccountsSessionTakesNoLabels) {
    const std::string theirs = "7d3e0f59-91aa-4c0e-b1c2-3f4a5b6c7d8e";
    session(theirs, test::kOtherAccountScope);
    // A session of another account gets the same "not found" as one that does not exist, so the
    // reply does not reveal that it is there.
    EXPECT_EQ(add(1.0, 2.0, "Host", theirs).body, "Failed to add ground truth label: Session not found: " + theirs);
    EXPECT_EQ(add(1.0, 2.0, "Host", "no-such-session").body,
              "Failed to add ground truth label: Session not found: no-such-session");
}

}  // namespace ground_truth_commands_test
}  // namespace qv::commands

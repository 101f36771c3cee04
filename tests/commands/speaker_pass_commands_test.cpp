// The two speaker passes through the real bridge, with the model-server double standing in for
// a running server: the answers the page reads and the events it hears.
#include <nlohmann/json.hpp>

#include "commands/speaker_pass_commands.h"
#include "db/segments.h"
#include "llm/scripted_engine.h"
#include "recording_fixture.h"
#include "support/fake_llm_server.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// Drives focused_diarization and correct_and_attribute through the bridge and checks their
// answers, the queue of pending speaker changes and the page events. The commands receive only a
// session id, so a test first puts rows in the database and changes in the shared queue, then
// calls. The fixture gives the engine no server to find; a test that needs a model reply attaches
// the scripted server and queues its replies beforehand.
const std::string kSid = "5e55a0f1-0000-4000-8000-0000000000a1";

struct SpeakerPassCommandsTest : test::RecordingCommandTest {
    std::string args = json{{"sessionId", kSid}}.dump();

    void SetUp() override {
        RecordingCommandTest::SetUp();
        if (HasFatalFailure()) return;
        // An empty result keeps llm_not_ready independent of what the machine has installed.
        host().find_server = [] { return std::optional<std::filesystem::path>{}; };
        session(kSid);
    }
    // All times follow from seq: for seq 3 the change starts at 6.0 s and its tokens " a" to " d"
    // start at 6.0, 6.35, 6.7 and 7.05, each lasting 0.3 s. Together the tokens spell the change's
    // text, so a split index can be read against it.
    void pend(std::uint32_t seq, std::vector<std::string> signals, std::optional<std::size_t> marker = {}) {
        speaker::PendingSpeakerChange change{.sequence_number = seq, .speaker_index = 1, .text = "a b c d",
                                             .start_s = seq * 2.0, .signals = std::move(signals),
                                             .split_marker = marker};
        for (int i = 0; i < 4; ++i)
            change.tokens.push_back({.text = fmt::format(" {}", char('a' + i)), .start = seq * 2.0 + i * 0.35,
                                     .end = seq * 2.0 + i * 0.35 + 0.3});
        state->pending_speaker_changes.with([&](auto& p) { p.push_back(std::move(change)); });
    }
    std::size_t pending() { return state->pending_speaker_changes.with([](auto& p) { return p.size(); }); }
};

TEST_F(SpeakerPassCommandsTest, WithoutAModel) {
    EXPECT_EQ(call_json("focused_diarization", args),
              (json{{"processed", true}, {"changes", 0}, {"reason", "no_pending_changes"}}));
    pend(3, {});
    EXPECT_EQ(call_json("focused_diarization", args), (json{{"processed", false}, {"reason", "llm_not_ready"}}));
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(call("correct_and_attribute", args).body, "0");

    // The engine is still not ready here, yet the answer names the user's priority, so that check
    // comes first. The deadline lies a minute ahead so that it cannot run out before the call.
    llm::llm_priority::USER_PRIORITY_UNTIL_MS = llm::llm_priority::now_ms() + 60'000;
    EXPECT_EQ(call_json("focused_diarization", args),
              (json{{"processed", false}, {"changes", 0}, {"reason", "user_priority_active"}}));
    EXPECT_EQ(pending(), 1u);
}

TEST_F(SpeakerPassCommandsTest, ACommittedSplitReachesThePage) {
    row(kSid, 2, "Speaker 1", 1, "earlier");
    row(kSid, 3, "Speaker 1", 1, "a b c d");
    // Marker 2 divides the four tokens into "a b" and "c d", the same place the scripted verdict
    // names with split_at_token=2.
    pend(3, {">>", "cosine_drop:0.5", "gap:2.0s"}, 2);
    test::FakeLlmServer srv;
    srv.answer_probes();
    host().engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    // Scripted replies go out in the order they were pushed, so the server's properties must be
    // queued ahead of the verdict.
    srv.push(test::props_reply(8192));
    ASSERT_TRUE(host().engine.is_ready());
    srv.push({.body = json{{"content", "[seq=3] p_different=0.95 confidence=0.9 split_at_token=2 "
                                       "reasoning=\"a new voice answers\""}}
                          .dump()});

    EXPECT_EQ(call_json("focused_diarization", args),
              (json{{"processed", true}, {"committed", 1}, {"splits", 1}, {"rejected", 0}, {"uncertain", 0}}));
    const auto split = events_named("transcript:split", 1);
    ASSERT_EQ(split.size(), 1u);
    EXPECT_EQ(split[0]["parent_sequence_number"], 3);
    ASSERT_EQ(split[0]["children"].size(), 2u);
    EXPECT_EQ(split[0]["children"][1]["speaker"], "Speaker 2");
    EXPECT_EQ(events_named("transcript:corrected", 1), std::vector<json>{json(1)});
    const auto prompt = srv.requests().back().json()["prompt"].get<std::string>();
    EXPECT_NE(prompt.find("=== Candidate [seq=3] ==="), std::string::npos);
    EXPECT_NE(prompt.find("Signals detected: >>, cosine_drop:0.5, gap:2.0s"), std::string::npos);
}

}  // namespace
}  // namespace qv::commands

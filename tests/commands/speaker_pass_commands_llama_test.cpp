// The two speaker passes against the real llama-server on the generated tiny GGUF, whose replies
// are random text: whatever it answers, rows change only by the passes' own rules.
#include "db/segments.h"
#include "llama_recording_fixture.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// The page runs these passes while a meeting is recorded. They ask for up to 1,024 and 1,500
// tokens, which the random model's replies would fill: minutes of the server beside other work,
// and more at the lowest priority, where the server runs outside a meeting. What the test checks
// holds for any reply, so the replies are the short ones.
struct LlamaSpeakerPassTest : test::LlamaRecordingTest {
    LlamaSpeakerPassTest() {
        model = test::tiny_gguf_model_hd32_8k_ends();
        in_a_meeting = true;
    }
};

TEST_F(LlamaSpeakerPassTest, ARandomReplyChangesNoRowWithoutARule) {
    const std::string sid = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a77";
    const std::string args = json{{"sessionId", sid}}.dump();
    session(sid);
    for (int seq = 1; seq <= 5; ++seq) row(sid, seq, "Speaker 1", 1, "we ship the release on friday");
    // Without signals a change scores at most 0.15: never a commit, whatever the verdict.
    state->pending_speaker_changes.with([&](auto& p) {
        p.push_back({.sequence_number = 4, .speaker_index = 1, .text = "we ship the release on friday",
                     .start_s = 8.0});
    });
    const auto before = db::get_segments(state->db, sid).value();
    ASSERT_EQ(call("initialize_llm").body, "null");
    ASSERT_TRUE(host().engine.is_ready());

    // A slow machine may run the random reply past the request's time limit: then the change
    // stays pending and the correction reports the failed call.
    const auto focused = call_json("focused_diarization", args);
    if (focused["processed"] == true) {
        EXPECT_EQ(focused.value("committed", -1), 0) << focused.dump();
        EXPECT_EQ(state->pending_speaker_changes.with([](auto& p) { return p.size(); }), 0u);
    } else {
        EXPECT_EQ(focused, (json{{"processed", false}, {"reason", "llm_error"}}));
        EXPECT_EQ(state->pending_speaker_changes.with([](auto& p) { return p.size(); }), 1u);
    }
    EXPECT_EQ(db::get_segments(state->db, sid).value(), before);

    auto r = call("correct_and_attribute", args);
    if (r.status == 200) EXPECT_EQ(r.body, "0");
    else EXPECT_TRUE(r.body.starts_with("LLM call failed: ")) << r.body;
    EXPECT_EQ(db::get_segments(state->db, sid).value(), before);
    call("unload_llm");
}

}  // namespace
}  // namespace qv::commands

// The background correction against the real llama-server on the generated tiny GGUF, whose
// replies are random text: whatever it answers, no row may change unless a line says so.
#include "db/segments.h"
#include "db/speakers.h"
#include "llama_recording_fixture.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// The page runs the correction while a meeting is recorded. It asks for up to 1,000 tokens, which
// the random model's replies would fill: beside other work, at the lowest priority, where the
// server runs outside a meeting, the call ran past its 300 s limit. What the test checks holds
// for any reply, so the replies are the short ones.
struct LlamaCorrectionTest : test::LlamaRecordingTest {
    LlamaCorrectionTest() {
        model = test::tiny_gguf_model_hd32_8k_ends();
        in_a_meeting = true;
    }
};

TEST_F(LlamaCorrectionTest, ARandomReplyLeavesEveryRowAsItWas) {
    const std::string sid = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a98";
    session(sid);
    ASSERT_TRUE(db::upsert_speaker(state->db, sid, 1, "Ann"));
    for (int seq = 1; seq <= 5; ++seq) row(sid, seq, "Speaker 1", 1, "we ship the release on friday");
    auto before = db::get_segments(state->db, sid).value();
    ASSERT_EQ(call("initialize_llm").body, "null");
    ASSERT_TRUE(host().engine.is_ready());

    auto r = call("run_background_correction", json{{"sessionId", sid}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "0");
    EXPECT_EQ(state->correction_cursors.get().at(sid), 5) << "the reply was read and was not none";
    EXPECT_EQ(db::get_segments(state->db, sid).value(), before);
    EXPECT_EQ(db::get_session_speakers(state->db, sid).value(), (std::vector<db::SpeakerName>{{1, "Ann"}}));
    call("unload_llm");
}

}  // namespace
}  // namespace qv::commands

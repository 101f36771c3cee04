// resolve_speaker_names through the real bridge against the real llama-server on the generated
// tiny GGUF (random weights: whatever it writes, the answer must keep its shape).
#include "command_fixture.h"
#include "commands/speaker_commands.h"
#include "core/uuid.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "llm/llm_rollups.h"
#include "llm/tiny_llama.h"

namespace qv::commands {
namespace {

using nlohmann::json;

// Sends one name request through the command, the engine and a running model, and checks only what
// holds for whatever text comes back. The content of the names is left to the tests that use a
// scripted answer.
struct SpeakerCommandsLlamaTest : test::CommandTest {};

TEST_F(SpeakerCommandsLlamaTest, ResolveKeepsItsShapeWithARealModel) {
    const std::string sid = new_uuid_v4();
    ASSERT_TRUE(db::create_session(state->db, sid, std::nullopt));
    const char* texts[] = {"Hi everyone, I'm Orrin Vale from the platform team.", "Thanks, Orrin.",
                           "My name is Mira Stone."};
    for (std::int32_t seq = 1; seq <= 3; ++seq) {
        // The first two rows belong to speaker 1 and the third to speaker 2, all on the system
        // lane, so all three count as material for the question.
        ASSERT_TRUE(db::insert_segment(state->db, {.session_id = sid, .sequence_number = seq, .speaker = "Speaker",
                                                   .speaker_index = seq == 3 ? 2 : 1, .text = texts[seq - 1],
                                                   .start_time = 1.0 * seq, .end_time = 1.0 * seq + 0.8,
                                                   .audio_source = "system"}));
    }
    ASSERT_TRUE(test::load_tiny_llama(host().engine, logs));

    // The counter is shared by the whole process, so the test compares the difference and not the
    // value.
    const auto calls_before = llm::ROLLUP_GEN_CALLS.load();
    auto answer = call_json("resolve_speaker_names", json{{"sessionId", sid}}.dump());
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["segments_considered"], 3);
    EXPECT_TRUE(answer["status"] == "resolved" || answer["status"] == "no_new_names") << answer;
    ASSERT_TRUE(answer["resolved"].is_array());
    // The list may well be empty. The checks then do not run, and the status above has already
    // been checked.
    for (const auto& name : answer["resolved"]) {
        EXPECT_EQ(name.size(), 5u) << name;
        EXPECT_GE(name["speaker_index"].get<int>(), 1);
        // No minimum was sent with the call, so this is the limit that applies by default.
        EXPECT_GE(name["confidence"].get<double>(), 0.75);
    }
    EXPECT_EQ(llm::ROLLUP_GEN_CALLS.load(), calls_before + 1) << "one completion on the server";
    EXPECT_TRUE(logs.lines_starting("[name_resolver] extractor failed").empty());
}

}  // namespace
}  // namespace qv::commands

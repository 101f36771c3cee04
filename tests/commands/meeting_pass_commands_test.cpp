// The three commands over a finished meeting through the real bridge: each answers its pass's
// value, or its error text unchanged, and adds no gate of its own.
#include <nlohmann/json.hpp>

#include "command_fixture.h"
#include "commands/meeting_pass_commands.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "llm/scripted_engine.h"
#include "support/fake_llm_server.h"

namespace qv::commands {
namespace {

using nlohmann::json;

constexpr const char* kArgs = R"({"sessionId":"5e55a0f1-0000-4000-8000-000000000003"})";

struct MeetingPassCommandsTest : test::CommandTest {
    void SetUp() override {
        test::CommandTest::SetUp();
        host().find_server = [] { return std::optional<std::filesystem::path>{}; };
        ASSERT_TRUE(db::create_session(state->db, "5e55a0f1-0000-4000-8000-000000000003", "Planning"));
    }
};

TEST_F(MeetingPassCommandsTest, WithoutAModel) {
    EXPECT_EQ(call_json("update_meeting_document", kArgs), (json{{"updated", false}, {"reason", "llm_not_ready"}}));
    for (const char* command : {"reprocess_transcript", "generate_notes_retroactive"}) {
        SCOPED_TRACE(command);
        auto r = call(command, kArgs);
        EXPECT_NE(r.status, 200);
        EXPECT_EQ(r.body, "No AI server found");
    }
}

TEST_F(MeetingPassCommandsTest, WithALoadedModelAndTooLittleTranscript) {
    test::FakeLlmServer srv;
    srv.answer_probes();
    host().engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
    srv.push(test::props_reply(8192));
    ASSERT_TRUE(host().engine.is_ready());
    EXPECT_EQ(call("reprocess_transcript", kArgs).body, "0");
    EXPECT_EQ(call("generate_notes_retroactive", kArgs).body, "0");
    EXPECT_EQ(call_json("update_meeting_document", kArgs), (json{{"updated", false}, {"reason", "too_few_segments"}}));
    EXPECT_EQ(srv.request_count(), 1u);   // the readiness check alone
}

}  // namespace
}  // namespace qv::commands

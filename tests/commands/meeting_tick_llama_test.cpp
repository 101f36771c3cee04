// Three meeting ticks against the real llama-server on the generated tiny model, two rows
// arriving between them. Its random weights write noise, but the reply is held to the tick's
// schema, so each tick must read its reply and apply it: the checks are on shape.
#include <set>

#include "core/text.h"
#include "db/preps.h"
#include "db/topics.h"
#include "llm/llm_priority.h"
#include "llm/tiny_llama.h"
#include "meeting_tick_fixture.h"

namespace qv::commands {
namespace {

using nlohmann::json;
namespace lanes = llm::llm_priority;

// Sends three ticks over a growing transcript and checks the form of each answer, the notes it
// stored and the state of the Notes lane. The last_seq of one answer is the starting point of the
// next tick, so the rounds depend on one another and run in order. SetUp ties a meeting prep to
// the session before it loads the model.
struct LlamaTickTest : test::MeetingTickTest {
    void SetUp() override {
        MeetingTickTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(db::create_meeting_prep(db(), "prep-1", "Acme renewal", "Dana, Lee", std::nullopt, "Close"));
        ASSERT_TRUE(db::update_meeting_prep_field(db(), "prep-1", "session_id", sid));
        ASSERT_TRUE(test::load_tiny_llama(host().engine, logs, test::tiny_gguf_model_hd32_8k()));
    }
};

TEST_F(LlamaTickTest, ThreeTicksEachReadAndApplyTheirReply) {
    const std::vector<std::string> keys = {"processed",   "document", "last_seq", "corrections", "actions_stored",
                                           "has_coaching", "topic",   "current_topic", "active_note_count"};
    std::set<std::string> seen_notes;
    int last = 0;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // The fixture holds rows 1 to 10, so round 0 adds none; round 1 adds 11 and 12, round 2
        // adds 13 and 14, making newest 10, 12 and 14.
        if (round > 0) add_rows(9 + 2 * round, 10 + 2 * round);
        const int newest = 10 + 2 * round;
        // Read before the tick, because the tick may change the open topic while its notes carry
        // the earlier one.
        auto open = db::get_current_topic(db(), sid);
        ASSERT_TRUE(open);
        const std::optional<std::string> open_id = *open ? std::optional((*open)->id) : std::nullopt;
        const auto run_before = lanes::LAST_NOTES_RUN_MS.load();

        const json answer = tick(last);
        ASSERT_TRUE(answer.is_object()) << answer;
        EXPECT_EQ(answer["processed"], true) << answer << "\n" << join(logs.lines(), "\n");
        EXPECT_EQ(answer["last_seq"], newest);
        std::vector<std::string> got;
        for (const auto& [key, value] : answer.items()) got.push_back(key);
        std::sort(got.begin(), got.end());
        auto want = keys;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(lanes::ACTIVE_NOTES_REQUESTS.load(), 0u) << "the Notes lane was released";
        EXPECT_GT(lanes::LAST_NOTES_RUN_MS.load(), run_before);

        for (const auto& n : notes()) {
            // Notes of earlier rounds are passed over: they carry the topic of their own tick,
            // which may differ from open_id.
            if (!seen_notes.insert(n.id).second) continue;
            EXPECT_TRUE(n.tags == R"(["ai","key-point"])" || n.tags == R"(["ai","decision"])" ||
                        n.tags == R"(["ai","action-item"])")
                << n.tags;
            EXPECT_EQ(n.topic_id, open_id) << "a note carries the topic open when its tick began";
        }
        last = answer.value("last_seq", last);
    }
}

}  // namespace
}  // namespace qv::commands

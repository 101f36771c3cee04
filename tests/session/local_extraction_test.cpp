// The local action-item extraction as the stop path starts it: its own named thread and its own
// database connection, the digest event, and the quiet ends (no model, no thread).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "db/segments.h"
#include "db/sessions.h"
#include "llm/scripted_engine.h"
#include "session/local_extraction.h"
#include "session_fixture.h"
#include "support/fake_llm_server.h"
#include "support/log_capture.h"

namespace qv::session {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The log lines checked below carry only the first eight characters of this id, a11ce000.
constexpr const char* kSession = "a11ce000-0000-4000-8000-000000000002";

// Whether a thread of this process carries `name` (as the system keeps it: 15 bytes).
bool thread_named(const std::string& name) {
    // With the error code passed in, a task directory that can't be opened gives an empty loop and
    // the answer false, not an exception. A thread that ends between the listing and the read just
    // fails getline and is passed over.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) return true;
    }
    return false;
}

struct LocalExtractionTest : ::testing::Test {
    test::TempDir dir{"local-extraction"};
    test::RecordedEvents events;
    test::LogCapture logs{true};
    test::FakeLlmServer srv;
    // Declared after dir and events because it is built from both; members are destroyed in
    // reverse order, so the state goes before the event sink it points to.
    std::unique_ptr<AppState> state = test::make_session_state(dir.path(), events);

    void SetUp() override {
        test::reset_lanes();
        srv.answer_probes();
        EXPECT_TRUE(db::create_session(state->db, kSession, "Planning"));
    }
    // A failed ASSERT leaves only this helper, so the calling test would still run on. The same
    // holds for rows().
    void load_double() {
        state->llm_engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv.port())));
        srv.push(test::props_reply(8192));
        ASSERT_TRUE(state->llm_engine.is_ready());
    }
    // Row i gets sequence number i + 1 and runs from 2i to 2i + 1 seconds, the speakers taking
    // turns: rows(4) gives You at 0 s and 4 s, Speaker 1 at 2 s and 6 s.
    void rows(int n) {
        for (int i = 0; i < n; ++i)
            ASSERT_TRUE(db::insert_segment(state->db, {.session_id = kSession,
                                                       .sequence_number = i + 1,
                                                       .speaker = i % 2 ? "Speaker 1" : "You",
                                                       .speaker_index = i % 2,
                                                       .text = "I will send the signed contract to Legal by Friday",
                                                       .start_time = 2.0 * i,
                                                       .end_time = 2.0 * i + 1.0,
                                                       .audio_source = i % 2 ? "system" : "microphone"}));
    }
    std::vector<json> digests() {
        std::vector<json> out;
        for (const auto& p : events.payloads("action-items://digest")) out.push_back(json::parse(p));
        return out;
    }
    // Also true when no worker was ever started, so the tests pair it with a log line or a digest
    // that shows the run took place.
    bool finished() { return test::wait_until([&] { return state->workers.running() == 0; }, 10s); }
};

TEST_F(LocalExtractionTest, RunsOnItsOwnThreadAndConnectionAndSendsTheDigest) {
    load_double();
    rows(4);
    srv.push(test::props_reply(8192));   // the thread's own engine handle reads it once
    // The delay keeps the worker alive while the test looks for its thread name; an instant answer
    // could end the thread before the first look.
    srv.push({.body = test::chat_reply(
                  R"({"action_items":[{"action_summary":"Send the signed contract to Legal","confidence":0.9}]})"),
              .delay = 300ms});
    {
        // The application's own connection stays locked: the thread must not need it.
        auto held = state->db.lock();
        spawn_local_extraction(*state, kSession);
        // The first 15 bytes of "action-items-local", the full name that the spawn fault in
        // QuietEnds matches.
        EXPECT_TRUE(test::wait_until([] { return thread_named("action-items-lo"); }, 5s));
        // Waited for inside the block, so the lock is still held when the digest arrives. After
        // the block it would no longer prove that the thread has its own connection.
        ASSERT_TRUE(test::wait_until([&] { return !digests().empty(); }, 10s));
    }
    const auto digest = digests().at(0);
    EXPECT_EQ(digest["session_id"], kSession);
    ASSERT_EQ(digest["items"].size(), 1u);
    EXPECT_EQ(digest["items"][0]["action_summary"], "Send the signed contract to Legal");
    // The scripted reply has no quote and no status: the digest still carries both keys, as null
    // and "pending".
    EXPECT_EQ(digest["items"][0]["evidence_quote"], nullptr);
    EXPECT_EQ(digest["items"][0]["status"], "pending");
    EXPECT_TRUE(logs.contains("[action-items] session=a11ce000 extracted 1 items"));
    EXPECT_TRUE(finished());
}

TEST_F(LocalExtractionTest, TooFewRowsSendAnEmptyDigest) {
    load_double();
    rows(2);
    spawn_local_extraction(*state, kSession);
    ASSERT_TRUE(finished());
    // Comparing the whole list also proves that exactly one digest was sent, with no keys beyond
    // these two.
    EXPECT_EQ(digests(), (std::vector<json>{{{"session_id", kSession}, {"items", json::array()}}}));
    EXPECT_TRUE(logs.contains("[action-items] session=a11ce000 too few segments (2) — skipping"));
}

TEST_F(LocalExtractionTest, QuietEnds) {
    // Four rows are enough for an extraction, as the first test shows, so the run gets past the
    // row count and ends on the engine.
    rows(4);
    spawn_local_extraction(*state, kSession);   // no model loaded
    ASSERT_TRUE(finished());
    EXPECT_TRUE(logs.contains("[action-items] session=a11ce000 extraction failed: LLM not ready"));

    logs.clear();
    state->workers.set_spawn_fault([](std::string_view name) { return name == "action-items-local"; });
    spawn_local_extraction(*state, kSession);
    EXPECT_EQ(state->workers.running(), 0u);
    EXPECT_TRUE(logs.lines().empty());
    // The events were not cleared between the two runs, so this covers both: neither the missing
    // model nor the failed start sends a digest, not even an empty one.
    EXPECT_TRUE(digests().empty());
}

}  // namespace
}  // namespace qv::session

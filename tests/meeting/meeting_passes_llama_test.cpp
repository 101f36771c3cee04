// The meeting document and the local action-item extraction against the real llama-server on
// the generated tiny GGUF. Its random weights write noise, so the checks are on the paths the
// passes take with a real server's replies, never on the words.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "db/database.h"
#include "db/notes.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "support/lane_fixture.h"
#include "llm/shared_engine.h"
#include "llm/tiny_llama.h"
#include "meeting/local_action_items.h"
#include "meeting/meeting_document.h"
#include "support/log_capture.h"
#include "support/recorded_events.h"
#include "support/temp_dir.h"
#include "support/test_paths.h"

namespace qv::meeting {
namespace {

constexpr const char* kSession = "11a3a000-0000-4000-8000-000000000004";

// Members are built from top to bottom and destroyed in reverse: the folder comes first because
// the home and the database live in it, and it goes last, after the database and the engine.
struct MeetingPassesLlamaTest : ::testing::Test {
    test::TempDir dir{"meeting-passes-llama"};
    test::ScopedHome home{dir.path()};
    test::LogCapture logs{true};
    llm::SharedLlmEngine engine;
    // Empty until SetUp has opened the database, where a failed open can end the test with its
    // error message.
    std::optional<db::Database> db;

    void SetUp() override {
        // The lane marks are shared by the whole program, so a user priority or notes run left by
        // an earlier test could make the document update decline.
        test::reset_lanes();
        auto opened = db::Database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().describe();
        db.emplace(std::move(*opened));
        ASSERT_TRUE(db::create_session(*db, kSession, "Launch review"));
        const char* lines[] = {"I will send the launch checklist to Legal by Friday.",
                               "Great, and I'll book the venue for the June 17 launch.",
                               "Let's move the beta from June 3 to June 17 then.",
                               "Agreed. Dana owns the announcement draft."};
        // Row i starts at 3i seconds and lasts 2.5, so the last one runs from 9.0 to 11.5. Four
        // rows are enough for the document, which declines two as too few.
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(db::insert_segment(*db, {.session_id = kSession,
                                                 .sequence_number = i + 1,
                                                 .speaker = i % 2 ? "Speaker 1" : "You",
                                                 .speaker_index = i % 2,
                                                 .text = lines[i],
                                                 .start_time = 3.0 * i,
                                                 .end_time = 3.0 * i + 2.5,
                                                 .audio_source = i % 2 ? "system" : "microphone"}));
        ASSERT_TRUE(test::load_tiny_llama(engine, logs));
    }
};

// The text is noise, so the stored note is compared with what the outcome reports and not with
// fixed words.
TEST_F(MeetingPassesLlamaTest, TheDocumentIsStoredFromTheServersReply) {
    nlohmann::json outcome = update_meeting_document(*db, engine, kSession);
    ASSERT_EQ(outcome["updated"], true) << outcome.dump();
    const auto notes = db::get_notes(*db, kSession).value();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].id, outcome["note_id"]);
    EXPECT_EQ(notes[0].tags, R"(["ai","meeting-document"])");
    EXPECT_EQ(notes[0].text, outcome["document"]);
}

// The result is read from the published event: one digest must arrive whether or not the model's
// reply could be parsed.
TEST_F(MeetingPassesLlamaTest, TheExtractionEndsInTheDigest) {
    test::RecordedEvents events;
    run_local_extraction({.session_id = kSession, .app_data_dir = dir.path(), .slot = engine.slot(), .events = &events});
    const auto digests = events.payloads("action-items://digest");
    ASSERT_EQ(digests.size(), 1u) << join(logs.lines(), "\n");
    const auto digest = nlohmann::json::parse(digests[0]);
    EXPECT_EQ(digest["session_id"], kSession);
    ASSERT_TRUE(digest["items"].is_array());
    // Noise seldom parses as JSON. An empty list must then be explained by exactly one parse
    // failure in the log; a list with items passes whatever they say.
    if (digest["items"].empty()) {
        EXPECT_EQ(logs.lines_starting("[action-items] could not parse LLM JSON: ").size(), 1u);
    }
}

}  // namespace
}  // namespace qv::meeting

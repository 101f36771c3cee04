// The passes over a finished meeting on a real listener.db in a fresh folder, with the scripted
// model-server double as the loaded model: a session, its transcript rows, and what the passes
// stored read back.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "db/preps.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "db_test_support.h"
#include "llm/engine_start.h"
#include "llm/scripted_engine.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::test {

inline constexpr std::string_view kPassSession = "5e55a0f1-0000-4000-8000-000000000001";

struct MeetingPassTest : ::testing::Test, ScriptedEngine {
    TempDir dir{"meeting-pass"};
    db::Database db = open_db(dir.path());
    LogCapture logs{true};
    llm::LlmHost host;
    int next_row = 0;

    MeetingPassTest() {
        host.engine = engine;
        // A model that is not loaded cannot be started here: the start fails at once.
        host.find_server = [] { return std::optional<std::filesystem::path>{}; };
        EXPECT_TRUE(db::create_session(db, kPassSession, "Roadmap sync"));
    }

    // `n` more rows, alternating between the microphone ("You") and one system speaker, two
    // seconds apart; `text(i)` gives the words of row i (counted from the session's first).
    template <class Text>
    void rows(int n, Text text) {
        for (int end = next_row + n; next_row < end; ++next_row) {
            const int i = next_row;
            const bool mine = i % 2 == 0;
            auto id = db::insert_segment(db, {.session_id = std::string(kPassSession),
                                              .sequence_number = i + 1,
                                              .speaker = mine ? "You" : "Speaker 1",
                                              .speaker_index = mine ? 0 : 1,
                                              .text = text(i),
                                              .start_time = 2.0 * i,
                                              .end_time = 2.0 * i + 1.5,
                                              .audio_source = mine ? "microphone" : "system"});
            ASSERT_TRUE(id) << id.error().describe();
        }
    }
    void rows(int n) {
        rows(n, [](int i) { return "We agreed to ship the beta build on Friday, item " + std::to_string(i); });
    }

    void chat(std::string_view content) { srv.push({.body = chat_reply(content)}); }
    std::string user_message(std::size_t chat) const { return chats().at(chat)["messages"].back()["content"]; }
    std::string system_message(std::size_t chat) const { return chats().at(chat)["messages"].front()["content"]; }

    std::vector<std::string> column(std::string_view sql) { return texts(db, sql); }
};

}  // namespace qv::test

// The meeting tick as the page calls it: the real bridge and dispatcher, a recording session on
// a real listener.db (rows on the system lane, alternating "Speaker 1" and "Speaker 2", row n
// from 6n s to 6n + 5 s; two known people) and a model server that is either the scripted
// double or the real llama-server.
#pragma once

#include <fmt/format.h>

#include "command_fixture.h"
#include "commands/meeting_tick_commands.h"
#include "core/uuid.h"
#include "db/notes.h"
#include "db/people.h"
#include "db/segments.h"
#include "db/sessions.h"

namespace qv::test {

struct MeetingTickTest : CommandTest {
    // New per test: the authoring cadence remembers sessions for the whole process.
    const std::string sid = new_uuid_v4();

    void SetUp() override {
        CommandTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(db::create_session(db(), sid, "Acme renewal"));
        add_rows(1, 10);
        ASSERT_TRUE(db::upsert_person(db(), "p-dana", "Dana", std::nullopt, std::nullopt, std::nullopt));
        ASSERT_TRUE(db::upsert_person(db(), "p-lee", "Lee", std::nullopt, std::nullopt, std::nullopt));
        state->is_recording.set(true);
    }

    db::Database& db() { return state->db; }

    static double row_start(int seq) { return 6.0 * seq; }
    void add_row(int seq, double start) {
        const int index = seq % 2 == 1 ? 1 : 2;
        auto id = db::insert_segment(db(), {.session_id = sid,
                                            .sequence_number = seq,
                                            .speaker = fmt::format("Speaker {}", index),
                                            .speaker_index = index,
                                            .text = fmt::format("row {} words", seq),
                                            .start_time = start,
                                            .end_time = start + 5.0,
                                            .audio_source = "system"});
        ASSERT_TRUE(id) << id.error().describe();
    }
    void add_rows(int first, int last) {
        for (int n = first; n <= last; ++n) add_row(n, row_start(n));
    }

    nlohmann::json tick(int last_processed_seq) {
        return call_json("meeting_tick",
                         fmt::format(R"({{"sessionId":"{}","lastProcessedSeq":{}}})", sid, last_processed_seq));
    }

    std::vector<db::MeetingNote> notes() { return db::get_notes(db(), sid).value_or(std::vector<db::MeetingNote>{}); }
    std::optional<db::MeetingNote> note_with_text(std::string_view text) {
        for (auto& n : notes())
            if (n.text == text) return n;
        return std::nullopt;
    }
};

}  // namespace qv::test

// The recording side's command groups on the command fixture (real bridge, real SQLite file),
// with helpers for sessions of either account, transcript rows and the page's events.
#pragma once

#include <string>
#include <vector>

#include "command_fixture.h"
#include "db/local_scope.h"
#include "db/segments.h"
#include "db/sessions.h"

namespace qv::test {

// A scope no test signs in to.
inline constexpr std::string_view kOtherAccountScope =
    "account:1111111111111111111111111111111111111111111111111111111111111111";

struct RecordingCommandTest : CommandTest {
    void session(const std::string& id, std::string_view scope = db::kLocalLegacyScope) {
        ASSERT_TRUE(state->db.execute("INSERT INTO sessions (id, title, local_scope) VALUES (?1, 'Sync', ?2)",
                                      {id, scope}));
    }
    void continues(const std::string& id, const std::string& from) {
        ASSERT_TRUE(state->db.execute("UPDATE sessions SET continued_from = ?2 WHERE id = ?1", {id, from}));
    }
    // A row on the lane its index names: 0 the microphone, anything else system audio.
    std::int64_t row(const std::string& session_id, std::int32_t seq, const std::string& speaker, std::int32_t index,
                     const std::string& text) {
        auto id = db::insert_segment(state->db, {.session_id = session_id,
                                                 .sequence_number = seq,
                                                 .speaker = speaker,
                                                 .speaker_index = index,
                                                 .text = text,
                                                 .start_time = seq * 2.0,
                                                 .end_time = seq * 2.0 + 1.5,
                                                 .audio_source = index == 0 ? "microphone" : "system"});
        EXPECT_TRUE(id) << id.error().describe();
        return id.value_or(0);
    }

    // The payloads of the events called `name` received so far, in order; waits until `n` came.
    std::vector<nlohmann::json> events_named(const std::string& name, std::size_t n = 0) const {
        auto read = [&] {
            std::vector<nlohmann::json> out;
            const std::string text = reader->text();
            for (std::size_t at = text.find("data: "); at != std::string::npos; at = text.find("data: ", at + 1)) {
                auto end = text.find('\n', at);
                auto message = nlohmann::json::parse(text.substr(at + 6, end - at - 6), nullptr, false);
                if (message.is_object() && message.value("event", "") == name) out.push_back(message["payload"]);
            }
            return out;
        };
        if (n > 0) wait_until([&] { return read().size() >= n; });
        return read();
    }
};

}  // namespace qv::test

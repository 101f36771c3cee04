// The commands used during and after a meeting as the page calls them: the real bridge and
// dispatcher, a session on a real listener.db, and (once attach_double() ran) the scripted
// model-server double in the engine slot. A server is never started: the start path finds none.
#pragma once

#include <fmt/format.h>

#include "command_fixture.h"
#include "core/uuid.h"
#include "db/segments.h"
#include "db/sessions.h"
#include "support/fake_llm_server.h"

namespace qv::test {

struct LiveMeetingTest : CommandTest {
    // New per test: the fast-answer key and the active domains live for the whole process.
    const std::string sid = new_uuid_v4();
    std::unique_ptr<FakeLlmServer> srv;
    int server_searches = 0;

    void SetUp() override {
        CommandTest::SetUp();
        if (HasFatalFailure()) return;
        host().find_server = [this] {
            ++server_searches;
            return std::optional<std::filesystem::path>{};
        };
        ASSERT_TRUE(db::create_session(db(), sid, "Acme renewal"));
    }

    db::Database& db() { return state->db; }

    // The double answers from the script pushed afterwards; both engine handles have read the
    // server's context window already, so the script holds only chats.
    void attach_double() {
        srv = std::make_unique<FakeLlmServer>();
        srv->answer_probes();
        host().engine.install(llm::LlmEngineInner::attach(static_cast<std::uint16_t>(srv->port())));
        ASSERT_TRUE(state->llm_engine.is_ready());
        ASSERT_TRUE(host().engine.is_ready());
    }
    void reply(std::string_view content) { srv->push({.body = chat_reply(content)}); }

    std::vector<nlohmann::json> chats() const {
        std::vector<nlohmann::json> out;
        if (!srv) return out;
        for (const auto& r : srv->requests())
            if (r.method == "POST") out.push_back(r.json());
        return out;
    }
    static std::string system_text(const nlohmann::json& chat) { return chat["messages"][0]["content"]; }
    static std::string user_text(const nlohmann::json& chat) { return chat["messages"].back()["content"]; }

    void add_row(std::string_view session, int seq, std::string_view speaker, std::string_view text, double start,
                 double end) {
        auto id = db::insert_segment(db(), {.session_id = std::string(session),
                                            .sequence_number = seq,
                                            .speaker = std::string(speaker),
                                            .speaker_index = 1,
                                            .text = std::string(text),
                                            .start_time = start,
                                            .end_time = end,
                                            .audio_source = "system"});
        ASSERT_TRUE(id) << id.error().describe();
    }
    void exec(std::string_view sql, db::Params params = {}) {
        auto done = db().execute(sql, params);
        ASSERT_TRUE(done) << done.error().describe();
    }
    // A session of another account, invisible to the active one.
    void foreign_session(std::string_view id) {
        exec("INSERT INTO sessions (id, local_scope) VALUES (?1, 'account:someone-else@example.com')", {id});
    }

    // A call's argument object from its keys and values.
    static std::string args(std::initializer_list<std::pair<const char*, nlohmann::json>> pairs) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, value] : pairs) out[key] = value;
        return out.dump();
    }
};

}  // namespace qv::test

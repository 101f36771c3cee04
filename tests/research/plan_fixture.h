// Research planning on a real listener.db with the model-server double as the loaded model:
// preps, facts and profile rows written through their own stores, replies scripted, and the
// ledger, cards and jobs read back by plain SQL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/preps.h"
#include "db/state.h"
#include "idle_fixture.h"
#include "memory/fact_store.h"
#include "research/frame.h"

namespace qv::research::test {

struct PlanTest : IdleTest {
    // A reply the candidate or frame reader can never use.
    void reply_unusable() { model.srv.push({.status = 500}); }
    void reply(std::string_view content) { model.srv.push({.body = qv::test::chat_reply(content)}); }

    void make_prep(std::string_view id, std::string_view title, std::optional<std::string_view> people = std::nullopt,
                   std::optional<std::string_view> topics = std::nullopt,
                   std::optional<std::string_view> goal = std::nullopt) {
        auto made = db::create_meeting_prep(db, id, title, people, topics, goal);
        ASSERT_TRUE(made) << made.error().describe();
    }
    nlohmann::json prep(std::string_view id) {
        auto p = db::get_meeting_prep(db, id);
        EXPECT_TRUE(p) << "no prep " << id;
        return p.value_or(nlohmann::json::object());
    }
    void set_field(std::string_view id, std::string_view field, std::string_view value) {
        auto set = db::update_meeting_prep_field(db, id, field, value);
        ASSERT_TRUE(set) << set.error().describe();
    }
    void fact(std::string_view entity, std::string_view attribute, std::string_view value) {
        auto id = memory::LocalFactStore(db).upsert(entity, attribute, value, false, "test", std::nullopt);
        ASSERT_TRUE(id) << id.error().describe();
    }
    void profile(std::string_view key, std::string_view value) {
        auto set = db::set_user_profile(db, key, value);
        ASSERT_TRUE(set) << set.error().describe();
    }
    std::string stored_plan(std::string_view id) {
        return qv::test::text_of(db, fmt::format("SELECT COALESCE(research_plan, 'NULL') FROM meeting_prep WHERE id = '{}'", id));
    }
    // "action|status|decision" of the prep's ledger rows, oldest first.
    std::vector<std::string> ledger(std::string_view prep_id) {
        return qv::test::texts(db, fmt::format("SELECT action_type || '|' || status || '|' || COALESCE(decision, '-') "
                                               "FROM prep_research_ledger WHERE prep_id = '{}' ORDER BY rowid",
                                               prep_id));
    }
    std::int64_t count(std::string_view table, std::string_view where = "1") {
        return qv::test::count_rows(db, table, where);
    }
    const nlohmann::json& chat(std::size_t i) {
        requests = model.chats();
        return requests.at(i);
    }
    // The system prompt and the user message of request i.
    std::string system(std::size_t i) { return chat(i)["messages"][0]["content"]; }
    std::string user(std::size_t i) { return chat(i)["messages"][1]["content"]; }

    std::vector<nlohmann::json> requests;
};

// A candidate that is not internal, has advantage words and a long query: it passes the gate.
inline ResearchCandidate strong_candidate(std::string_view topic = "Dana Reyes") {
    return make_candidate("obj_1", topic, topic, fmt::format("{} hiring plans and public remarks this quarter", topic),
                          "helps the user prepare sharp questions");
}

}  // namespace qv::research::test

// Knowledge-domain tests: the fact fixture's real listener.db and hand-driven clock, an engine
// on the scripted model-server double, and an engine with no model loaded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/uuid.h"
#include "fact_fixture.h"
#include "llm/scripted_engine.h"
#include "memory/domains.h"

namespace qv::memory::test {

struct DomainTest : FactTest, qv::test::ScriptedEngine {
    llm::SharedLlmEngine unloaded;   // an empty slot

    // One fact, id "<entity>.<attribute>".
    void fact(const std::string& entity, const std::string& attribute, const std::string& value,
              double importance = 0.5) {
        put({.id = entity + "." + attribute, .entity = entity, .attribute = attribute, .value = value,
             .importance = importance});
    }
    // An open commitment; rows added later count as newer.
    void commitment(const std::string& owner, const std::string& description) {
        ASSERT_TRUE(db.execute(
            "INSERT INTO commitments (id, type, owner, description) VALUES (?1, 'action_item', ?2, ?3)",
            {new_uuid_v4(), owner, description}));
    }
    std::string domain_col(std::string_view column, std::string_view entity) {
        return qv::test::text_of(db, fmt::format("SELECT {} FROM domain_index WHERE entity = '{}'", column, entity));
    }
};

}  // namespace qv::memory::test

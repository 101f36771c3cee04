// Stored target contracts on a real SQLite file: the table made on first use, save and load,
// replacement under the same key, and rows that no longer read as a contract.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "meeting/grounding/contract_store.h"
#include "memory/grounding_contracts.h"
#include "support/temp_dir.h"

namespace qv::meeting::grounding {
namespace {

struct ContractStoreTest : ::testing::Test {
    test::TempDir dir{"contract-store"};
    db::Database db = test::open_db(dir.path());

    bool table_exists() {
        return test::int_of(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'grounding_contracts'") == 1;
    }
};

TargetContract notes_contract() {
    TargetContract c;
    c.intent = "Notes a latecomer can act on";
    c.domain_context = "enterprise sales";
    c.success_criteria = {"names every owner", "gives the new launch date"};
    c.relevance_anchors = {"Acme renewal"};
    c.disallowed = {"process narration"};
    c.output_level = "living_update";
    c.minimum_words = 150;
    c.minimum_sections = 3;
    c.version = 2;
    c.revised_reason = "the meeting moved to pricing";
    return c;
}

TEST_F(ContractStoreTest, FirstUseMakesTheTableAndFindsNothing) {
    ASSERT_FALSE(table_exists());
    EXPECT_EQ(load_grounding_contract(db, "meeting_notes", "s-1"), std::nullopt);
    EXPECT_TRUE(table_exists());
}

TEST_F(ContractStoreTest, SavedContractsLoadEqualAndASecondSaveReplaces) {
    auto contract = notes_contract();
    save_grounding_contract(db, "meeting_notes", "s-1", contract);
    EXPECT_EQ(load_grounding_contract(db, "meeting_notes", "s-1"), contract);
    EXPECT_EQ(load_grounding_contract(db, "research", "s-1"), std::nullopt);
    EXPECT_EQ(load_grounding_contract(db, "research", "|acme"), std::nullopt);
    EXPECT_EQ(test::text_of(db, "SELECT contract_json FROM grounding_contracts"), contract.as_json().dump());

    ASSERT_TRUE(db.execute("UPDATE grounding_contracts SET updated_at = '2020-01-01 00:00:00'"));
    auto revised = contract;
    revised.version = 3;
    revised.success_criteria.push_back("lists open risks");
    save_grounding_contract(db, "meeting_notes", "s-1", revised);
    EXPECT_EQ(load_grounding_contract(db, "meeting_notes", "s-1"), revised);
    EXPECT_EQ(test::count_rows(db, "grounding_contracts"), 1);
    EXPECT_NE(test::text_of(db, "SELECT updated_at FROM grounding_contracts"), "2020-01-01 00:00:00");
}

TEST_F(ContractStoreTest, UnreadableRowsLoadAsNoneUntilTheNextSave) {
    for (const char* stored : {"{not json", R"({"intent":"  ","domain":"x"})", "[1,2]"}) {
        SCOPED_TRACE(stored);
        memory::save_grounding_contract_json(db, "research", "prep-1|acme", stored);
        EXPECT_EQ(memory::load_grounding_contract_json(db, "research", "prep-1|acme"), stored);
        EXPECT_EQ(load_grounding_contract(db, "research", "prep-1|acme"), std::nullopt);
    }
    save_grounding_contract(db, "research", "prep-1|acme", notes_contract());
    EXPECT_EQ(load_grounding_contract(db, "research", "prep-1|acme"), notes_contract());
}

TEST_F(ContractStoreTest, AFailedWriteIsDroppedQuietly) {
    db.inject_fault({.sql_contains = "INSERT INTO grounding_contracts"});
    save_grounding_contract(db, "meeting_notes", "s-1", notes_contract());
    EXPECT_EQ(load_grounding_contract(db, "meeting_notes", "s-1"), std::nullopt);
}

}  // namespace
}  // namespace qv::meeting::grounding

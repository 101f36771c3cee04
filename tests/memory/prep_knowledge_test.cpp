// The prep knowledge view on a real listener.db: which entities a prep gathers (its people and
// topics, its title, its finished research, its stream, its people's employers), where each
// lands, and how facts are shown.
#include "memory/prep_knowledge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/uuid.h"
#include "db/agent_tasks.h"
#include "db/database.h"
#include "db/preps.h"
#include "db_test_support.h"
#include "support/temp_dir.h"

namespace qv::memory::prep_knowledge {
namespace {

using nlohmann::json;

// The tests fill a fresh database, ask get_prep_knowledge for the JSON view of one prep and
// compare it with expected text. Gathering runs each KnowledgeCase row: it creates the prep, ties
// it to stream s1, inserts the facts and research tasks, and reads the view last. summary squeezes
// that view into one line, so a row can state grouping and item count together. Labels and the
// error for an unknown prep have tests of their own.
struct Fact {
    std::string entity;
    std::string attribute;
    std::string value;
    // Left out, this is stored as NULL, which the view labels inferred.
    std::optional<std::string> source = std::nullopt;
    std::optional<std::string> stream_id = std::nullopt;
};

struct KnowledgeCase {
    const char* name;
    std::string title;
    std::optional<std::string> people;
    std::optional<std::string> topics;
    std::vector<Fact> facts;
    std::vector<std::string> researched;   // entities of finished research tasks of the prep
    std::string want;                      // "people | companies | topics" keys, then the item count
};

// GoogleTest finds this by argument-dependent lookup and prints the case name on a failure, where
// it would otherwise dump the raw bytes of the struct.
void PrintTo(const KnowledgeCase& c, std::ostream* os) { *os << c.name; }

struct KnowledgeTest : ::testing::Test {
    // dir must stay declared before db: db is opened from its path, and members are destroyed in
    // reverse order, so the database goes before its directory.
    qv::test::TempDir dir{"prep-knowledge"};
    db::Database db = qv::test::open_db(dir.path());
    const std::string prep = new_uuid_v4();

    // A failed insert ends this helper, not the calling test, which goes on without the fact.
    void add(const Fact& f) {
        ASSERT_TRUE(db.execute("INSERT INTO facts (id, entity, attribute, value, source, stream_id) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               {new_uuid_v4(), f.entity, f.attribute, f.value, f.source, f.stream_id}));
    }
    // The section keys of each group and the item count.
    static std::string summary(const json& view) {
        std::vector<std::string> groups;
        // This order is the column order of want. An empty group still adds an empty string, so
        // one person with one item gives "dana_reyes |  |  | 1". The view is const, so operator[]
        // cannot add a missing key: all three groups must be present.
        for (const char* group : {"people", "companies", "topics"}) {
            std::vector<std::string> keys;
            for (const auto& s : view["sections"][group]) keys.push_back(s["entity_key"]);
            groups.push_back(join(keys, ","));
        }
        return fmt::format("{} | {}", join(groups, " | "), view["total_items"].get<int>());
    }
};

struct Gathering : KnowledgeTest, ::testing::WithParamInterface<KnowledgeCase> {};

TEST_P(Gathering, SortsEntitiesIntoSections) {
    const auto& c = GetParam();
    ASSERT_TRUE(db::create_meeting_prep(db, prep, c.title, c.people, c.topics, "Close the deal"));
    // Facts carrying s1 are now gathered even when neither people nor topics name their entity.
    ASSERT_TRUE(db.execute("UPDATE meeting_prep SET stream_id = 's1' WHERE id = ?1", {prep}));
    for (const auto& f : c.facts) add(f);
    for (const auto& entity : c.researched) {
        auto id = db::add_agent_task(db, {.task_type = "research", .description = "look up", .prep_id = prep,
                                          .context = json{{"entity", entity}}.dump()});
        ASSERT_TRUE(id);
        ASSERT_TRUE(db.execute("UPDATE agent_tasks SET status = 'done' WHERE id = ?1", {*id}));
    }
    auto view = get_prep_knowledge(db, prep);
    ASSERT_TRUE(view) << view.error().describe();
    EXPECT_EQ(summary(*view), c.want);
    // has_content follows the items, not the sections: lee_park has a section but zero items, so
    // there the flag must be false.
    EXPECT_EQ((*view)["has_content"], (*view)["total_items"] != 0);
    EXPECT_EQ((*view)["goal"], "Close the deal");
}

// initech has a role fact and lands under people, while umbrella has hq and lands under topics.
// The employer value Acme Corp becomes the key acme_corp under companies, unless people already
// holds that key. With Dana Reyes listed, globex_corp and initech drop out, yet bob_smith and
// q3_plan arrive through s1, giving three items. In the last two rows three entities match the
// title, out of four and then out of nine; both count four items because ann_lee has two facts.
INSTANTIATE_TEST_SUITE_P(
    Cases, Gathering,
    ::testing::Values(
        KnowledgeCase{"empty_prep", "", std::nullopt, std::nullopt, {{"acme_corp", "hq", "Berlin"}}, {}, " |  |  | 0"},
        KnowledgeCase{"title_names_corp_company", "Globex renewal", std::nullopt, std::nullopt,
                      {{"globex_corp", "hq", "Springfield"}, {"initech", "hq", "Austin"}}, {},
                      " |  | globex_corp | 1"},
        KnowledgeCase{"two_word_entity_is_a_person", "Sync with Dana Reyes", std::nullopt, std::nullopt,
                      {{"dana_reyes", "hobby", "chess"}}, {}, "dana_reyes |  |  | 1"},
        KnowledgeCase{"empty_value_hidden_section_kept", "", "Lee Park", std::nullopt,
                      {{"lee_park", "note", ""}}, {}, "lee_park |  |  | 0"},
        KnowledgeCase{"employer_becomes_company", "", "Dana Reyes", "pricing",
                      {{"dana_reyes", "employer", "Acme Corp"}, {"acme_corp", "hq", "Berlin"},
                       {"pricing", "tier", "gold"}},
                      {}, "dana_reyes | acme_corp | pricing | 3"},
        KnowledgeCase{"employer_already_a_person", "", "Dana Reyes, Acme Corp", std::nullopt,
                      {{"dana_reyes", "employer", "Acme Corp"}, {"acme_corp", "hq", "Berlin"}}, {},
                      "dana_reyes,acme_corp |  |  | 2"},
        KnowledgeCase{"research_entities_without_people", "Zeta kickoff", std::nullopt, std::nullopt,
                      {{"initech", "role", "vendor"}, {"umbrella", "hq", "Raccoon"}}, {"initech", "umbrella", ""},
                      "initech |  | umbrella | 2"},
        KnowledgeCase{"people_listed_skip_title_and_research", "Globex renewal", "Dana Reyes", std::nullopt,
                      {{"dana_reyes", "hobby", "chess"},
                       {"globex_corp", "hq", "Springfield"},
                       {"initech", "role", "vendor"},
                       {"bob_smith", "role", "CTO", std::nullopt, "s1"},
                       {"q3_plan", "info", "ship it", std::nullopt, "s1"}},
                      {"initech"}, "dana_reyes,bob_smith |  | q3_plan | 3"},
        // A title that matches most entities reads the table in one pass, one that matches a
        // few looks them up: the same view.
        KnowledgeCase{"title_matches_most_entities", "Lee and Acme review", std::nullopt, std::nullopt,
                      {{"acme_corp", "hq", "Berlin"}, {"ann_lee", "role", "CFO"}, {"ann_lee", "bio", "Ex-bank"},
                       {"bo_lee", "note", "new"}, {"zed", "x", "y"}},
                      {}, "ann_lee,bo_lee |  | acme_corp | 4"},
        KnowledgeCase{"title_matches_a_few_entities", "Lee and Acme review", std::nullopt, std::nullopt,
                      {{"acme_corp", "hq", "Berlin"}, {"ann_lee", "role", "CFO"}, {"ann_lee", "bio", "Ex-bank"},
                       {"bo_lee", "note", "new"}, {"zed", "x", "y"}, {"x1", "x", "y"}, {"x2", "x", "y"},
                       {"x3", "x", "y"}, {"x4", "x", "y"}, {"x5", "x", "y"}},
                      {}, "ann_lee,bo_lee |  | acme_corp | 4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KnowledgeTest, ItemsCarryLabelsAndTheMissingPrepFails) {
    ASSERT_TRUE(db::create_meeting_prep(db, prep, "Renewal", "Ann Lee", std::nullopt, std::nullopt));
    add({"ann_lee", "job_title", "CFO", "web_search"});
    // With no WHERE clause this touches every row, so it must run before the second add, whose
    // fact has to stay without a note.
    ASSERT_TRUE(db.execute("UPDATE facts SET context_note = 'from the deck'"));
    add({"ann_lee", "", "likes tea", std::nullopt});
    auto view = get_prep_knowledge(db, prep);
    ASSERT_TRUE(view);
    const auto section = (*view)["sections"]["people"].at(0);
    EXPECT_EQ(section["entity"], "ann lee");
    const auto& items = section["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["attribute"], "info");
    EXPECT_EQ(items[0]["source"], "inferred");
    EXPECT_EQ(items[0]["context"], "");
    EXPECT_EQ(items[1]["attribute"], "job title");
    EXPECT_EQ(items[1]["source"], "researched");
    EXPECT_EQ(items[1]["context"], "from the deck");
    EXPECT_FALSE(items[1]["id"].get<std::string>().empty());

    // A prep without matching facts is a success with zero items, but an id that was not stored
    // must be an error.
    auto missing = get_prep_knowledge(db, new_uuid_v4());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Prep not found");
}

TEST(SourceLabel, ByExactNamesThenPrefixAndWord) {
    // user is an exact name and gives "you said", but user_approved does not inherit that and
    // falls back to inferred. websearch matches by its prefix, deep research by its word.
    const std::pair<const char*, const char*> cases[] = {
        {"meeting_note", "from notes"}, {"transcript", "from meeting"}, {"user", "you said"},
        {"ab", "inferred"},             {"web", "researched"},          {"websearch", "researched"},
        {"deep research", "researched"}, {"unknown", "inferred"},       {"user_approved", "inferred"}};
    for (const auto& [source, label] : cases) EXPECT_EQ(source_label(source), label) << source;
}

}  // namespace
}  // namespace qv::memory::prep_knowledge

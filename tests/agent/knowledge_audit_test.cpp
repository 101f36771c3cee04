// The knowledge audit through execute_tool on a real listener.db: each section's rule and the
// whole report's layout.
#include "agent/knowledge_audit.h"
#include "agent_fixture.h"

namespace qv::agent::test {
namespace {

struct KnowledgeAudit : AgentTest {
    // A fact too long to be vague unless a value is given.
    void fact(std::string_view entity, std::string_view attribute,
              std::string_view value = "a value long enough to say something", double importance = 0.5,
              int locked = 0) {
        exec("INSERT INTO facts (id, entity, attribute, value, importance, locked) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             {fmt::format("{}.{}", entity, attribute), entity, attribute, value, importance, locked});
    }
    void facts(std::string_view entity, int n) {
        for (int i = 0; i < n; ++i) fact(entity, fmt::format("a{}", i));
    }
};

TEST_F(KnowledgeAudit, AnEmptyStoreIsAllClean) {
    EXPECT_EQ(ok("audit_knowledge"), "KNOWLEDGE BASE: 0 facts across 0 entities\n\nMEETINGS: 0 total — all clean");
}

TEST_F(KnowledgeAudit, ReportsEverySectionInOrder) {
    facts("alpha_one", 1);
    facts("beta_two", 2);
    facts("gamma_three", 3);
    facts("a_bc", 3);
    facts("a bc", 3);
    facts("abc", 3);
    facts("abd", 3);
    fact("delta_co", "ceo", std::string(24, 'v'), 0.6);
    fact("delta_co", "cfo", std::string(25, 'w'), 0.6);
    fact("delta_co", "cto", "Lee", 0.9, 1);
    fact("delta_co", "coo", "Kim", 0.5);
    session("orphan");
    session("empty");
    exec("UPDATE sessions SET ended_at = datetime('now') WHERE id = 'empty'");
    std::string review_id = review("Is Dana the CEO?");
    ASSERT_TRUE(db::add_agent_task(db, {.task_type = "research", .description = "Research acme"}));

    EXPECT_EQ(ok("audit_knowledge"), fmt::format("KNOWLEDGE BASE: 22 facts across 8 entities\n"
                                                 "\nSHALLOW ENTITIES (need more research):\n"
                                                 "  alpha one (1 fact)\n"
                                                 "  beta two (2 facts)\n"
                                                 "\nPOSSIBLE DUPLICATES (may need merging):\n"
                                                 "  'a bc' vs 'a bc' (differ by 1 char)\n"
                                                 "\nVAGUE FACTS (need deepening):\n"
                                                 "  delta co.ceo = '{}' — could be more specific\n"
                                                 "\nMEETINGS: 2 total\n"
                                                 "  1 empty meeting (no recording) — safe to remove\n"
                                                 "  1 orphaned session (never ended, probably from a crash)\n"
                                                 "\nITEMS NEEDING YOUR APPROVAL:\n"
                                                 "  [{}] Is Dana the CEO?\n"
                                                 "\nBACKGROUND QUEUE: 1 task pending (will run during idle time)",
                                                 std::string(24, 'v'), review_id));
}

TEST_F(KnowledgeAudit, DuplicatesNeedFourBytesAndADistanceOfAtMostTwo) {
    struct Case {
        std::string a, b;
        bool listed;
    };
    const Case cases[] = {
        {"abc", "abd", false}, {"acme", "acne", true}, {"acme", "acmeco", true}, {"acme", "acmecorp", false},
        {"zeta", "zeta_", true},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM facts");
        facts(c.a, 3);
        facts(c.b, 3);
        EXPECT_EQ(ok("audit_knowledge").find("POSSIBLE DUPLICATES") != std::string::npos, c.listed) << c.a << c.b;
    }
}

TEST_F(KnowledgeAudit, ManyOfEachArePlural) {
    for (auto id : {"o1", "o2"}) session(id);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(db::add_agent_task(db, {.task_type = "research", .description = "r"}));
    std::string out = ok("audit_knowledge");
    EXPECT_TRUE(out.ends_with("\nMEETINGS: 2 total\n  2 orphaned sessions (never ended, probably from a crash)\n"
                              "\nBACKGROUND QUEUE: 3 tasks pending (will run during idle time)"))
        << out;
}

}  // namespace
}  // namespace qv::agent::test

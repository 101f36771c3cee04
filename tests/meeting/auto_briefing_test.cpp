// The auto-briefing on a real listener.db: domains of participants and related entities,
// their facts and people, watch patterns from contradictions, the open commitments naming a
// participant, and the one failure that fails the call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "meeting/auto_briefing.h"
#include "memory/domain_fixture.h"

namespace qv::meeting {
namespace {

using nlohmann::json;

struct AutoBriefing : memory::test::DomainTest {
    Result<BriefingPacket> brief(const std::vector<std::string>& participants) {
        return generate_auto_briefing(unloaded, db, participants, "Q3 review");
    }
    void built_at(const std::string& entity, const std::string& when) {
        ASSERT_TRUE(memory::domains::build_entity_domain(db, unloaded, entity));
        ASSERT_TRUE(db.execute("UPDATE domain_index SET last_built = ?1 WHERE entity = ?2", {when, entity}));
    }
};

TEST_F(AutoBriefing, NoParticipantsGiveTheEmptyPacketAndAnUnreadableIndexFails) {
    fact("acme_corp", "hq", "Berlin");
    commitment("Acme Corp", "Send the deck");
    auto packet = brief({});
    ASSERT_TRUE(packet) << packet.error().describe();
    EXPECT_TRUE(packet->empty());
    EXPECT_EQ(qv::test::count_rows(db, "domain_index"), 0);
    EXPECT_TRUE(log.contains("[briefing] Auto-generated: 0 facts, 0 people, 0 commitments, 0 watch patterns"));

    db.inject_fault({.sql_contains = "FROM domain_index ORDER BY last_built DESC"});
    EXPECT_FALSE(brief({"acme_corp"}));
}

TEST_F(AutoBriefing, PacketFromParticipantAndRelatedDomains) {
    for (int i = 0; i < 24; ++i) fact("acme_corp", fmt::format("a{:02}", i), fmt::format("v{}", i), 0.99 - 0.01 * i);
    fact("acme_corp", "", "", 0.975);   // third by importance: skipped, not replaced
    put({.id = "dana.title", .entity = "dana_reyes", .attribute = "job_title", .value = "CEO", .importance = 0.9,
         .created_ago = std::nullopt});
    put({.id = "dana.employer", .entity = "dana_reyes", .attribute = "employer", .value = "Acme", .importance = 0.8,
         .created_ago = std::nullopt});
    ASSERT_TRUE(db.execute("UPDATE facts SET created_at = CASE id WHEN 'dana.title' THEN '2024-05-01 10:00:00' "
                           "ELSE '2024-04-01 09:00:00' END WHERE entity = 'dana_reyes'"));
    fact("big_co", "size", "40 people", 0.6);
    ASSERT_TRUE(memory::domains::add_relationship(db, "acme_corp", "big_co", "partner of", 0.8, std::nullopt));
    ASSERT_TRUE(memory::domains::add_relationship(db, "dana_reyes", "acme_corp", "works at", 0.8, std::nullopt));
    built_at("acme_corp", "2024-06-03 00:00:00");
    built_at("dana_reyes", "2024-06-02 00:00:00");
    built_at("big_co", "2024-06-01 00:00:00");
    ASSERT_TRUE(db.execute(
        R"(UPDATE domain_index SET contradictions = '[["f1","f2","Budget  figures conflict across documents"]]'
           WHERE entity = 'acme_corp')"));
    commitment("Lee", "Send Acme Corp the contract");
    commitment("Kim", "Book the room");

    auto packet = brief({"acme_corp", "dana_reyes"});
    ASSERT_TRUE(packet) << packet.error().describe();

    std::vector<std::string> keys;
    for (const auto& f : packet->facts) keys.push_back(f.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"acme_corp.a00", "acme_corp.a01", "acme_corp.a02", "acme_corp.a03",
                                              "acme_corp.a04", "acme_corp.a05", "acme_corp.a06", "acme_corp.a07",
                                              "acme_corp.a08", "dana_reyes.job_title", "dana_reyes.employer",
                                              "big_co.size"}));
    EXPECT_EQ(packet->facts.front(), (BriefingFact{"acme_corp.a00", "v0", "domain:acme corp", "Q3 review", 0.99}));
    EXPECT_EQ(packet->facts.back(), (BriefingFact{"big_co.size", "40 people", "domain:big co", "Q3 review", 0.6}));

    ASSERT_EQ(packet->people.size(), 2u);
    EXPECT_EQ(packet->people[0].name, "acme corp");
    EXPECT_EQ(packet->people[0].role, "");
    EXPECT_TRUE(packet->people[0].history.starts_with("Last interaction: ")) << packet->people[0].history;
    EXPECT_EQ(packet->people[1], (BriefingPerson{"dana reyes", "CEO", "", "Last interaction: 2024-05-01 10:00:00"}));

    EXPECT_EQ(packet->watch_for, (std::vector<WatchPattern>{{"Budget|figures|conflict", "contradiction",
                                                             "Budget  figures conflict across documents"}}));
    EXPECT_EQ(packet->open_commitments, (std::vector<OpenCommitment>{{"Lee", "Send Acme Corp the contract", "open"}}));
    EXPECT_TRUE(packet->talking_points.empty() && packet->anticipated_questions.empty() &&
                packet->strategies.empty() && packet->knowledge_gaps.empty() && packet->research_summary.empty());
    EXPECT_TRUE(log.contains("[briefing] Auto-generated: 12 facts, 2 people, 1 commitments, 1 watch patterns"));
}

TEST_F(AutoBriefing, AParticipantWithoutADomainStillSelectsCommitments) {
    commitment("Dana Reyes", "Review pricing");
    auto packet = brief({"dana_reyes"});
    ASSERT_TRUE(packet);
    EXPECT_TRUE(packet->people.empty());
    EXPECT_EQ(packet->open_commitments, (std::vector<OpenCommitment>{{"Dana Reyes", "Review pricing", "open"}}));
}

TEST(AutoBriefingCommitments, ParticipantNamedInOwnerOrDescription) {
    const std::vector<json> rows = {
        {{"owner", "Lee"}, {"description", "Call ACME CORP about renewal"}, {"status", "open"}},
        {{"owner", "Acme Corp team"}, {"description", "Ship it"}},   // no status: "open"
        {{"owner", "Kim"}, {"description", "Unrelated"}, {"status", "open"}},
        {{"owner", "acme corp"}, {"status", "open"}},                // no description: never
        {{"owner", nullptr}, {"description", "acme corp pricing"}},   // no text owner: never
        {{"owner", "Dana"}, {"description", "Reply to Acme Corp"}, {"status", 3}},   // not text: "open"
        {{"owner", "Sam"}, {"description", "Reply to acme_corp"}, {"status", "open"}},
    };
    EXPECT_EQ(participant_commitments({"acme_corp"}, rows),
              (std::vector<OpenCommitment>{{"Lee", "Call ACME CORP about renewal", "open"},
                                           {"Acme Corp team", "Ship it", "open"},
                                           {"Dana", "Reply to Acme Corp", "open"}}));
    EXPECT_TRUE(participant_commitments({}, rows).empty());
}

}  // namespace
}  // namespace qv::meeting

// Knowledge domains in use: live detection with a hand-driven clock, the context block, and
// the idle upkeep run on a real listener.db with the scripted model double.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "domain_fixture.h"
#include "memory/domain_prompts.h"
#include "support/temp_dir.h"

namespace qv::memory::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The id is the entity name behind an "entity:" prefix, so a name passed in related needs the same
// prefix to point at another domain, as {"entity:acme"} does.
DomainPack domain(const std::string& entity, std::vector<std::string> keywords,
                  std::vector<std::string> related = {}) {
    DomainPack d;
    d.id = "entity:" + entity;
    d.entity = entity;
    d.name = entity;
    d.briefing_text = "About " + entity + ".";
    d.keywords = std::move(keywords);
    d.related_domains = std::move(related);
    return d;
}

// The active list is the state that carries over between calls: detect passes it in and the
// detector rewrites it. A test that makes several calls therefore sees the effect of earlier ones
// unless it clears the list, and time moves only when the test advances the clock.
struct Detection : ::testing::Test {
    ManualClock clock;
    std::vector<ActiveDomain> active;

    std::vector<std::string> detect(std::string_view text, const std::vector<DomainPack>& domains) {
        return domains::detect_active_domains(text, domains, active, clock);
    }
    // Scores come out in the order of the active list, highest first. The tests can compare them
    // exactly because unfaded scores are sums of small whole numbers.
    std::vector<double> scores() const {
        std::vector<double> out;
        for (const auto& a : active) out.push_back(a.score);
        return out;
    }
};

// Each keyword hit is worth 10. Acme matches both of its keywords and gets 20, while bolt matches
// one of two and gets 10, so a keyword that misses costs nothing.
TEST_F(Detection, KeywordHitsActivateAndARelatedDomainAloneDoesNot) {
    const std::vector<DomainPack> domains = {domain("acme", {"Acme Corp", "revenue"}),
                                             domain("bolt", {"bolt", "zzzzz"}),
                                             domain("cask", {"cask"}, {"entity:acme"})};
    EXPECT_EQ(detect("ACME CORP said revenue is up; Bolt too.", domains),
              (std::vector<std::string>{"entity:acme", "entity:bolt"}));
    EXPECT_EQ(scores(), (std::vector<double>{20.0, 10.0}));

    // Already active: 5 each; cask gets 3 from active acme and stays out.
    clock.advance(60s);
    EXPECT_EQ(detect("nothing relevant", domains), (std::vector<std::string>{"entity:acme", "entity:bolt"}));
    EXPECT_EQ(scores(), (std::vector<double>{5.0, 5.0}));

    // Text is lower-cased by Unicode rules before matching.
    active.clear();
    // The upper-case Ä takes two bytes in UTF-8, so lower-casing only ASCII letters would leave it
    // unchanged and the keyword "ärger" would miss.
    EXPECT_EQ(detect("ÄRGER bei Cask", {domain("aerger", {"ärger"}), domain("cask", {"cask"})}),
              (std::vector<std::string>{"entity:aerger", "entity:cask"}));
}

// The keyword test is a plain substring test of the lower-cased text, wherever the keyword
// stands and however long it is.
TEST_F(Detection, AKeywordHitsAnywhereInTheText) {
    struct Case {
        std::string text, keyword;
        bool hit;
    };
    // Near misses sit beside the hits: a text one letter short of the keyword, or a keyword with
    // one letter more than the text. In the text of many a's and a final b, a match begun at the
    // first a fails on the last letter, so the search has to start again one place further on.
    const std::vector<Case> cases = {
        {"renewal", "renewal", true},
        {"the renewal", "renewal", true},
        {"renewa", "renewal", false},
        {"we talked about the quarterly renewals", "quarterly renewal", true},
        {"quarterly renewa", "quarterly renewal", false},
        {"quarterly renewal", "quarterly renewals", false},
        {"x", "x", true},
        {"ab", "b", true},
        {"ab", "c", false},
        {"end: acme", "acme", true},
        {"acm", "acme", false},
        {"Über die Straße", "straße", true},
        {"aaaaaaaaab", "aaaaaaaab", true},
        {"aaaaaaaaa", "aaaaaaaab", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.keyword);
        // Without this, a domain hit in one case would still be active in the next and be returned
        // on its bonus of 5, which would turn an expected miss into a hit.
        active.clear();
        EXPECT_EQ(detect(c.text, {domain("d", {c.keyword})}).size(), c.hit ? 1u : 0u);
    }
}

// The age is counted from activation, and a call that merely keeps a domain does not restart it.
// The quiet call at 299 s returns both, yet at 301 s bolt is gone; acme is back only because the
// text names it.
TEST_F(Detection, AnActiveDomainExpiresAfterFiveMinutesAndComesBackWhileMentioned) {
    const std::vector<DomainPack> domains = {domain("acme", {"acme"}), domain("bolt", {"bolt"})};
    detect("acme and bolt", domains);
    const auto start = clock.steady_now();

    clock.advance(299s);
    EXPECT_EQ(detect("quiet", domains), (std::vector<std::string>{"entity:acme", "entity:bolt"}));
    clock.advance(2s);
    EXPECT_EQ(detect("acme only", domains), std::vector<std::string>{"entity:acme"});
    ASSERT_EQ(active.size(), 1u);
    // The mention in the expiring call starts a new activation, so acme has a fresh five minutes
    // from here.
    EXPECT_EQ(active[0].activated_at, clock.steady_now());
    EXPECT_NE(active[0].activated_at, start);
    // One keyword hit gives 10 and having been active gives 5, although the old activation ends in
    // this same call.
    EXPECT_EQ(active[0].score, 15.0);   // the already-active bonus counts in the expiring call
}

// One entry of the active list whose domain is no longer among the known ones. The age is the time
// since its activation, and the name becomes part of the test name, so it may hold only letters,
// digits and underscores.
struct FadeCase {
    const char* name;
    double score;
    std::chrono::seconds age;
    bool kept;
};

class DetectionFade : public Detection, public ::testing::WithParamInterface<FadeCase> {};

TEST_P(DetectionFade, AMissingDomainFadesUntilTwoUnlessYoung) {
    const auto& c = GetParam();
    active.push_back({"entity:gone", clock.steady_now() - c.age, c.score});
    // The one known domain has a keyword that the text lacks, so any id returned can only be the
    // missing domain.
    auto ids = detect("anything", {domain("acme", {"zzz"})});
    EXPECT_EQ(!ids.empty(), c.kept);
    if (c.kept) {
        EXPECT_DOUBLE_EQ(active[0].score, c.score * 0.85);
    }
}

// The limit of two applies to the score after fading: 2.4 * 0.85 = 2.04 stays, 2.35 * 0.85 =
// 1.9975 goes. An age under 30 s spares a low score, so 2.2, which fades to 1.87, stays at 29 s
// and goes at 30 s. Past five minutes even 50 does not help.
INSTANTIATE_TEST_SUITE_P(Live, DetectionFade,
                         ::testing::Values(FadeCase{"fades", 10.0, 60s, true},
                                           FadeCase{"just_above_two", 2.4, 60s, true},
                                           FadeCase{"below_two_goes", 2.35, 60s, false},
                                           FadeCase{"young_stays_below_two", 2.2, 29s, true},
                                           FadeCase{"thirty_seconds_is_not_young", 2.2, 30s, false},
                                           FadeCase{"expired_whatever_the_score", 50.0, 301s, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// d6 hits twice and scores 20, so it moves from last to first. The other five tie at 10, and d5,
// the last of them in the list, is the one cut.
TEST_F(Detection, KeepsTheFiveHighestAndTiesInListOrder) {
    std::vector<DomainPack> domains;
    for (const char* e : {"d1", "d2", "d3", "d4", "d5"}) domains.push_back(domain(e, {"hit"}));
    domains.push_back(domain("d6", {"hit", "more"}));
    EXPECT_EQ(detect("hit more", domains),
              (std::vector<std::string>{"entity:d6", "entity:d1", "entity:d2", "entity:d3", "entity:d4"}));
    // The cut applies to the stored list as well as to the returned ids, so d5 gets no
    // already-active bonus in the next call.
    EXPECT_EQ(active.size(), 5u);
}

TEST(DomainContext, SectionsInOrderOnceEach) {
    DomainPack a = domain("acme", {}), b = domain("bolt", {}), c = domain("cask", {});
    // Acme stands in both lists passed below. Its summary is written once, at its first place, but
    // its contradiction is taken from each list, which is why the expected text has that line
    // twice.
    a.contradictions = {{"f1", "f2", "Revenue 12M vs 15M"}};
    const std::string both =
        "## acme\nAbout acme.\n\n## bolt\nAbout bolt.\n\n## Open Items\n- call Dana\n\n## cask\nAbout cask.\n\n"
        "## Specific Details\nQ3 numbers\n\n## Contradictions to Watch\n- Revenue 12M vs 15M\n- Revenue 12M vs 15M\n\n";
    // Open items come between the first list's domains and the second's; details and
    // contradictions follow at the end. The later calls show that an empty part leaves out its
    // heading too, and that empty details count the same as none.
    EXPECT_EQ(domains::assemble_domain_context({a, b}, {b, c, a}, "- call Dana", "Q3 numbers"), both);
    EXPECT_EQ(domains::assemble_domain_context({b}, {c}, "", std::nullopt),
              "## bolt\nAbout bolt.\n\n## cask\nAbout cask.\n\n");
    EXPECT_EQ(domains::assemble_domain_context({b}, {}, "", ""), "## bolt\nAbout bolt.\n\n");
    EXPECT_EQ(domains::assemble_domain_context({}, {}, "", std::nullopt), "");
}

// ---- the idle run ---------------------------------------------------------------------------

struct IdleRun : DomainTest {
    void SetUp() override { settle_readiness(); }
    // A failed run is reported here with its error, and the test goes on with an all-zero summary.
    // ASSERT_TRUE cannot be used because it returns without a value.
    IdleIntelligenceSummary run() {
        auto s = domains::run_idle_intelligence(db, engine);
        EXPECT_TRUE(s) << (s ? "" : s.error().describe());
        return s.value_or(IdleIntelligenceSummary{});
    }
    std::vector<std::string> entities() { return facts.list_entities().value(); }
};

// Both facts are due for upkeep: "old" is unused and past ninety days, "stale" was last used over
// two weeks ago. Two remaining rows and an unchanged confidence show that even the steps that need
// no model are skipped.
TEST_F(IdleRun, WithoutAModelNothingChanges) {
    put({.id = "old", .entity = "acme", .created_ago = 100 * kDay});
    put({.id = "stale", .entity = "acme", .attribute = "b", .accessed_ago = 20 * kDay, .access_count = 1});
    EXPECT_EQ(domains::run_idle_intelligence(db, unloaded).value(), IdleIntelligenceSummary{});
    EXPECT_EQ(rows(), 2);
    EXPECT_EQ(confidence("stale"), 0.5);
    EXPECT_TRUE(log.lines_starting("[idle]").empty());
}

// Decay multiplies confidence by 0.95, so 0.5 becomes 0.475. A fact already at 0.1 is neither
// lowered nor counted, while 0.11 still drops to 0.1045. A fact that was never used has no last
// use to measure from and keeps its value.
TEST_F(IdleRun, DecaysOnlyUnlockedFactsUnusedForTwoWeeks) {
    put({.id = "used_15d", .entity = "a", .attribute = "1", .accessed_ago = 15 * kDay, .access_count = 1});
    put({.id = "locked", .entity = "a", .attribute = "2", .locked = true, .accessed_ago = 15 * kDay,
         .access_count = 1});
    put({.id = "used_13d", .entity = "a", .attribute = "3", .accessed_ago = 13 * kDay, .access_count = 1});
    put({.id = "never_used", .entity = "a", .attribute = "4"});
    put({.id = "floor", .entity = "a", .attribute = "5", .confidence = 0.1, .accessed_ago = 15 * kDay,
         .access_count = 1});
    put({.id = "above_floor", .entity = "a", .attribute = "6", .confidence = 0.11, .accessed_ago = 15 * kDay,
         .access_count = 1});
    EXPECT_EQ(run().facts_decayed, 2u);
    EXPECT_DOUBLE_EQ(confidence("used_15d"), 0.475);
    EXPECT_DOUBLE_EQ(confidence("above_floor"), 0.11 * 0.95);
    for (const char* id : {"locked", "used_13d", "never_used"}) EXPECT_EQ(confidence(id), 0.5) << id;
    EXPECT_EQ(confidence("floor"), 0.1);
}

TEST_F(IdleRun, ArchivesNeverUsedFactsOlderThanNinetyDays) {
    // One entity each, so no domain is rebuilt.
    put({.id = "unused_91d", .entity = "e1", .created_ago = 91 * kDay});
    // A single use is enough to keep a fact of any age out of the archive, and so is the lock on
    // the next one.
    put({.id = "used_once", .entity = "e2", .created_ago = 400 * kDay, .access_count = 1});
    put({.id = "locked", .entity = "e3", .locked = true, .created_ago = 400 * kDay});
    put({.id = "unused_89d", .entity = "e4", .created_ago = 89 * kDay});
    const auto s = run();
    EXPECT_EQ(s.facts_archived, 1u);
    EXPECT_EQ(rows("id = 'unused_91d'"), 0);
    EXPECT_EQ(archived("id = 'unused_91d' AND superseded_by IS NULL"), 1);
    EXPECT_EQ(rows(), 3);
    EXPECT_TRUE(log.contains("[idle] Intelligence run: 0 domains rebuilt, 0 facts decayed, 1 archived, "
                             "0 entities merged"));
}

// The fault lets the first copy through and fails the second. That fact still uses up one of the
// fifty places, so 49 are archived, and 6 rows stay: the failed one and the five beyond the limit.
TEST_F(IdleRun, ArchivesFiftyAtMostAndKeepsAFactWhoseCopyFailed) {
    for (int i = 0; i < 55; ++i)
        put({.id = fmt::format("f{:02}", i), .entity = "a", .attribute = fmt::format("{}", i),
             .created_ago = 100 * kDay});
    db.inject_fault({.sql_contains = "INSERT INTO facts_archive", .skip = 1});
    EXPECT_EQ(run().facts_archived, 49u);
    EXPECT_EQ(rows(), 6);
    EXPECT_EQ(archived(), 49);
    // Every fact that left has its copy.
    EXPECT_EQ(qv::test::int_of(db, "SELECT COUNT(*) FROM facts_archive WHERE id IN (SELECT id FROM facts)"), 0);
}

// abc and abd are one edit apart but too short, and acme is five edits from the longer names. Only
// acme_corp and acme_crop are left; swapped letters count as two edits, hence the distance of 2.
TEST_F(IdleRun, OnlyNamesWithinTwoEditsAndFourBytesAreQuestioned) {
    for (const char* e : {"abc", "abd", "acme", "acme_corp", "acme_crop"}) put({.id = e, .entity = e});
    srv.push({.body = qv::test::chat_reply("NEW")});
    EXPECT_EQ(run().entities_merged, 0u);
    ASSERT_EQ(chat_count(), 1u);
    const json sent = last_chat();
    EXPECT_EQ(sent["messages"][0]["content"], std::string(kEntityMatchSystem));
    // The line above compares the prompt with its own constant and would pass after any edit to
    // it; the fixed length makes most such edits show up.
    EXPECT_EQ(kEntityMatchSystem.size(), 241u);
    EXPECT_EQ(sent["messages"][1]["content"], "New: acme_corp\nExisting: acme_crop (distance: 2)");
    EXPECT_EQ(sent["max_tokens"], 100);
    EXPECT_EQ(sent["temperature"], 0.0);
}

struct MergeCase {
    const char* name;
    std::string reply;
    int corp_facts;
    int crop_facts;
    std::vector<std::string> left;   // the entities after the run
};

class IdleMerge : public IdleRun, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(IdleMerge, TheNamedPairMergesFewerFactsIntoMore) {
    const auto& c = GetParam();
    for (int i = 0; i < c.corp_facts; ++i)
        put({.id = fmt::format("corp{}", i), .entity = "acme_corp", .attribute = fmt::format("{}", i)});
    // The offset of 10 keeps the attributes of the two entities apart, so a merge never brings
    // together two facts for the same attribute and the row count stays the sum of both.
    for (int i = 0; i < c.crop_facts; ++i)
        put({.id = fmt::format("crop{}", i), .entity = "acme_crop", .attribute = fmt::format("{}", i + 10)});
    srv.push({.body = qv::test::chat_reply(c.reply)});
    const bool merges = c.left.size() == 1;
    EXPECT_EQ(run().entities_merged, merges ? 1u : 0u);
    EXPECT_EQ(entities(), c.left);
    EXPECT_EQ(rows(), c.corp_facts + c.crop_facts);
    EXPECT_EQ(chat_count(), 1u);
}

// The reply decides whether the pair merges, and the fact counts decide the direction: naming
// acme_crop with one fact against two still leaves acme_corp. Only on a tie does the named one
// win. Case, outer spaces, quotes and a space in place of the underscore do not matter.
INSTANTIATE_TEST_SUITE_P(
    Idle, IdleMerge,
    ::testing::Values(MergeCase{"named_with_more_facts", "MATCH: acme_corp", 2, 1, {"acme_corp"}},
                      MergeCase{"named_with_fewer_facts", "match: acme_crop", 2, 1, {"acme_corp"}},
                      MergeCase{"tie_goes_to_the_named_one", "  MATCH: \"acme_crop\"  ", 1, 1, {"acme_crop"}},
                      MergeCase{"spaced_name_counts", "MATCH: Acme Corp", 1, 1, {"acme_corp"}},
                      MergeCase{"somebody_else_merges_nothing", "MATCH: somebody else", 2, 1,
                                {"acme_corp", "acme_crop"}},
                      MergeCase{"five_bytes_is_no_match", "Match", 2, 1, {"acme_corp", "acme_crop"}},
                      MergeCase{"new", "NEW", 2, 1, {"acme_corp", "acme_crop"}}),
    [](const auto& info) { return std::string(info.param.name); });

// All three names are one edit apart, which makes three pairs. Once acme_corq is merged, its pair
// with acme_cors is dropped, so two questions are asked instead of three. The old name still
// resolves to the one that took it over.
TEST_F(IdleRun, AMergedNameTakesPartInNoLaterPair) {
    put({.id = "corp1", .entity = "acme_corp", .attribute = "1"});
    put({.id = "corp2", .entity = "acme_corp", .attribute = "2"});
    put({.id = "corq", .entity = "acme_corq", .attribute = "3"});
    put({.id = "cors", .entity = "acme_cors", .attribute = "4"});
    srv.push({.body = qv::test::chat_reply("MATCH: acme_corp")});
    srv.push({.body = qv::test::chat_reply("NEW")});
    EXPECT_EQ(run().entities_merged, 1u);
    ASSERT_EQ(chat_count(), 2u);
    EXPECT_EQ(last_chat()["messages"][1]["content"], "New: acme_corp\nExisting: acme_cors (distance: 1)");
    EXPECT_EQ(entities(), (std::vector<std::string>{"acme_corp", "acme_cors"}));
    EXPECT_EQ(facts.resolve_entity("acme_corq"), "acme_corp");
}

TEST_F(IdleRun, AFailedMergeIsNotCounted) {
    const std::vector<std::string> stems = {"apple", "grape", "lemon", "mango", "olive", "peach"};
    for (const auto& s : stems) {
        put({.id = s + "1", .entity = s + "_x", .attribute = "1"});
        put({.id = s + "2", .entity = s + "_x", .attribute = "2"});
        put({.id = s + "3", .entity = s + "_y", .attribute = "3"});
        srv.push({.body = qv::test::chat_reply("MATCH: " + s + "_x")});
    }
    // The fault hits the first merge, apple, and the other five go through. The failure takes no
    // place in the limit of five, so the sixth question is still asked, and both apple names
    // remain.
    db.inject_fault({.sql_contains = "UPDATE facts SET entity"});
    EXPECT_EQ(run().entities_merged, 5u);
    EXPECT_EQ(chat_count(), 6u);   // the first merge failed and is not counted
    EXPECT_EQ(log.lines_starting("[idle] Merge of apple_y into apple_x failed: ").size(), 1u);
    EXPECT_EQ(entities(), (std::vector<std::string>{"apple_x", "apple_y", "grape_x", "lemon_x", "mango_x", "olive_x",
                                                    "peach_x"}));
}

// Six pairs are ready to merge, but the sixth question is never sent once five have succeeded.
// Twelve names less five leaves seven, and peach, last in name order, keeps both of its own.
TEST_F(IdleRun, StopsAtFiveMerges) {
    const std::vector<std::string> stems = {"apple", "grape", "lemon", "mango", "olive", "peach"};
    for (const auto& s : stems) {
        put({.id = s + "1", .entity = s + "_x", .attribute = "1"});
        put({.id = s + "2", .entity = s + "_y", .attribute = "2"});
        srv.push({.body = qv::test::chat_reply("MATCH: " + s + "_x")});
    }
    EXPECT_EQ(run().entities_merged, 5u);
    EXPECT_EQ(chat_count(), 5u);
    auto left = entities();
    EXPECT_EQ(std::count(left.begin(), left.end(), "peach_y"), 1);
    EXPECT_EQ(left.size(), 7u);
}

// The merge questions are asked with the handle free: another thread's read is answered first.
TEST_F(IdleRun, ASlowMergeQuestionHoldsNoLockOnTheHandle) {
    put({.id = "corp", .entity = "acme_corp"});
    put({.id = "crop", .entity = "acme_crop"});
    srv.push({.body = qv::test::chat_reply("NEW"), .delay = 3s});
    // The future from std::async waits for its thread when destroyed, so if the assertion below
    // returns early, the run still ends before the fixture goes away.
    auto idle = std::async(std::launch::async, [&] { return domains::run_idle_intelligence(db, engine); });
    ASSERT_TRUE(qv::test::wait_until([&] { return chat_count() == 1; }));
    EXPECT_EQ(facts.count().value(), 2);
    // The order matters: the request has arrived, the read has returned, and the run is still
    // waiting for its delayed reply. Had the run held the handle, the count would have blocked
    // until the reply came.
    EXPECT_EQ(idle.wait_for(0s), std::future_status::timeout) << "the read waited for the reply";
    EXPECT_TRUE(idle.get());
}

}  // namespace
}  // namespace qv::memory::test

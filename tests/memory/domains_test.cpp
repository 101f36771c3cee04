// Building and reading knowledge domains on a real listener.db: keywords, the facts hash that
// decides whether a domain is rebuilt, the briefing (the model's reply or the fallback line),
// open items, relationships, the rebuild pass and the index reader.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "db/commitments.h"
#include "domain_fixture.h"
#include "support/temp_dir.h"

namespace qv::memory::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Domains : DomainTest {};

struct KeywordCase {
    const char* name;
    std::string entity;
    std::vector<std::string> values;
    std::vector<std::string> want;
};

class DomainKeywords : public DomainTest, public ::testing::WithParamInterface<KeywordCase> {};

TEST_P(DomainKeywords, NameThenLongPartsThenValueWords) {
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.values.size(); ++i)
        fact(c.entity, fmt::format("a{:02}", i), c.values[i], 0.9 - 0.01 * i);
    auto pack = domains::build_entity_domain(db, unloaded, c.entity);
    ASSERT_TRUE(pack && *pack);
    EXPECT_EQ((*pack)->keywords, c.want);
    EXPECT_EQ(json::parse(domain_col("keywords", c.entity)), json(c.want));
}

std::vector<std::string> many_words() {
    std::vector<std::string> out;
    for (char c = 'a'; c <= 'z'; ++c) out.push_back(std::string(5, c));
    return out;
}

std::vector<std::string> first_words(std::size_t n) {
    auto all = many_words();
    all.resize(n);
    return all;
}

INSTANTIATE_TEST_SUITE_P(
    Build, DomainKeywords,
    ::testing::Values(
        KeywordCase{"single_part_repeats_the_name", "acme", {"x"}, {"acme", "acme"}},
        KeywordCase{"short_parts_are_left_out", "big_co", {"x"}, {"big co"}},
        KeywordCase{"value_words_trimmed_lowered_and_long_enough",
                    "acme",
                    {"Revenue: $12M, growing (fast)!"},
                    {"acme", "acme", "revenue", "growing"}},
        KeywordCase{"first_occurrence_only_across_facts",
                    "acme_corp",
                    {"Growing GROWING", "«Straße» growing"},
                    {"acme corp", "acme", "corp", "growing", "straße"}},
        KeywordCase{"twenty_at_most_in_order",
                    "zeta",
                    {fmt::format("{}", fmt::join(first_words(10), " ")),
                     fmt::format("{}", fmt::join(many_words(), " "))},
                    [] {
                        std::vector<std::string> want{"zeta", "zeta"};
                        for (auto& w : first_words(18)) want.push_back(w);
                        return want;
                    }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Domains, FallbackBriefingAndStoredRowWithoutAModel) {
    fact("acme_corp", "hq", "Berlin", 0.5);
    fact("acme_corp", "founded", "2019", 0.9);
    auto pack = domains::build_entity_domain(db, unloaded, "acme_corp");
    ASSERT_TRUE(pack && *pack) << (pack ? "" : pack.error().describe());
    const DomainPack& p = **pack;
    EXPECT_EQ(p.briefing_text, "acme corp: founded = 2019; hq = Berlin");
    EXPECT_EQ(p.id, "entity:acme_corp");
    EXPECT_EQ(p.name, "acme corp");
    // SipHash-1-3 of "acme_corp\xff" "founded\xff" "2019\xff" ... as another implementation computes it.
    EXPECT_EQ(p.facts_hash, "5556482be41f8f34");
    EXPECT_EQ(p.facts, (std::vector<FactRef>{{"acme_corp.founded", "acme_corp", "founded", "2019", 0.9},
                                             {"acme_corp.hq", "acme_corp", "hq", "Berlin", 0.5}}));
    ASSERT_TRUE(p.last_built);
    EXPECT_TRUE(p.last_built->ends_with("+00:00")) << *p.last_built;

    EXPECT_EQ(qv::test::text_of(db, "SELECT id || '|' || name || '|' || briefing_text || '|' || fact_ids || '|' || "
                                    "facts_hash || '|' || related_domains || '|' || contradictions FROM domain_index"),
              "entity:acme_corp|acme corp|acme corp: founded = 2019; hq = Berlin|"
              "[\"acme_corp.founded\",\"acme_corp.hq\"]|5556482be41f8f34|[]|[]");
    EXPECT_EQ(domain_col("length(last_built)", "acme_corp"), "19");
    EXPECT_TRUE(log.contains("[domains] Built entity domain: acme_corp (2 facts)"));
    EXPECT_EQ(chat_count(), 0u);
}

TEST_F(Domains, UnchangedFactsWriteNothingAndAnEmptiedHashRebuildsTheSame) {
    fact("acme", "hq", "Berlin");
    EXPECT_EQ(domains::build_entity_domain(db, unloaded, "nobody").value(), std::nullopt);
    ASSERT_TRUE(domains::build_entity_domain(db, unloaded, "acme").value());
    const std::string hash = domain_col("facts_hash", "acme");
    ASSERT_TRUE(db.execute("UPDATE domain_index SET briefing_text = 'kept', last_built = 'then'"));

    // Even the fallback briefing stays while the facts are the same; a model is not asked.
    settle_readiness();
    EXPECT_EQ(domains::build_entity_domain(db, engine, "acme").value(), std::nullopt);
    EXPECT_EQ(domain_col("briefing_text || '|' || last_built", "acme"), "kept|then");
    EXPECT_EQ(chat_count(), 0u);

    ASSERT_TRUE(db.execute("UPDATE domain_index SET facts_hash = ''"));
    auto again = domains::build_entity_domain(db, unloaded, "acme");
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->facts_hash, hash);
    EXPECT_EQ(domain_col("facts_hash || '|' || briefing_text", "acme"), hash + "|acme: hq = Berlin");

    fact("acme", "ceo", "Dana");
    ASSERT_TRUE(domains::build_entity_domain(db, unloaded, "acme").value());
    EXPECT_NE(domain_col("facts_hash", "acme"), hash);
    EXPECT_EQ(qv::test::count_rows(db, "domain_index"), 1);
}

TEST_F(Domains, TheModelWritesTheBriefingFromFactsRelationsAndOpenItems) {
    fact("acme_corp", "founded", "2019", 0.9);
    fact("acme_corp", "hq", "Berlin", 0.5);
    ASSERT_TRUE(domains::add_relationship(db, "acme_corp", "big_co", "partner of", 0.8, "s1"));
    commitment("Dana", "Send the ACME CORP deck");
    commitment("Lee", "Book the room");
    commitment("Acme Corp team", "Sign the order");
    ASSERT_TRUE(db.execute("UPDATE commitments SET status = 'completed' WHERE owner = 'Lee'"));
    settle_readiness();
    srv.push({.body = qv::test::chat_reply("Acme Corp, founded 2019, is based in Berlin.")});

    auto pack = domains::build_entity_domain(db, engine, "acme_corp");
    ASSERT_TRUE(pack && *pack);
    EXPECT_EQ((*pack)->briefing_text, "Acme Corp, founded 2019, is based in Berlin.");
    EXPECT_EQ(domain_col("briefing_text", "acme_corp"), "Acme Corp, founded 2019, is based in Berlin.");
    EXPECT_EQ((*pack)->related_domains, std::vector<std::string>{"entity:big_co"});

    ASSERT_EQ(chat_count(), 1u);
    const json sent = last_chat();
    EXPECT_EQ(sent["max_tokens"], 500);
    EXPECT_FLOAT_EQ(sent["temperature"].get<float>(), 0.3f);
    EXPECT_EQ(sent["messages"][0]["role"], "system");
    EXPECT_EQ(sent["messages"][1]["content"],
              "Entity: acme corp\n\nFacts:\n- acme_corp.founded = 2019\n- acme_corp.hq = Berlin\n\n"
              "Relationships: acme corp partner of big co\n\n"
              "Open items:\nAcme Corp team: Sign the order\nDana: Send the ACME CORP deck");
}

TEST_F(Domains, AFailedRequestFallsBackAndTheModelSeesThirtyFacts) {
    for (int i = 0; i < 35; ++i) fact("acme", fmt::format("a{:02}", i), fmt::format("v{}", i), 0.9 - 0.01 * i);
    settle_readiness();
    srv.push({.status = 500, .body = R"({"error":{"code":500,"message":"boom"}})"});
    auto pack = domains::build_entity_domain(db, engine, "acme");
    ASSERT_TRUE(pack && *pack);
    EXPECT_EQ((*pack)->briefing_text, "acme: a00 = v0; a01 = v1; a02 = v2; a03 = v3; a04 = v4");
    EXPECT_EQ((*pack)->facts.size(), 35u);
    const std::string user = last_chat()["messages"][1]["content"];
    EXPECT_NE(user.find("- acme.a29 = v29\n"), std::string::npos);
    EXPECT_EQ(user.find("a30"), std::string::npos);
    EXPECT_TRUE(log.contains("[domains] Built entity domain: acme (35 facts)"));
}

TEST_F(Domains, RelationshipsKeepTheFirstRowAndAreReadBothWays) {
    ASSERT_TRUE(domains::add_relationship(db, "acme", "dana", "employs", 0.9, std::nullopt));
    ASSERT_TRUE(domains::add_relationship(db, "acme", "dana", "employs", 0.2, "s2"));
    ASSERT_TRUE(domains::add_relationship(db, "dana", "acme", "employs", 0.5, std::nullopt));
    EXPECT_EQ(qv::test::texts(db, "SELECT entity_a || '>' || entity_b || ' ' || confidence || ' ' || "
                                  "coalesce(source_session_id, 'NULL') FROM entity_relationships ORDER BY rowid"),
              (std::vector<std::string>{"acme>dana 0.9 NULL", "dana>acme 0.5 NULL"}));
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(domains::get_related_entities(db, "acme").value(), (Pairs{{"dana", "employs"}, {"dana", "employs"}}));
    EXPECT_EQ(domains::get_related_entities(db, "dana").value(), (Pairs{{"acme", "employs"}, {"acme", "employs"}}));
    EXPECT_EQ(domains::get_related_entities(db, "nobody").value(), Pairs{});
}

TEST_F(Domains, RebuildTakesEntitiesOfThreeFactsOrMoreAndCountsWrites) {
    fact("one", "a", "x");
    fact("two", "a", "x");
    fact("two", "b", "y");
    for (const char* a : {"a", "b", "c"}) fact("three", a, "x");
    EXPECT_EQ(domains::rebuild_stale_domains(db, unloaded).value(), 1u);
    EXPECT_EQ(qv::test::texts(db, "SELECT entity FROM domain_index"), std::vector<std::string>{"three"});
    EXPECT_TRUE(log.contains("[domains] Rebuilt 1 domains"));

    log.clear();
    EXPECT_EQ(domains::rebuild_stale_domains(db, unloaded).value(), 0u);
    EXPECT_TRUE(log.contains("[domains] Rebuilt 0 domains"));

    // A failed write is logged and the pass goes on.
    for (const char* a : {"a", "b", "c"}) fact("four", a, "x");
    ASSERT_TRUE(db.execute("UPDATE domain_index SET facts_hash = ''"));
    db.inject_fault({.sql_contains = "INSERT OR REPLACE INTO domain_index"});
    log.clear();
    EXPECT_EQ(domains::rebuild_stale_domains(db, unloaded).value(), 1u);
    auto failed = log.lines_starting("[domains] Failed to build domain for four: ");
    EXPECT_EQ(failed.size(), 1u);
    EXPECT_TRUE(log.contains("[domains] Rebuilt 1 domains"));

    // The pass over the table failing, the entity list and a count per entity decide: "four"
    // still has no stored domain.
    db.inject_fault({.sql_contains = "ORDER BY entity, COALESCE"});
    log.clear();
    EXPECT_EQ(domains::rebuild_stale_domains(db, unloaded).value(), 1u);
    EXPECT_EQ(domains::rebuild_stale_domains(db, unloaded).value(), 0u);

    // The entity list cannot be read at all: the pass fails.
    ASSERT_TRUE(db.execute("ALTER TABLE facts RENAME TO facts_gone"));
    EXPECT_FALSE(domains::rebuild_stale_domains(db, unloaded));
}

// The pass finds unchanged domains from one read of the table: their facts are not read again
// (the build's own read is made to fail, and never does), equal importances included; a
// changed fact still rebuilds its domain.
TEST_F(Domains, RebuildLeavesUnchangedDomainsWithoutReadingTheirFactsAgain) {
    for (const char* a : {"zeta", "alpha", "mid"}) fact("acme", a, "x");                 // all equal
    fact("globex", "hq", "Oslo", 0.9);
    fact("globex", "ceo", "Dana", 0.2);
    fact("globex", "size", "big", 0.9);
    ASSERT_TRUE(db.execute("INSERT INTO facts (id, entity, attribute, value) VALUES ('n', 'globex', 'b', 'no importance')"));
    ASSERT_EQ(domains::rebuild_stale_domains(db, unloaded).value(), 2u);

    db.inject_fault({.sql_contains = "WHERE entity = ?1 ORDER BY COALESCE(importance, 0.5) DESC"});
    log.clear();
    EXPECT_EQ(domains::rebuild_stale_domains(db, unloaded).value(), 0u);
    EXPECT_TRUE(log.lines_starting("[domains] Failed to build domain").empty());

    db.clear_fault();
    ASSERT_TRUE(db.execute("UPDATE facts SET value = 'Bergen' WHERE entity = 'globex' AND attribute = 'hq'"));
    EXPECT_EQ(domains::rebuild_stale_domains(db, unloaded).value(), 1u);
    EXPECT_TRUE(log.contains("[domains] Built entity domain: globex (4 facts)"));
}

TEST_F(Domains, IndexReadsNewestFirstAndSkipsWhatItCannotRead) {
    ASSERT_TRUE(db.execute_batch(R"sql(
        INSERT INTO domain_index (id, entity, name, briefing_text, keywords, related_domains, fact_ids, facts_hash,
                                  contradictions, last_built) VALUES
          ('entity:old', 'old', 'old', 'b-old', '["k"]', '["entity:new"]', '["f1","f2"]', 'h1',
           '[{"fact_a_id":"f1","fact_b_id":"f2","description":"d1","extra":1},["f3","f4","d2"]]',
           '2024-01-01 00:00:00'),
          ('entity:new', 'new', 'new', 'b-new', 'not json', '[1]', '{}', 'h2', '[{"fact_a_id":"f1"}]',
           '2024-06-01 00:00:00'),
          ('loose', NULL, 'loose', '', '[]', '[]', '[]', '', '[]', NULL),
          ('entity:blob', 'blob', 'blob', X'00', '[]', '[]', '[]', '', '[]', '2024-03-01 00:00:00'),
          ('entity:nulls', 'nulls', 'nulls', '', '[]', NULL, '[]', '', '[]', '2024-03-01 00:00:00');
    )sql"));
    auto index = domains::load_domain_index(db);
    ASSERT_TRUE(index) << index.error().describe();
    ASSERT_EQ(index->size(), 3u);
    const DomainPack& newest = (*index)[0];
    EXPECT_EQ(newest.id, "entity:new");
    EXPECT_TRUE(newest.keywords.empty());
    EXPECT_TRUE(newest.related_domains.empty());
    EXPECT_TRUE(newest.facts.empty());
    EXPECT_TRUE(newest.contradictions.empty());
    EXPECT_EQ(newest.last_built, "2024-06-01 00:00:00");

    const DomainPack& old = (*index)[1];
    EXPECT_EQ(old.entity, "old");
    EXPECT_EQ(old.keywords, std::vector<std::string>{"k"});
    EXPECT_EQ(old.related_domains, std::vector<std::string>{"entity:new"});
    EXPECT_EQ(old.facts, (std::vector<FactRef>{{.id = "f1"}, {.id = "f2"}}));
    EXPECT_EQ(old.contradictions, (std::vector<Contradiction>{{"f1", "f2", "d1"}, {"f3", "f4", "d2"}}));
    EXPECT_EQ(old.facts_hash, "h1");

    EXPECT_EQ((*index)[2].id, "loose");
    EXPECT_EQ((*index)[2].entity, std::nullopt);
    EXPECT_EQ((*index)[2].last_built, std::nullopt);
}

TEST_F(Domains, LoadedFactEntriesAreFilledById) {
    fact("acme", "hq", "Berlin", 0.4);
    fact("acme", "ceo", "Dana", 0.8);
    ASSERT_TRUE(domains::build_entity_domain(db, unloaded, "acme").value());
    ASSERT_TRUE(facts.remove_fact("acme.hq"));
    auto index = domains::load_domain_index(db).value();
    ASSERT_EQ(index.size(), 1u);
    ASSERT_TRUE(domains::load_domain_facts(db, index[0]));
    EXPECT_EQ(index[0].facts, (std::vector<FactRef>{{"acme.ceo", "acme", "ceo", "Dana", 0.8}, {.id = "acme.hq"}}));
}

// The builder lets the handle go while the model writes, so another thread's query on the
// same Database is answered before the reply comes.
TEST_F(Domains, ASlowReplyHoldsNoLockOnTheHandle) {
    for (const char* a : {"a", "b", "c"}) fact("acme", a, "x");
    settle_readiness();
    srv.push({.body = qv::test::chat_reply("late"), .delay = 3s});
    auto build = std::async(std::launch::async, [&] { return domains::build_entity_domain(db, engine, "acme"); });
    ASSERT_TRUE(qv::test::wait_until([&] { return chat_count() == 1; }));
    EXPECT_EQ(facts.count().value(), 3);
    EXPECT_EQ(build.wait_for(0s), std::future_status::timeout) << "the read waited for the reply";
    auto pack = build.get();
    ASSERT_TRUE(pack && *pack);
    EXPECT_EQ(domain_col("briefing_text", "acme"), "late");
}

}  // namespace
}  // namespace qv::memory::test

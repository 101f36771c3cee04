// The knowledge extraction pipeline on a real listener.db against the scripted model-server
// double: fact-line forms, topics, entity matching, importance, parents, the size cap and the
// failures that end a run.
#include "meeting/extraction.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/domain_fixture.h"

namespace qv::meeting {
namespace {

using qv::test::chat_reply;

// ---- fact lines ---------------------------------------------------------------------------

struct LineCase {
    const char* name;
    std::string line;
    std::optional<ParsedFact> want;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class FactLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(FactLine, ParsesTheForm) { EXPECT_EQ(parse_fact_line(GetParam().line, "docs/Q3 plan.pdf"), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Forms, FactLine,
    ::testing::Values(
        LineCase{"dotted_triple", "1. Acme Corp.Annual Revenue = $4M", ParsedFact{"acme_corp", "annual_revenue", "$4M"}},
        LineCase{"dash", "- Acme Corp - Series B in 2023", ParsedFact{"acme_corp", "info", "Series B in 2023"}},
        LineCase{"colon", "Note: budget approved", ParsedFact{"note", "info", "budget approved"}},
        LineCase{"seven_words_before_colon", "The five people in the room said: yes",
                 ParsedFact{"q3_plan", "info", "The five people in the room said: yes"}},
        LineCase{"unparsable_to_document", "* Revenue grew fast", ParsedFact{"q3_plan", "info", "Revenue grew fast"}},
        LineCase{"trailing_dash_to_document", "Acme Corp - ", ParsedFact{"q3_plan", "info", "Acme Corp -"}},
        LineCase{"bare_equals_ignored", "- =", std::nullopt},
        LineCase{"short_after_cleaning", "12) ab", std::nullopt},
        LineCase{"dot_key_empty_falls_to_dash", "Q.4.x = 1 - Acme", ParsedFact{"q4x__1", "info", "Acme"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FactTopics, TagsByAttributeAndValue) {
    using V = std::vector<std::string>;
    EXPECT_EQ(fact_topics("info", "$1,200 per seat, due by march"), (V{"pricing", "timeline"}));
    EXPECT_EQ(fact_topics("annual_revenue", "4m"), V{"pricing"});
    EXPECT_EQ(fact_topics("reports_to", "dana"), V{"people_org"});
    EXPECT_EQ(fact_topics("api_version", "an alternative to rest"), (V{"technical", "competitive"}));
    EXPECT_EQ(fact_topics("team_size", "40"), (V{"people_org", "company_profile"}));
    EXPECT_EQ(fact_topics("hq", "berlin"), V{"general"});
}

// ---- runs ---------------------------------------------------------------------------------

// One chunk's worth of text (over the 100-byte floor, under the chunk size).
const std::string kDocument = std::string(300, 'x') + " about Acme Corp and its plans.";

struct Extraction : memory::test::DomainTest {
    Extraction() { settle_readiness(); }
    Result<ExtractionResult> run(std::string_view text = kDocument) {
        return ExtractionPipeline(engine).process_document(db, text, "docs/Q3 plan.pdf", "prep-1");
    }
    double importance(std::string_view entity, std::string_view attribute) {
        return db.query_one("SELECT importance FROM facts WHERE entity = ?1 AND attribute = ?2", {entity, attribute},
                            [](const db::Statement& r) { return r.real(0); })
            .value()
            .value_or(-1.0);
    }
    std::string value_of(std::string_view entity, std::string_view attribute) {
        return qv::test::text_of(
            db, fmt::format("SELECT value FROM facts WHERE entity = '{}' AND attribute = '{}'", entity, attribute));
    }
    std::string topics_of(std::string_view entity, std::string_view attribute) {
        return qv::test::text_of(db, fmt::format("SELECT group_concat(topic, ',') FROM (SELECT topic FROM fact_topics "
                                                 "JOIN facts ON facts.id = fact_id WHERE entity = '{}' AND "
                                                 "attribute = '{}' ORDER BY topic)",
                                                 entity, attribute));
    }
};

TEST_F(Extraction, StoresParsedFactsWithTopicsImportanceParentsAndStaleDomains) {
    ASSERT_TRUE(db.execute("INSERT INTO domain_index (id, entity, name, facts_hash) VALUES "
                           "('d1', 'acme_corp', 'Acme', 'h1'), ('d2', 'other', 'Other', 'h2')"));
    srv.push({.body = chat_reply("Acme is a company.")});
    srv.push({.body = chat_reply("1. Acme Corp.Annual Revenue = $4M\n"
                                 "- Acme Corp - Series B in 2023\r\n"
                                 "Note: budget approved\n"
                                 "Project Lead.employer = Acme Corp\n"
                                 "Pricing: $1,200 per seat, due by March\n"
                                 "- =\n")});
    srv.push({.body = chat_reply("acme_corp.annual_revenue = 1.7\nacme_corp.info = -2\nnote.info = high\n")});

    auto result = run();
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(result->facts_stored, 5u);
    EXPECT_EQ(result->chunks_processed, 1u);
    EXPECT_EQ(result->entities, (std::vector<std::string>{"acme_corp", "note", "project_lead", "pricing"}));
    ASSERT_EQ(chat_count(), 3u);
    EXPECT_NE(chats()[1]["messages"].dump().find("Original text:"), std::string::npos);

    EXPECT_EQ(value_of("acme_corp", "annual_revenue"), "$4M");
    EXPECT_EQ(topics_of("acme_corp", "annual_revenue"), "pricing");
    EXPECT_EQ(topics_of("pricing", "info"), "pricing,timeline");
    EXPECT_EQ(topics_of("note", "info"), "general");
    EXPECT_EQ(qv::test::text_of(db, "SELECT session_id || ' ' || source FROM facts WHERE entity = 'note'"),
              "prep-1 docs/Q3 plan.pdf");

    EXPECT_DOUBLE_EQ(importance("acme_corp", "annual_revenue"), 1.0);
    EXPECT_DOUBLE_EQ(importance("acme_corp", "info"), 0.0);
    EXPECT_DOUBLE_EQ(importance("note", "info"), 0.5);

    EXPECT_EQ(facts.get_parent("project_lead"), "acme_corp");
    EXPECT_EQ(domain_col("facts_hash", "acme_corp"), "");
    EXPECT_EQ(domain_col("facts_hash", "other"), "h2");
}

struct MatchCase {
    const char* name;
    std::string reply;
    std::string stored_under;
    bool alias;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

struct EntityMatch : Extraction, ::testing::WithParamInterface<MatchCase> {};

TEST_P(EntityMatch, AsksOnlyForCloseLongKeys) {
    fact("acme_corp", "hq", "Berlin");
    fact("ibn", "hq", "Armonk");
    srv.push({.body = chat_reply("summary")});
    srv.push({.body = chat_reply("Acme Crop.ceo = Dana\nIBM.ceo = Arvind")});
    srv.push({.body = chat_reply(GetParam().reply)});   // the one match question: 'ibm' is too short
    srv.push({.body = chat_reply("")});

    ASSERT_TRUE(run());
    ASSERT_EQ(chat_count(), 4u);
    const auto question = chats()[2]["messages"];
    EXPECT_EQ(question[1]["content"], "New: acme_crop\nExisting: acme_corp (distance: 2)");
    EXPECT_EQ(question[0]["content"].get<std::string>().size(), 241u);
    EXPECT_EQ(value_of(GetParam().stored_under, "ceo"), "Dana");
    EXPECT_EQ(value_of("ibm", "ceo"), "Arvind");
    EXPECT_EQ(facts.resolve_entity("acme_crop"), GetParam().alias ? "acme_corp" : "acme_crop");
}

INSTANTIATE_TEST_SUITE_P(Replies, EntityMatch,
                         ::testing::Values(MatchCase{"match", "MATCH: acme corp", "acme_corp", true},
                                           MatchCase{"new", "NEW", "acme_crop", false},
                                           MatchCase{"unknown_name", "MATCH: globex", "acme_crop", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Extraction, EmptyTextSendsNothing) {
    for (const std::string text : {"", "   ", "too short to send"}) {
        auto result = run(text);
        ASSERT_TRUE(result);
        EXPECT_TRUE(result->entities.empty());
        EXPECT_EQ(result->facts_stored, 0u);
        EXPECT_EQ(result->chunks_processed, 0u);
    }
    EXPECT_EQ(chat_count(), 0u);
}

TEST_F(Extraction, FailedRequestEndsTheRunAndKeepsEarlierFacts) {
    // Two paragraphs over the chunk size: two overlapping windows.
    const std::string text = std::string(7000, 'a') + " one.\n\n" + std::string(7000, 'b') + " two.";
    srv.push({.body = chat_reply("first")});
    srv.push({.body = chat_reply("Acme Corp.hq = Berlin")});
    srv.push({.body = chat_reply("acme_corp.hq = 0.9")});
    srv.push({.body = chat_reply("second")});
    srv.push({.status = 500, .body = R"({"error":{"message":"boom"}})"});
    auto result = run(text);
    ASSERT_FALSE(result);
    EXPECT_EQ(value_of("acme_corp", "hq"), "Berlin");
    EXPECT_DOUBLE_EQ(importance("acme_corp", "hq"), 0.9);
}

TEST_F(Extraction, LockedFactsAreNotCountedAndTheStoreIsCapped) {
    for (int i = 0; i < 299; ++i) fact(fmt::format("e{:03}", i), "a", "v");
    put({.id = "locked", .entity = "acme_corp", .attribute = "hq", .value = "Paris", .locked = true});
    srv.push({.body = chat_reply("summary")});
    srv.push({.body = chat_reply("Acme Corp.hq = Berlin\nGlobex Inc.hq = Springfield")});
    srv.push({.body = chat_reply("")});
    auto result = run();
    ASSERT_TRUE(result) << result.error().describe();
    EXPECT_EQ(result->facts_stored, 1u);
    EXPECT_EQ(result->entities, std::vector<std::string>{"globex_inc"});
    EXPECT_EQ(value_of("acme_corp", "hq"), "Paris");
    EXPECT_EQ(rows(), 200);
    EXPECT_TRUE(log.contains("[extraction] Compacted: removed 101 old facts"));
}

}  // namespace
}  // namespace qv::meeting

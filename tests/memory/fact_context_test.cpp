// Facts as prompt lines: the relevance score, the ranked and plain packings, and the lines of
// one entity.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/text.h"
#include "core/unicode.h"
#include "fact_fixture.h"

namespace qv::memory::test {
namespace {

using namespace std::chrono_literals;

struct ScoreCase {
    const char* name;
    std::vector<std::string> terms;
    std::function<void(RawFact&, SystemTime now)> edit;
    double want;
};

class FactScore : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(FactScore, AddsItsPoints) {
    const SystemTime now = *parse_sqlite_utc("2025-06-01 12:00:00");
    RawFact f{.id = "f", .entity = "Acme", .attribute = "ceo", .value = "Dana", .confidence = 0.5,
              .created_at = to_sqlite_utc(now - 7 * kDay), .importance = 0.5};
    if (GetParam().edit) GetParam().edit(f, now);
    EXPECT_DOUBLE_EQ(LocalFactStore::score_fact(f, GetParam().terms, now), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Facts, FactScore,
    ::testing::Values(
        ScoreCase{"entity_equals_term_in_any_case", {"ACME"}, nullptr, 40},
        ScoreCase{"locked_confident_used_and_new",
                  {"acme"},
                  [](RawFact& f, SystemTime now) {
                      f.locked = true;
                      f.confidence = 0.9;
                      f.last_accessed = to_sqlite_utc(now - 1h);
                      f.access_count = 1;
                      f.created_at = to_sqlite_utc(now - 2h);
                  },
                  57},
        ScoreCase{"contained_counts_once_per_term", {"a", "a"}, nullptr, 30},
        ScoreCase{"unicode_case_folding",
                  {"\xC3\x89" "COLE"},
                  [](RawFact& f, SystemTime) { f.entity = "\xC3\xA9" "cole"; },
                  40},
        ScoreCase{"empty_term_is_contained", {""}, nullptr, 20},
        ScoreCase{"access_count_capped_at_10", {}, [](RawFact& f, SystemTime) { f.access_count = 25; }, 20},
        ScoreCase{"future_times_are_recent",
                  {},
                  [](RawFact& f, SystemTime now) {
                      f.last_accessed = to_sqlite_utc(now + 1h);
                      f.created_at = to_sqlite_utc(now + 1h);
                  },
                  18},
        ScoreCase{"other_time_forms_earn_nothing",
                  {},
                  [](RawFact& f, SystemTime now) {
                      f.last_accessed = replace_all(to_sqlite_utc(now), " ", "T");
                      f.created_at = to_sqlite_utc(now) + ".5";
                  },
                  10},
        ScoreCase{"created_a_second_short_of_a_day",
                  {},
                  [](RawFact& f, SystemTime now) { f.created_at = to_sqlite_utc(now - 86399s); },
                  13},
        ScoreCase{"created_exactly_a_day_ago",
                  {},
                  [](RawFact& f, SystemTime now) { f.created_at = to_sqlite_utc(now - 86400s); },
                  10}),
    [](const auto& info) { return std::string(info.param.name); });

struct FactContextTest : FactTest {
    std::int64_t uses(std::string_view id) { return std::stoll(col("access_count", id)); }
};

// Every fact's place follows from its score; neighbours half a point either side pin the
// bonus of related facts.
TEST_F(FactContextTest, RankedAddsChildrenAndParentWithTheirBonus) {
    put({.id = "acme", .entity = "Acme", .attribute = "ceo", .value = "Dana", .parent = "Holdco"});         // 40
    put({.id = "top", .entity = "Top", .value = "acme top", .importance = 0.85});                         // 27
    put({.id = "gadgets", .entity = "Gadgets", .value = "acme made", .importance = 0.75, .parent = "Acme"});   // 25
    put({.id = "g1", .entity = "G1", .value = "acme g1", .importance = 0.625});                            // 22.5
    put({.id = "holdco", .entity = "Holdco", .attribute = "owner", .value = "Kim"});                       // 22
    put({.id = "g2", .entity = "G2", .value = "acme g2", .importance = 0.575});                            // 21.5
    put({.id = "b1", .entity = "B1", .value = "acme b1", .importance = 0.525});                            // 20.5
    put({.id = "widgets", .entity = "Widgets", .attribute = "lead", .value = "Ola", .parent = "Acme"});    // 20
    put({.id = "b2", .entity = "B2", .value = "acme b2", .importance = 0.475});                            // 19.5

    auto ctx = facts.build_context_ranked({"acme"}, 10000).value();
    EXPECT_EQ(ctx.text,
              "[Acme] ceo: Dana\n[Top] attr: acme top\n[Gadgets] attr: acme made\n[G1] attr: acme g1\n"
              "[Holdco] owner: Kim\n[G2] attr: acme g2\n[B1] attr: acme b1\n[Widgets] lead: Ola\n[B2] attr: acme b2");
    EXPECT_TRUE(ctx.not_shown.empty());
    EXPECT_EQ(qv::test::int_of(db, "SELECT SUM(access_count) FROM facts"), 9);

    // A failed related lookup adds nothing and fails nothing.
    db.inject_fault({.sql_contains = "WHERE parent_entity = ?1 LIMIT"});
    auto without_children = facts.build_context_ranked({"acme"}, 10000).value();
    EXPECT_EQ(without_children.text.find("[Widgets]"), std::string::npos);
}

TEST_F(FactContextTest, NoMatchIsThePlainForm) {
    put({.id = "a", .entity = "Acme", .confidence = 0.9});
    put({.id = "b", .entity = "Beta", .confidence = 0.7});
    put({.id = "c", .entity = "Gamma", .confidence = 0.5});
    for (std::size_t budget : {0u, 20u, 40u, 1000u}) {
        SCOPED_TRACE(budget);
        auto all = facts.build_context_all(budget).value();
        EXPECT_EQ(facts.build_context_ranked({"zzz", "  ", "%"}, budget).value(), all);
        EXPECT_EQ(facts.build_context_ranked({}, budget).value(), all);
    }
    EXPECT_EQ(facts.build_context_all(40).value().text, "[Acme] attr: value\n[Beta] attr: value");
}

TEST_F(FactContextTest, BudgetZeroNamesEveryCandidateAndTouchesNothing) {
    put({.id = "a1", .entity = "Acme", .attribute = "ceo"});
    put({.id = "a2", .entity = "Acme", .attribute = "hq"});
    put({.id = "b", .entity = "Beta", .value = "acme partner"});
    auto ctx = facts.build_context_ranked({"acme"}, 0).value();
    EXPECT_EQ(ctx.text, "\n[Also available: Acme, Beta — ask if needed]");
    EXPECT_EQ(ctx.not_shown, (std::vector<std::string>{"Acme", "Beta"}));
    EXPECT_EQ(qv::test::int_of(db, "SELECT SUM(access_count) FROM facts"), 0);
}

TEST_F(FactContextTest, ALineOverTheBudgetIsSkippedByRankedAndEndsThePlainForm) {
    const std::string long_value(200, 'x');
    put({.id = "long", .entity = "Acme", .attribute = "history", .value = long_value, .confidence = 0.9});
    put({.id = "short", .entity = "Acme", .attribute = "ceo", .value = "Dana"});
    put({.id = "beta", .entity = "Beta", .value = "acme " + long_value, .confidence = 0.2});
    const std::size_t budget = std::string("[Acme] ceo: Dana").size() + 1;

    auto ranked = facts.build_context_ranked({"acme"}, budget).value();
    EXPECT_EQ(ranked.text, "[Acme] ceo: Dana\n[Also available: Beta — ask if needed]");
    EXPECT_EQ(uses("short"), 1);
    EXPECT_EQ(col("last_accessed", "short"), to_sqlite_utc(clock.system_now()));
    EXPECT_EQ(uses("long"), 0);

    EXPECT_EQ(facts.build_context_all(budget).value(), FactContext{});
    EXPECT_EQ(uses("short"), 1);
}

TEST_F(FactContextTest, BlankTermsQueryNothingButScore) {
    put({.id = "plan", .entity = "Acme", .attribute = "plan", .value = "two words"});
    put({.id = "ceo", .entity = "Acme", .attribute = "ceo", .value = "Dana", .confidence = 0.6});
    put({.id = "zeta", .entity = "Zeta", .value = "two words"});
    // Without the blank term's +10 the more confident "ceo" would lead.
    EXPECT_EQ(facts.build_context_ranked({"acme", " "}, 1000).value().text,
              "[Acme] plan: two words\n[Acme] ceo: Dana");
}

TEST_F(FactContextTest, EntityLinesAndTheFuzzyFallback) {
    put({.id = "c", .entity = "Acme", .attribute = "ceo", .value = "Dana", .confidence = 0.9, .source = "chat"});
    put({.id = "h", .entity = "Acme", .attribute = "hq", .value = "Oslo"});
    for (int i = 0; i < 35; ++i)
        put({.id = fmt::format("l{:02}", i), .entity = "Acme Labs", .attribute = fmt::format("a{:02}", i),
             .confidence = i / 100.0});
    put({.id = "z", .entity = "Zeta", .value = "acme"});

    EXPECT_EQ(facts.format_entity_context("Acme").value(), "ceo: Dana (chat)\nhq: Oslo");

    auto near = facts.format_entity_context("cme").value();
    auto lines = split(near, '\n');
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines[0], "[Acme] ceo: Dana");
    EXPECT_EQ(lines[1], "[Acme] hq: Oslo");
    EXPECT_EQ(lines[2], "[Acme Labs] a34: value");
    EXPECT_EQ(lines[29], "[Acme Labs] a07: value");

    EXPECT_EQ(facts.format_entity_context("%").value(), "");
    EXPECT_EQ(facts.format_entity_context("Nobody").value(), "");
    EXPECT_EQ(qv::test::int_of(db, "SELECT SUM(access_count) FROM facts"), 0);
}

TEST_F(FactContextTest, AFailedDecidingQueryGivesNoText) {
    put({.id = "a", .entity = "Acme"});
    struct Case {
        const char* failing;
        std::function<bool()> run;
    };
    for (const auto& c : std::vector<Case>{
             {"LIKE ?1 ESCAPE '\\' OR attribute",
              [&] { return facts.build_context_ranked({"acme"}, 100).has_value(); }},
             {"ORDER BY confidence DESC, created_at DESC", [&] { return facts.build_context_all(100).has_value(); }},
             {"SELECT attribute, value, source", [&] { return facts.format_entity_context("Acme").has_value(); }},
             {"SELECT entity, attribute, value", [&] { return facts.format_entity_context("Ac").has_value(); }}}) {
        SCOPED_TRACE(c.failing);
        db.inject_fault({.sql_contains = c.failing});
        EXPECT_FALSE(c.run());
        EXPECT_FALSE(db.fault_pending());
    }
    EXPECT_EQ(uses("a"), 0);
}

// Direct matches are found once over all facts, not by a LIKE query per term; they must be the
// rows those queries found. Each fact's attribute is its id, so the text names what was shown.
struct FactMatchTest : FactContextTest {
    void fact(const std::string& id, const std::string& entity, const std::string& value, double confidence = 0.5) {
        put({.id = id, .entity = entity, .attribute = id, .value = value, .confidence = confidence});
    }

    // What one LIKE query per term found: its 200 most confident rows, equal confidences in
    // table order, each fact once; blank terms ran no query.
    std::vector<std::string> like_query_ids(const std::vector<std::string>& terms) {
        std::vector<std::string> out;
        for (const auto& term : terms) {
            if (trim_unicode(term).empty()) continue;
            auto ids = db.query("SELECT id FROM facts WHERE entity LIKE ?1 ESCAPE '\\' OR attribute LIKE ?1 "
                                "ESCAPE '\\' OR value LIKE ?1 ESCAPE '\\' ORDER BY confidence DESC, rowid LIMIT 200",
                                {"%" + escape_like(term) + "%"}, [](const db::Statement& r) { return r.text(0); });
            for (auto& id : ids.value())
                if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
        }
        return out;
    }

    // The ids the ranked form shows with room for everything, in its order; uses are reset
    // first so that earlier calls do not change the scores.
    std::vector<std::string> shown(const std::vector<std::string>& terms) {
        EXPECT_TRUE(db.execute("UPDATE facts SET access_count = 0, last_accessed = NULL", {}));
        const std::string text = facts.build_context_ranked(terms, 1'000'000).value().text;
        std::vector<std::string> ids;
        for (auto line : split(text, '\n')) {
            line = line.substr(line.find("] ") + 2);
            ids.emplace_back(line.substr(0, line.find(": ")));
        }
        return ids;
    }
};

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(FactMatchTest, TermsMatchAsLike) {
    using namespace std::string_literals;
    fact("cafe-lower", "Caf\xC3\xA9 Noir", "v");
    fact("cafe-upper", "CAF\xC3\x89 BLEU", "v");
    fact("percent", "Deal", "50% off");
    fact("fifty", "Offer", "50 percent off");
    fact("underscore", "Snake", "x_y");
    fact("xay", "Plain", "xay");
    fact("backslash", "Path", "a\\b");
    fact("ab", "Letters", "ab");
    fact("copyright", "Sign", "\xC2\xA9 2025");
    fact("overlong", "Overlong", "copy \xE0\x82\xA9 sign");   // U+00A9 in three bytes
    fact("stray", "Stray", "copy \xA9 mark");                 // a continuation byte alone
    fact("nonchar", "Nonchar", "\xEF\xBF\xBF");               // U+FFFF
    fact("malformed", "Malformed", "bad \xC3 byte");          // a lead byte alone
    fact("nul-inside", "Nul", "pre\0post"s);
    fact("offset", "Offset", "offset");

    struct Case {
        const char* name;
        std::vector<std::string> terms;
        std::vector<std::string> want;
    };
    for (const auto& c : std::vector<Case>{
             {"ascii_letters_fold", {"CAF\xC3\xA9"}, {"cafe-lower"}},
             {"other_letters_do_not", {"caf\xC3\x89"}, {"cafe-upper"}},
             {"percent_is_itself", {"50%"}, {"percent"}},
             {"lone_percent", {"%"}, {"percent"}},
             {"underscore_is_itself", {"x_y"}, {"underscore"}},
             {"lone_underscore", {"_"}, {"underscore"}},
             {"backslash_is_itself", {"a\\b"}, {"backslash"}},
             {"malformed_bytes_read_as_their_character", {"\xC2\xA9"}, {"copyright", "overlong", "stray"}},
             {"noncharacters_and_bad_bytes_are_u_fffd", {"\xEF\xBF\xBD"}, {"malformed", "nonchar"}},
             {"text_ends_at_a_nul", {"post", "\xC2\xA9"}, {"copyright", "overlong", "stray"}},
             {"a_nul_in_a_term_anchors_its_end", {"off\0zzz"s}, {"fifty", "percent"}},
             {"a_term_starting_with_nul_finds_all",
              {"\0x"s},
              {"ab", "backslash", "cafe-lower", "cafe-upper", "copyright", "fifty", "malformed", "nonchar",
               "nul-inside", "offset", "overlong", "percent", "stray", "underscore", "xay"}},
             {"blank_terms_find_nothing", {"", " ", "\t", "\xC2\xA0", "CAF\xC3\xA9"}, {"cafe-lower"}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorted(like_query_ids(c.terms)), c.want);
        EXPECT_EQ(sorted(shown(c.terms)), c.want);
    }
}

// 320 facts of equal confidence, inserted out of id order, a third of them upper-case; three
// more confident ones; and an unreadable one above all, which takes a place but shows nothing.
TEST_F(FactMatchTest, ATermTakesItsTwoHundredFirstRows) {
    ASSERT_TRUE(db.transaction([&]() -> Status {
        for (int i = 0; i < 320; ++i) {
            const int k = i * 7 % 320;
            fact(fmt::format("t{:03}", k), "Ties", k % 3 == 0 ? "TIE" : "tie");
        }
        for (int i = 0; i < 3; ++i) fact(fmt::format("top{}", i), "Ties", "tie", 0.9);
        put({.id = "unreadable", .entity = "Ties", .attribute = "unreadable", .value = "tie", .confidence = 0.95,
             .created_ago = std::nullopt});
        return {};
    }));

    // Case-sensitive, LIKE turns down a third of the rows the search finds: the next ones
    // take their places.
    for (bool case_sensitive : {false, true}) {
        SCOPED_TRACE(case_sensitive);
        ASSERT_TRUE(db.execute(fmt::format("PRAGMA case_sensitive_like = {}", case_sensitive ? 1 : 0), {}));
        auto want = like_query_ids({"tie"});
        ASSERT_EQ(want.size(), 200u);
        EXPECT_EQ(want.front(), "unreadable");
        want.erase(want.begin());
        // Equal scores keep the order the rows were found in: table order, not id order.
        const auto got = shown({"tie"});
        ASSERT_EQ(got, want);
        const std::vector<std::string> after_top = case_sensitive ? std::vector<std::string>{"t007", "t014"}
                                                                  : std::vector<std::string>{"t000", "t007"};
        EXPECT_EQ(std::vector(got.begin() + 3, got.begin() + 5), after_top);
    }
}

TEST_F(FactMatchTest, AFailedReadOfAllFactsGivesNoText) {
    fact("a", "Acme", "v");
    db.inject_fault({.sql_contains = "SELECT rowid, entity, attribute, value FROM facts"});
    EXPECT_FALSE(facts.build_context_ranked({"acme"}, 100).has_value());
    EXPECT_FALSE(db.fault_pending());
    EXPECT_EQ(uses("a"), 0);
}

}  // namespace
}  // namespace qv::memory::test

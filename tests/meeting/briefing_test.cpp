// The briefing packet: its JSON both ways (element forms, defaults, what makes it unreadable),
// its prompt context, the whole-word test and the live matching, and the person entry made from
// a knowledge domain.
#include "meeting/briefing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qv::meeting {
namespace {

BriefingPacket full_packet() {
    BriefingPacket p;
    p.facts = {{"acme.revenue", "4.2M \xE2\x82\xAC", "10-K", "FY24", 0.9}, {"acme.ceo", "Dana", "site", "", 0.25}};
    p.people = {{"Dana Reyes", "CEO", "wants a discount", "met in May"}};
    p.talking_points = {{"Pricing", "hold the list price", "usage data", "offer a pilot"}};
    p.watch_for = {{"budget|cost|spend", "alert", "Bring up the ROI numbers"}};
    p.anticipated_questions = {{"Why now?", "The contract ends in June"}};
    p.open_commitments = {{"Lee", "send the deck", "open"}};
    p.strategies = {"Anchor high"};
    p.knowledge_gaps = {"Their renewal date"};
    p.research_summary = "Acme grew 20%.";
    return p;
}

// The six required lists, empty, for texts that vary one key.
constexpr std::string_view kRequiredEmpty =
    R"("facts":[],"people":[],"talking_points":[],"watch_for":[],"anticipated_questions":[],"open_commitments":[])";

TEST(BriefingPacketJson, RoundTripAndTheWrittenForm) {
    const auto p = full_packet();
    EXPECT_EQ(BriefingPacket::from_json(p.to_json()), p);

    BriefingPacket small;
    small.facts = {{"k", "v", "s", "c", 0.5}};
    small.watch_for = {{"p", "alert", "r"}};
    EXPECT_EQ(small.to_json(),
              R"({"facts":[{"key":"k","value":"v","source":"s","context":"c","importance":0.5}],"people":[],)"
              R"("talking_points":[],"watch_for":[{"pattern":"p","card_type":"alert","response":"r"}],)"
              R"("anticipated_questions":[],"open_commitments":[],"strategies":[],"knowledge_gaps":[],)"
              R"("research_summary":""})");
    EXPECT_EQ(BriefingPacket{}.to_json(), fmt::format("{{{},{}}}", kRequiredEmpty,
                                                      R"("strategies":[],"knowledge_gaps":[],"research_summary":"")"));
}

TEST(BriefingPacketJson, OptionalMembersAndElementForms) {
    // Strategies, gaps and summary may be missing; elements may be arrays; unknown keys are skipped.
    const auto p = BriefingPacket::from_json(
        R"({"facts":[["acme.ceo","Dana","site","ctx"]],"people":[],"talking_points":[],)"
        R"("watch_for":[["budget","alert","ROI"]],"anticipated_questions":[{"answer":"A","question":"Q","x":1}],)"
        R"("open_commitments":[{"owner":"Lee","item":"deck","status":"open","extra":null}],"unknown":[1]})");
    BriefingPacket want;
    want.facts = {{"acme.ceo", "Dana", "site", "ctx", 0.5}};
    want.watch_for = {{"budget", "alert", "ROI"}};
    want.anticipated_questions = {{"Q", "A"}};
    want.open_commitments = {{"Lee", "deck", "open"}};
    EXPECT_EQ(p, want);
}

TEST(BriefingPacketJson, AnythingUnreadableGivesTheEmptyPacket) {
    const std::vector<std::string> texts{
        "",
        "not json",
        "[]",
        R"({"facts":[],"people":[],"talking_points":[],"watch_for":[],"anticipated_questions":[]})",
        R"({"facts":[],"people":[],"talking_points":[],"watch_for":[],"open_commitments":[]})",
        fmt::format(
            R"({{{},"talking_points":[{{"topic":"t","what_to_say":"w","supporting":null,"if_challenged":"i"}}]}})",
            R"("facts":[],"people":[],"watch_for":[],"anticipated_questions":[],"open_commitments":[])"),
        fmt::format(R"({{{},"facts":[]}})", kRequiredEmpty),
        fmt::format(R"({{{},"strategies":["a",2]}})", kRequiredEmpty),
        fmt::format(R"({{{},"strategies":null}})", kRequiredEmpty),
        fmt::format(R"({{{},"research_summary":7}})", kRequiredEmpty),
        R"({"facts":[{"key":"k","value":"v","source":"s","context":"c","importance":"high"}],)"
        R"("people":[],"talking_points":[],"watch_for":[],"anticipated_questions":[],"open_commitments":[]})",
        R"({"facts":[],"people":["Dana"],"talking_points":[],"watch_for":[],"anticipated_questions":[],)"
        R"("open_commitments":[]})",
        fmt::format("{{{},\"research_summary\":\"caf\xC3\"}}", kRequiredEmpty),  // not UTF-8
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        EXPECT_TRUE(BriefingPacket::from_json(t).empty());
    }
    // Every cut of a written packet, also inside a character, is unreadable, never a crash.
    const std::string whole = full_packet().to_json();
    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(BriefingPacket::from_json(std::string_view(whole).substr(0, n)).empty());
    }
    // A duplicate of a key that is no field is no fault.
    EXPECT_EQ(BriefingPacket::from_json(fmt::format(R"({{{},"x":1,"x":2,"research_summary":"s"}})", kRequiredEmpty))
                  .research_summary,
              "s");
}

struct ElementCase {
    const char* name;
    std::function<std::string(std::string_view)> error_of;   // "" when the element reads
    std::string json;
    std::string want;
};
void PrintTo(const ElementCase& c, std::ostream* os) { *os << c.name; }

template <class T>
std::string element_error(std::string_view text) {
    auto r = T::read(text);
    return r ? std::string() : r.error().message();
}

class BriefingElement : public ::testing::TestWithParam<ElementCase> {};
TEST_P(BriefingElement, ReadsOrSaysWhy) { EXPECT_EQ(GetParam().error_of(GetParam().json), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Records, BriefingElement,
    ::testing::Values(
        ElementCase{"fact_without_importance", element_error<BriefingFact>,
                    R"({"key":"k","value":"v","source":"s","context":"c"})", ""},
        ElementCase{"fact_without_source", element_error<BriefingFact>, R"({"key":"k","value":"v","context":"c"})",
                    "missing field `source`"},
        ElementCase{"fact_of_four_values", element_error<BriefingFact>, R"(["k","v","s","c"])", ""},
        ElementCase{"fact_of_three_values", element_error<BriefingFact>, R"(["k","v","s"])",
                    "invalid length 3, expected struct BriefingFact with 5 elements"},
        ElementCase{"fact_importance_null", element_error<BriefingFact>,
                    R"({"key":"k","value":"v","source":"s","context":"c","importance":null})",
                    "invalid type: null, expected f64"},
        ElementCase{"pattern_of_three_strings", element_error<WatchPattern>, R"(  ["a","b","c"])", ""},
        ElementCase{"pattern_of_two_strings", element_error<WatchPattern>, R"(["a","b"])",
                    "invalid length 2, expected struct WatchPattern with 3 elements"},
        ElementCase{"pattern_of_four_strings", element_error<WatchPattern>, R"(["a","b","c","d"])",
                    "invalid length 4, expected struct WatchPattern with 3 elements"},
        ElementCase{"pattern_with_another_member", element_error<WatchPattern>,
                    R"({"pattern":"a","note":{"x":[1]},"card_type":"b","response":"c"})", ""},
        ElementCase{"pattern_twice", element_error<WatchPattern>,
                    R"({"pattern":"a","card_type":"b","pattern":"a2","response":"c"})", "duplicate field `pattern`"},
        ElementCase{"pattern_card_type_in_capitals", element_error<WatchPattern>,
                    R"({"pattern":"a","Card_type":"b","response":"c"})", "missing field `card_type`"},
        ElementCase{"commitment_without_owner_and_status", element_error<OpenCommitment>, R"({"item":"x"})",
                    "missing field `owner`"},
        ElementCase{"talking_point_supporting_null", element_error<TalkingPoint>,
                    R"({"topic":"t","what_to_say":"w","supporting":null,"if_challenged":"i"})",
                    "invalid type: null, expected a string"},
        ElementCase{"person_a_string", element_error<BriefingPerson>, R"("Dana")",
                    "invalid type: string, expected struct BriefingPerson"},
        ElementCase{"question_a_number", element_error<AnticipatedQuestion>, "3",
                    "invalid type: integer, expected struct AnticipatedQuestion"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BriefingElementValues, ArrayFormAndDefaultImportance) {
    EXPECT_EQ(WatchPattern::read(R"(["budget|cost","alert","ROI"])").value(),
              (WatchPattern{"budget|cost", "alert", "ROI"}));
    EXPECT_EQ(BriefingFact::read(R"({"context":"c","value":"v","key":"k","source":"s"})").value().importance, 0.5);
    EXPECT_EQ(BriefingFact::read(R"(["k","v","s","c",1])").value().importance, 1.0);
}

// ---- prompt context ------------------------------------------------------------------------

TEST(BriefingContext, RendersTheListedSectionsInOrder) {
    EXPECT_EQ(full_packet().to_context_string(),
              "KEY FACTS:\n"
              "- acme.revenue: 4.2M \xE2\x82\xAC (10-K)\n"
              "- acme.ceo: Dana (site)\n"
              "\nPEOPLE:\n"
              "- Dana Reyes (CEO): wants a discount\n"
              "\nOPEN ITEMS:\n"
              "- Lee \xE2\x86\x92 send the deck [open]\n"
              "\nSTRATEGIES & FRAMEWORKS:\n"
              "- Anchor high\n"
              "\nKNOWLEDGE GAPS (information we still need):\n"
              "- Their renewal date\n"
              "\nRESEARCH SUMMARY: Acme grew 20%.\n");
    BriefingPacket summary_only;
    summary_only.research_summary = "Acme grew.";
    EXPECT_EQ(summary_only.to_context_string(), "\nRESEARCH SUMMARY: Acme grew.\n");
    BriefingPacket talk_only;
    talk_only.talking_points = {{"t", "w", "s", "i"}};
    talk_only.watch_for = {{"p", "alert", "r"}};
    EXPECT_EQ(talk_only.to_context_string(), "");
    EXPECT_EQ(BriefingPacket{}.to_context_string(), "");
}

// ---- matching ------------------------------------------------------------------------------

TEST(ContainsWord, WholeAsciiWordsOnly) {
    struct Case {
        std::string text, word;
        bool want;
    };
    for (const auto& c : std::vector<Case>{
             {"a priceless item", "price", false},
             {"price: $5", "price", true},
             {"pricing", "pricing", true},
             {"caf\xC3\xA9", "caf", true},
             {"anything", "", false},
             {"", "", false},
             {"priceless, then price", "price", true},
             {"Price", "price", false},
             {"x1price", "price", false},
             {"price2", "price", false},
             {"\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", true},
             {"a\xFFprice\xFF", "price", true},
             {"pr", "price", false},
         }) {
        SCOPED_TRACE(c.text + " / " + c.word);
        EXPECT_EQ(contains_word(c.text, c.word), c.want);
    }
}

TEST(CheckPatterns, WatchPatternsMatchOnEveryCall) {
    BriefingPacket p;
    p.watch_for = {{"budget| Cost |spend", "anticipate", "Bring up ROI"}, {"hiring", "alert", "x"}};
    std::unordered_set<std::string> alerted;
    const std::vector<BriefingMatch> want{{"anticipate", "Match: Cost", "Bring up ROI"}};
    EXPECT_EQ(p.check_patterns("What will this COST us?", alerted), want);
    EXPECT_EQ(p.check_patterns("What will this COST us?", alerted), want);
    EXPECT_TRUE(alerted.empty());
    // One result per pattern, the first alternative that matches.
    EXPECT_EQ(p.check_patterns("budget and spend", alerted),
              (std::vector<BriefingMatch>{{"anticipate", "Match: budget", "Bring up ROI"}}));
    EXPECT_TRUE(p.check_patterns("costly budgeting", alerted).empty());
}

TEST(CheckPatterns, ImportantFactsAreRaisedOncePerSetTwoAtATime) {
    BriefingPacket p;
    p.watch_for = {{"revenue", "alert", "r"}};
    p.facts = {{"acme.revenue", "4.2M", "10-K", "", 0.7}, {"acme.ceo", "Dana", "site", "", 0.69}};
    std::unordered_set<std::string> alerted;
    const std::vector<BriefingMatch> first{{"alert", "Match: revenue", "r"},
                                           {"alert", "Relevant: acme.revenue", "acme.revenue: 4.2M (source: 10-K)"}};
    EXPECT_EQ(p.check_patterns("Revenue was 4.2M last year, Dana said", alerted), first);
    EXPECT_EQ(alerted, (std::unordered_set<std::string>{"acme.revenue"}));
    EXPECT_EQ(p.check_patterns("Revenue was 4.2M", alerted), (std::vector<BriefingMatch>{first[0]}));
    // The key matches too, as a whole word, whatever its case.
    BriefingPacket facts_only = p;
    facts_only.watch_for.clear();
    std::unordered_set<std::string> fresh;
    EXPECT_EQ(facts_only.check_patterns("see ACME.REVENUE", fresh), (std::vector<BriefingMatch>{first[1]}));

    BriefingPacket five;
    for (int i = 0; i < 5; ++i) five.facts.push_back({fmt::format("k{}", i), fmt::format("v{}", i), "s", "", 0.8});
    const std::string text = "v0 v1 v2 v3 v4";
    std::unordered_set<std::string> keys;
    std::vector<std::string> order;
    for (int call = 0; call < 4; ++call) {
        const auto got = five.check_patterns(text, keys);
        EXPECT_EQ(got.size(), call < 2 ? 2u : call == 2 ? 1u : 0u);
        for (const auto& m : got) order.push_back(m.headline);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Relevant: k0", "Relevant: k1", "Relevant: k2", "Relevant: k3",
                                               "Relevant: k4"}));
}

// ---- person entry --------------------------------------------------------------------------

TEST(BriefingPersonFromDomain, RoleFromTheFirstRoleOrTitleFactHistoryFromTheNewestFact) {
    const std::unordered_map<std::string, std::string> newest{{"dana_reyes", "2025-05-02 10:00:00"}};
    EXPECT_EQ(briefing_person_from_domain("Dana Reyes", "dana_reyes",
                                          {{"employer", "Acme"}, {"job_title", "CEO"}, {"role", "buyer"}}, newest),
              (BriefingPerson{"Dana Reyes", "CEO", "", "Last interaction: 2025-05-02 10:00:00"}));
    EXPECT_EQ(briefing_person_from_domain("Lee", "lee", {{"Role", "x"}, {"team_role", "lead"}}, newest),
              (BriefingPerson{"Lee", "lead", "", ""}));
    EXPECT_EQ(briefing_person_from_domain("Kim", std::nullopt, {}, newest), (BriefingPerson{"Kim", "", "", ""}));
}

}  // namespace
}  // namespace qv::meeting

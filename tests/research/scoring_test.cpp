// The usefulness score, its composite and JSON form, the duplicate key and the text tests.
#include "research/scoring.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv::research {
namespace {

// Separators at either end vanish and a run of them becomes one underscore, so text without a
// usable character gives an empty key. The Kelvin sign shows the order of steps: lower-casing
// comes before the ASCII filter, otherwise the key would be "elvin".
TEST(ResearchKeys, NormaliseKeepsOnlyAsciiLettersAndDigitsWithSingleSeparators) {
    // Two literals are split after their escapes because a hex escape takes in as many hex digits
    // as follow: the "b" of "berblick" and the "e" of "elvin" would otherwise become part of it.
    const std::pair<std::string, std::string> cases[] = {
        {"__Hello,  World__", "hello_world"},
        {"\xC3\x9C" "berblick 2025", "berblick_2025"},   // the non-ASCII letter is a separator
        {"Acme Corp \xE2\x80\x94 Q3 pricing!", "acme_corp_q3_pricing"},
        {"!!", ""},
        {"\xE2\x84\xAA" "elvin", "kelvin"},   // the Kelvin sign lower-cases to an ASCII k
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(normalize_key(in), want);
    }
}

// Parts are normalised before the empty ones are dropped, so "  " and "!!" disappear like "".
// Equal parts are kept: "Acme pricing" and "ACME  pricing?" both end as acme_pricing and both stay
// in the key.
TEST(ResearchKeys, SemanticKeySkipsBlankAndEmptyPartsAndFallsBackToUnknown) {
    EXPECT_EQ(semantic_key({"", "obj_1", "  ", "Acme"}), "obj_1|acme");
    EXPECT_EQ(semantic_key({"", "!!"}), "unknown");
    EXPECT_EQ(semantic_key({"prep-1", "obj_2", "Acme pricing", "ACME  pricing?"}), "prep_1|obj_2|acme_pricing|acme_pricing");
}

// Comparing the JSON forms makes a failure print all nine fields by name.
void expect_scores(const UsefulnessScore& got, const UsefulnessScore& want) {
    EXPECT_EQ(usefulness_score_json(got), usefulness_score_json(want));
}

TEST(ResearchScoring, DefaultsWorkedExampleAndInternalTopics) {
    const UsefulnessScore defaults;
    expect_scores(score_candidate("", "", "", "", "", ""), defaults);
    EXPECT_DOUBLE_EQ(defaults.composite(), 51.75);

    // A title, no local knowledge, "prepare" in the use, a two-word query, a person's name.
    const auto worked = score_candidate("Acme renewal", "", "Dana Reyes", "Dana Reyes", "prepare the opener", "");
    // The values follow the JSON field order, from meeting_fit to sharpness, then
    // duplicate_penalty and risk.
    expect_scores(worked, {76, 77, 63, 55, 55, 73, 71, 0, 20});
    EXPECT_NEAR(worked.composite(), 65.15, 1e-9);

    // An internal or broad query loses advantage and specificity unless local knowledge holds it.
    expect_scores(score_candidate("", "", "", "annual report", "", ""), {60, 43, 27, 55, 55, 55, 55, 0, 38});
    // With local knowledge the advantage is 55 instead of 43, the specificity 45 instead of 27 and
    // the risk 30 instead of 38.
    expect_scores(score_candidate("", "", "", "annual report 2023", "", "acme.revenue = 4M"),
                  {70, 55, 45, 63, 65, 55, 55, 0, 30});
    // A person's name adds to a long query's specificity.
    EXPECT_DOUBLE_EQ(score_candidate("", "", "Ann Lee", "one two three four five", "", "").specificity, 81.0);
}

TEST(ResearchScoring, CompositeIsClampedToItsRange) {
    // The last two fields count against the score, so with no merit to offset them the sum would
    // fall below zero without the clamp.
    UsefulnessScore worst{0, 0, 0, 0, 0, 0, 0, 100, 100};
    EXPECT_EQ(worst.composite(), 0.0);
    UsefulnessScore best{100, 100, 100, 100, 100, 100, 100, 0, 0};
    EXPECT_DOUBLE_EQ(best.composite(), 100.0);
}

TEST(ResearchScoring, PersonNames) {
    // Capitals are not required and a non-ASCII first letter is accepted, but a single word or
    // five words are no name.
    const std::pair<std::string, bool> cases[] = {
        {"Ann Lee", true},      {"ann lee", true},       {"Jo de", false},
        {"Marketing", false},   {"A B C D E", false},    {"\xC3\x89mile Zola", true},
        {"Ann 42 Lee", true},   // the number is no word of the name
        {"x Lee", false},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(looks_like_person_name(text), want);
    }
}

TEST(ResearchScoring, InternalOrBroadPhrases) {
    // Phrases match inside a longer text and in any case, as "balance AS OF March" shows.
    const std::pair<std::string, bool> cases[] = {
        {"Docker setup", true},          {"Q3 Budget Proposal", true}, {"balance AS OF March", true},
        {"Acme pricing strategy", false}, {"", false},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_probably_internal_or_broad(text), want);
    }
}

TEST(ResearchScoring, SpellingVariants) {
    // The trimmed original comes first with its capitals. The variants are lower-case and carry
    // one change each, never two combined; a name that no change fits yields just itself.
    EXPECT_EQ(spelling_variants("Brelvin Drask"),
              (std::vector<std::string>{"Brelvin Drask", "brelvin dronk", "brelvinne drask", "brelvyn drask"}));
    EXPECT_EQ(spelling_variants("  Dana Reyes "), std::vector<std::string>{"Dana Reyes"});
    // A lower-case name that needs no change meets its trimmed self once.
    EXPECT_EQ(spelling_variants("quesley"), (std::vector<std::string>{"quesley", "quessly"}));
}

TEST(ResearchScoring, JsonFormRoundTripsAndReadsStrictly) {
    const UsefulnessScore s{76.4, 70, 58, 55, 55, 55, 70.6, 0, 20};
    const std::string text = usefulness_score_json(s);
    // Whole numbers are written with ".0" and the field order is fixed, so the text can be
    // compared as a string.
    EXPECT_EQ(text,
              R"({"meeting_fit":76.4,"user_advantage":70.0,"specificity":58.0,"novelty":55.0,"credibility":55.0,)"
              R"("actionability":55.0,"sharpness":70.6,"duplicate_penalty":0.0,"risk":20.0})");
    ASSERT_EQ(read_usefulness_score(text), s);
    // substr(1) drops the opening brace so that an unknown field can be put in front; it is
    // ignored, even with a string as its value.
    EXPECT_EQ(read_usefulness_score(R"({"extra":"x",)" + text.substr(1)), s);

    // Each text breaks one rule, and the message must name the field. An ordinary JSON object
    // would hold just one of two equal keys, so a repeat has to be noticed while reading.
    const std::pair<std::string, std::string> bad[] = {
        {R"({"meeting_fit":76,"user_advantage":70,"specificity":58,"novelty":55,"credibility":55,"actionability":55,"sharpness":70,"duplicate_penalty":0})",
         "missing field risk"},
        {R"({"meeting_fit":76,"meeting_fit":77,"user_advantage":70,"specificity":58,"novelty":55,"credibility":55,"actionability":55,"sharpness":70,"duplicate_penalty":0,"risk":20})",
         "duplicate field meeting_fit"},
        {R"({"meeting_fit":"76","user_advantage":70,"specificity":58,"novelty":55,"credibility":55,"actionability":55,"sharpness":70,"duplicate_penalty":0,"risk":20})",
         "invalid type for meeting_fit"},
    };
    for (const auto& [json, message] : bad) {
        SCOPED_TRACE(message);
        auto read = read_usefulness_score(json);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), message);
    }
    EXPECT_FALSE(read_usefulness_score("[1,2]"));
    EXPECT_FALSE(read_usefulness_score("not json"));
}

}  // namespace
}  // namespace qv::research

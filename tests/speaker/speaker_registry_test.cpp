// The speaker registry's name matching and index choice, the speaker overview text and the
// verdict bands.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "speaker/speaker_registry.h"

namespace qv::speaker {
namespace {

// The indices run 0 to 2 without a gap, so the next new index is 3. The expected values in
// ResolveIndex and the label checks rely on this.
void name_you_host_guest(SpeakerRegistry& r) {
    r.set(0, "You");
    r.set(1, "Host");
    r.set(2, "Guest");
}

struct ResolveCase {
    const char* name;
    std::string query;
    // Matters only when no stored name matches the query, and is then used only if that index is
    // free.
    std::int32_t fallback;
    std::int32_t want;
};
class ResolveIndex : public ::testing::TestWithParam<ResolveCase> {};

// A name match comes before the fallback: "GUEST" with the free fallback 7 still gives 2. Without
// a match, "Analyst" keeps the free index 3, but fallback 1 belongs to Host, so the result is 2 +
// 1 = 3.
TEST_P(ResolveIndex, PicksTheMatchTheFreeFallbackOrANewIndex) {
    SpeakerRegistry registry;
    name_you_host_guest(registry);
    EXPECT_EQ(registry.resolve_index_for(GetParam().query, GetParam().fallback), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Registry, ResolveIndex,
    ::testing::Values(ResolveCase{"ascii_case_folded", "guest", 1, 2}, ResolveCase{"all_capitals", "GUEST", 7, 2},
                      ResolveCase{"free_fallback", "Analyst", 3, 3},
                      // One past the largest index, not one past the fallback.
                      ResolveCase{"taken_fallback", "Analyst", 1, 3},
                      ResolveCase{"surrounding_spaces_do_not_match", " Guest ", 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpeakerRegistry, NonAsciiLettersMustBeIdentical) {
    SpeakerRegistry r;
    r.set(4, "\xC3\x89lodie");   // Élodie
    // É and é differ in their second UTF-8 byte, 0x89 against 0xA9, and folding covers ASCII
    // letters only. The next check folds "LODIE" because its É bytes are the same.
    EXPECT_EQ(r.find_index_by_name("\xC3\xA9lodie"), std::nullopt);   // élodie
    EXPECT_EQ(r.find_index_by_name("\xC3\x89LODIE"), 4);
}

TEST(SpeakerRegistry, EmptyRegistryReturnsTheFallbackUnchanged) {
    SpeakerRegistry r;
    EXPECT_EQ(r.resolve_index_for("Host", 5), 5);
    // With nothing stored, even a negative fallback comes back as it is, not raised to 0.
    EXPECT_EQ(r.resolve_index_for("Host", -1), -1);
    EXPECT_EQ(r.find_index_by_name("Host"), std::nullopt);
}

TEST(SpeakerRegistry, LabelsFallBackToTheIndexAndKeepAnEmptyName) {
    SpeakerRegistry r;
    name_you_host_guest(r);
    EXPECT_EQ(r.label_for(1), "Host");
    EXPECT_EQ(r.label_for(-1), "Speaker -1");
    // Setting an index that already has a name replaces the name.
    r.set(1, "Chair");
    EXPECT_EQ(r.get(1), "Chair");
    r.clear();
    EXPECT_EQ(r.label_for(0), "Speaker 0");
    EXPECT_TRUE(r.snapshot().empty());

    // An empty name is still an entry: the label is "" and not "Speaker 3", and an empty query
    // matches index 3 although fallback 1 is free.
    r.set(3, "");
    EXPECT_EQ(r.label_for(3), "");
    EXPECT_EQ(r.resolve_index_for("", 1), 3);
}

TEST(SpeakerSummary, TwoSpeakersWithSharesAndTopics) {
    // Newest first, as the review passes them.
    const std::vector<SummarySegment> rows = {
        {.speaker = "Guest", .text = "The pipeline migration", .start = 30, .end = 40, .speaker_index = 2},
        {.speaker = "You", .text = "Budget review tomorrow", .start = 0, .end = 30, .speaker_index = 0},
    };
    // Shares come from durations: 30 of 40 seconds is 75% and 10 of 40 is 25%. The owner name is
    // trimmed and stands in for "You", and "The" does not become a topic.
    EXPECT_EQ(build_speaker_summary(rows, "  Owner "),
              "- Owner (you): 75% of recent talk — topics: budget, review, tomorrow\n"
              "- Guest: 25% of recent talk — topics: pipeline, migration");
    EXPECT_EQ(build_speaker_summary({}, "Owner"), "(no prior speakers)");
}

// Both rows end before they start, so they add no talk time, and a total of zero must give 0% and
// not a division by zero. A blank owner name leaves "You" in place. The hyphen is dropped inside a
// word, joining its halves, while accented letters stay.
TEST(SpeakerSummary, NamesSharesAndWordRules) {
    const std::vector<SummarySegment> rows = {
        {.speaker = "", .text = "later words today", .start = 9, .end = 8, .speaker_index = -1},
        {.speaker = "", .text = "Caf\xC3\xA9-time t\xC3\xAAte it's that", .start = 5, .end = 4, .speaker_index = 0},
    };
    EXPECT_EQ(build_speaker_summary(rows, "   "),
              "- Speaker -1: 0% of recent talk — topics: later, words, today\n"
              "- You: 0% of recent talk — topics: caf\xC3\xA9time, t\xC3\xAAte");
}

// All three rows belong to index 1 and last one second each, hence one line with 100%. The eight
// words of the oldest row fill the topic list, so "quiet", "ninth" and "tenth" are left out.
TEST(SpeakerSummary, TheNewestLabelWinsAndEightWordsAreKept) {
    const std::vector<SummarySegment> rows = {
        {.speaker = "Dana", .text = "ninth tenth", .start = 2, .end = 3, .speaker_index = 1},
        {.speaker = "", .text = "quiet", .start = 1, .end = 2, .speaker_index = 1},
        {.speaker = "Speaker 1", .text = "alpha bravo charlie delta hotel india juliet kilo", .start = 0, .end = 1,
         .speaker_index = 1},
    };
    EXPECT_EQ(build_speaker_summary(rows, std::nullopt),
              "- Dana: 100% of recent talk — topics: alpha, bravo, charlie, delta, hotel, india, juliet, kilo");
}

// Each lower bound belongs to the higher band: 0.15 is already Uncertain and 0.55 already Commit.
TEST(Zone, BandsAtFifteenAndFiftyFiveHundredths) {
    EXPECT_EQ(zone_for(0.0f), Zone::Reject);
    EXPECT_EQ(zone_for(0.149f), Zone::Reject);
    EXPECT_EQ(zone_for(0.15f), Zone::Uncertain);
    EXPECT_EQ(zone_for(0.549f), Zone::Uncertain);
    EXPECT_EQ(zone_for(0.55f), Zone::Commit);
    EXPECT_EQ(zone_name(zone_for(0.9f)), "Commit");
    EXPECT_EQ(zone_name(Zone::Uncertain), "Uncertain");
}

}  // namespace
}  // namespace qv::speaker

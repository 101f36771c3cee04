// The name calls' prompts against golden files and their limits, and the shared answer parser
// over the lines a model writes.
#include "speaker/name_extraction.h"

#include <gtest/gtest.h>

#include <string>

#include "core/fs.h"
#include "core/text.h"
#include "support/test_paths.h"

namespace qv::speaker {
namespace {

using name_answer::parse_line;

// Checks the two name prompts and the parser that reads the model's answers. Prompts are compared
// whole with golden files, or cut down by listed_lines to their listed rows so that the length
// limits can be counted. The parser is tested from the inside out: single lines through the
// LineCase table, confidence values alone, then whole answers through parse_output. A line that
// gives no candidate is dropped without spoiling its neighbours.
std::string golden(const char* name) {
    auto text = read_file(qv::test::source_dir() / "tests/speaker/golden" / name);
    // A fatal ASSERT needs a function returning void, so this records the failure and the empty
    // string below lets the test go on.
    EXPECT_TRUE(text) << name;
    return text ? *text : std::string();
}

// The lines between "Transcript:\n" / "Segments:\n" and the final "\nOutput:\n".
std::vector<std::string> listed_lines(const std::string& prompt, std::string_view after) {
    // find gives the start of the marker, so its length is added to land on the first listed row.
    // The prompt must contain the marker.
    const auto from = prompt.find(after) + after.size();
    // Searching from the end keeps a row that happens to hold the same words from ending the list
    // early. The match includes the line feed that ends the last row, so no empty entry follows
    // it.
    const auto to = prompt.rfind("\n\nOutput:\n");
    std::vector<std::string> out;
    // split gives views into the prompt, which callers pass as a temporary. The copies in the
    // result outlive it.
    for (auto line : split(std::string_view(prompt).substr(from, to - from), '\n')) out.emplace_back(line);
    return out;
}

TEST(NamePrompts, EqualTheGoldenFiles) {
    EXPECT_EQ(NameExtractionCall{}.format_prompt({{"  Hi, I'm Jane Doe.\n", 2}, {"Thanks, Orrin — over to you.", -1}}),
              golden("name_extraction_prompt.txt"));
    // Indices 2, 0, 2, 3, 3: the microphone row neither counts nor breaks speaker 2's turn.
    EXPECT_EQ(ProfileNameResolutionCall{}.format_prompt({{"Joss, take it away.", 2},
                                                         {"(me)", 0},
                                                         {" Over to you. ", 2},
                                                         {"Thank you, Rafe.", 3},
                                                         {"   ", 3}}),
              golden("profile_name_prompt.txt"));
}

TEST(NamePrompts, LongTextsAreCutByCharacters) {
    // 399 letters and "é" are 400 characters but 401 bytes, so a limit counted in bytes would cut
    // this text. The second row, with 401 characters, loses its "b" and gets the ellipsis
    // character.
    const std::string seg_400 = std::string(399, 'a') + "é";
    auto lines = listed_lines(NameExtractionCall{}.format_prompt({{seg_400, 1}, {seg_400 + "b", 1}}), "Segments:\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  [idx=1] " + seg_400);
    EXPECT_EQ(lines[1], "  [idx=1] " + seg_400 + "…");

    const std::string turn_700 = std::string(699, 'b') + "é";
    // The same edge at 700 characters, here marked with three full stops. The rows belong to
    // different speakers because neighbouring rows of one speaker form a single turn.
    lines = listed_lines(ProfileNameResolutionCall{}.format_prompt({{turn_700, 1}, {turn_700 + "c", 2}}), "Transcript:\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "  [idx=1] " + turn_700);
    EXPECT_EQ(lines[1], "  [idx=2] " + turn_700 + "...");
}

TEST(NamePrompts, ProfileTranscriptStopsAtItsLimits) {
    // Lines of 100 characters ("  [idx=N] " is 10, then 89 letters and the line feed): 140 fit.
    std::vector<SegmentWithSpeaker> short_turns;
    // Alternating speakers keep each row a turn of its own. The 140 that fit also make exactly
    // 14,000 characters, so this fixes what happens when both limits are met together: no marker
    // is added.
    for (int i = 0; i < 150; ++i) short_turns.push_back({std::string(89, 'x'), i % 2 == 0 ? 1 : 2});
    auto lines = listed_lines(ProfileNameResolutionCall{}.format_prompt(short_turns), "Transcript:\n");
    EXPECT_EQ(lines.size(), 140u) << "the list simply ends after 140 turns";
    EXPECT_EQ(lines.back(), "  [idx=2] " + std::string(89, 'x'));

    // Lines of 500 characters: 28 make exactly 14,000; the 29th is replaced by the marker.
    std::vector<SegmentWithSpeaker> long_turns;
    // 10 characters of prefix, 489 letters and the line feed make 500. Forty turns stay well under
    // the limit of 140, so the character limit alone ends this list.
    for (int i = 0; i < 40; ++i) long_turns.push_back({std::string(489, 'y'), i % 2 == 0 ? 1 : 2});
    lines = listed_lines(ProfileNameResolutionCall{}.format_prompt(long_turns), "Transcript:\n");
    ASSERT_EQ(lines.size(), 29u);
    // Position 27 is odd, hence speaker 2. This last row is still whole, as the limit falls
    // between rows.
    EXPECT_EQ(lines[27], "  [idx=2] " + std::string(489, 'y'));
    EXPECT_EQ(lines[28], "  [... transcript truncated for length ...]");
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. An empty want means that the line must be dropped.
struct LineCase {
    const char* name;
    std::string line;
    std::optional<NameCandidate> want;
};

class NameAnswerLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(NameAnswerLine, ParsesOrDrops) { EXPECT_EQ(parse_line(GetParam().line), GetParam().want); }

// The kept lines show what is tolerated: signs and spaces in the index, either kind of quote, a
// missing confidence read as 0. Names are title-cased, and "ß" at the start grows into "SS". The
// index must fit 32 bits: 2147483648 is one past the largest value, so that line is dropped, not
// wrapped. Evidence without quotes becomes empty while the confidence after it is still read.
INSTANTIATE_TEST_SUITE_P(
    NameAnswer, NameAnswerLine,
    ::testing::Values(
        LineCase{"mixed_case_with_apostrophe", R"([idx=2] name=jANE o'neil confidence=0.95 evidence="I'm Jane")",
                 NameCandidate{"Jane O'neil", "I'm Jane", 2, 0.95f}},
        LineCase{"quoted_name_keeps_inner_spaces", R"(  [idx=3] name="jane  van dyke" confidence=high evidence='she said "hi"')",
                 NameCandidate{"Jane Van Dyke", "she said \"hi\"", 3, 0.9f}},
        LineCase{"non_ascii_title_case", "[idx=+4] name=\xC3\xA9MILE \xC3\x9F\x74raub confidence=low",
                 NameCandidate{"\xC3\x89mile SStraub", "", 4, 0.5f}},
        LineCase{"negative_index_is_the_models_to_judge", "[idx= -1 ] name=Jo", NameCandidate{"Jo", "", -1, 0.0f}},
        LineCase{"unquoted_evidence_is_empty", "[idx=2] name=Jane evidence=I'm Jane confidence=0.9",
                 NameCandidate{"Jane", "", 2, 0.9f}},
        LineCase{"evidence_cut_to_200", "[idx=2] name=Jane evidence=\"" + std::string(250, 'e') + "\"",
                 NameCandidate{"Jane", std::string(200, 'e'), 2, 0.0f}},
        LineCase{"empty_name", "[idx=3] name= confidence=0.00 evidence=", std::nullopt},
        LineCase{"placeholder_speaker", "[idx=3] name=Speaker confidence=0.9", std::nullopt},
        LineCase{"placeholder_na", "[idx=3] name=N/A", std::nullopt},
        LineCase{"digit", "[idx=3] name=Agent 7", std::nullopt},
        LineCase{"one_character", "[idx=3] name=J", std::nullopt},
        LineCase{"bad_index", "[idx=x] name=Jane", std::nullopt},
        LineCase{"index_out_of_range", "[idx=2147483648] name=Jane", std::nullopt},
        LineCase{"no_index", "name=Jane confidence=0.9", std::nullopt},
        LineCase{"no_closing_bracket", "[idx=2 name=Jane", std::nullopt},
        LineCase{"no_name_key", "[idx=2] confidence=0.9", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NameAnswer, ConfidenceForms) {
    struct Case {
        std::string in;
        float want;
    };
    // A percent sign divides by 100, so "85%" gives 0.85. Numbers outside 0 to 1 are pulled to the
    // nearer end, as 1.7 to 1. Unknown words, "nan" and a number with letters after it give 0,
    // which keeps such answers below a positive minimum.
    for (const auto& c : {Case{"85%", 0.85f}, Case{" 85 % ", 0.85f}, Case{"1.7", 1.0f}, Case{"-0.3", 0.0f},
                          Case{"moderate", 0.7f}, Case{"Very High", 0.9f}, Case{"somewhat", 0.0f}, Case{"", 0.0f},
                          Case{"nan", 0.0f}, Case{"0.5x", 0.0f}}) {
        SCOPED_TRACE(c.in);
        EXPECT_FLOAT_EQ(name_answer::parse_confidence(c.in), c.want);
    }
    EXPECT_FLOAT_EQ(parse_line("[idx=2] name=Jane")->confidence, 0.0f) << "missing confidence";
}

TEST(NameAnswer, WholeAnswersKeepEveryParsedLineInOrder) {
    // Mixes prose, a blank line, both kinds of line ending and a "none" placeholder with three
    // usable lines.
    const std::string answer = "Here you go:\r\n[idx=2] name=jane confidence=0.9\r\n\r\n[idx=3] name=none\n"
                               "[idx=2] name=Jane confidence=0.8\n[idx=1] name=Orrin Vale confidence=0.95";
    // Speaker 2 appears twice with the same name, since the parser neither merges duplicates nor
    // sorts by index. Choosing between candidates is left to the caller.
    EXPECT_EQ(*NameExtractionCall{}.parse_output(answer),
              (std::vector<NameCandidate>{{"Jane", "", 2, 0.9f}, {"Jane", "", 2, 0.8f}, {"Orrin Vale", "", 1, 0.95f}}));
    // An answer without a single usable line is a present but empty list, not a failure.
    EXPECT_TRUE(ProfileNameResolutionCall{}.parse_output("I cannot tell.")->empty());
}

}  // namespace
}  // namespace qv::speaker

// The atomizer's words: normalisation, the text it writes for tokens, previews, word matching and
// coverage.
#include "diarization/spans/atomizer/speaker_span_atomizer_text.h"

#include <gtest/gtest.h>

#include "diarization/spans/span_tokens.h"

namespace qv::diarization {
namespace speaker_span_atomizer_text_test {

using namespace speaker_span_atomizer;
using span_test::kNaN;
using span_test::run;
using span_test::tok;
using Words = std::vector<std::string>;

// Feeds short word lists and timed token runs to the atomizer's text helpers and pins exact
// results. Words are first normalised, then compared loosely, and coverage counts build on that
// comparison, so a changed match rule also moves the coverage numbers. Text reconstruction runs as
// a table of named cases, because whether a space goes between two tokens depends on their gap as
// well as on their letters. Lengths are checked in bytes for previews and in characters for
// similarity and coverage.
TEST(AtomizerText, WordMatch) {
    struct Case {
        std::string_view a, b;
        bool match;
    };
    for (auto [a, b, match] : {
             Case{"run", "running", false},                // 3 bytes is too short for a prefix
             Case{"runn", "running", true},                // a prefix of 4 bytes
             Case{"running", "runn", true},
             Case{"colour", "color", false},               // 1 - 1/6 is below 0.86
             Case{"transcription", "transcrption", true},  // 1 - 1/13
             Case{"abcd", "abce", false},                  // 4 bytes: never by similarity
             Case{"same", "same", true},
             Case{"caf\u00e9s", "cafes", false},            // é counts as one character, not two
             Case{"", "word", false},
         }) {
        SCOPED_TRACE(::testing::Message() << a << " / " << b);
        EXPECT_EQ(words_loosely_match(a, b), match);
        EXPECT_EQ(words_loosely_match(b, a), match);
    }
    EXPECT_DOUBLE_EQ(normalized_edit_similarity("colour", "color"), 1.0 - 1.0 / 6.0);
    // One substitution over 4 characters gives 0.75; counted in bytes it would be 2 edits over 5,
    // or 0.6.
    EXPECT_DOUBLE_EQ(normalized_edit_similarity("caf\u00e9", "cafe"), 0.75);
    EXPECT_DOUBLE_EQ(normalized_edit_similarity("", "cafe"), 0.0);
    // Past the stack buffers the same distance is computed on the heap.
    std::string long_a(100, 'a'), long_b = long_a;
    long_b[50] = 'b';
    EXPECT_DOUBLE_EQ(normalized_edit_similarity(long_a, long_b), 0.99);
    // 99 deletions over 100 characters; 1 - 0.99 is not exactly 0.01 in binary, hence the
    // tolerance.
    EXPECT_NEAR(normalized_edit_similarity(long_a, "a"), 0.01, 1e-12);
}

TEST(AtomizerText, NormalisedAndAlignmentWords) {
    EXPECT_EQ(normalized_word_for_alignment("Don't!"), "dont");
    EXPECT_EQ(normalized_word_for_alignment("STRA\u1e9eE"), "stra\u00dfe");   // capital ẞ lowers to ß
    EXPECT_EQ(normalized_word_for_alignment("\u0130z"), "i\u0307z");         // the full mapping: two characters
    EXPECT_EQ(normalized_word_for_alignment("e\u0301"), "e");                // a combining mark is no word character
    // Text without a word character gives no value rather than an empty string, so callers must
    // test for it.
    EXPECT_EQ(normalized_word_for_alignment(" -- "), std::nullopt);
    std::string buf = "x";
    append_alignment_text(buf, " Hello, World ");
    EXPECT_EQ(buf, "xhelloworld");
    // The dashes yield no entry, the apostrophe vanishes inside its word, and the no-break space
    // separates words like a plain one.
    EXPECT_EQ(alignment_words("Hello,  WORLD -- it\u2019s\u00a0ok"), (Words{"hello", "world", "its", "ok"}));
    // A token without a leading space continues the word before it, so three tokens become "us".
    EXPECT_EQ(token_alignment_words(run({" U", "S", ".", " now"})), (Words{"us", "now"}));
    // Tails grow backwards from the last word: "we", then "goodwe". The full stop adds no entry of
    // its own.
    EXPECT_EQ(previous_tail_norms(run({" good", " We", "."}), 5), (Words{"we", "goodwe"}));
    EXPECT_EQ(previous_tail_norms(run({" good", " we"}), 1), (Words{"we"}));
    EXPECT_TRUE(previous_tail_norms({}, 3).empty());
}

// `name` becomes part of the test's name, so it must be unique and hold just letters, digits and
// underscores.
struct TextCase {
    const char* name;
    std::vector<TokenTiming> tokens;
    std::string want;
};

class ReconstructTextFromTokens : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReconstructTextFromTokens, WritesTheRowText) {
    EXPECT_EQ(reconstruct_text_from_tokens(GetParam().tokens), GetParam().want);
}

// [I][ went][home][.] with `gap` seconds between " went" and "home".
std::vector<TokenTiming> went_home(double gap) {
    // " went" ends at 0.6 and "home" starts at 0.6 + gap; the full stop follows with no gap, so it
    // stays attached.
    return {tok("I", 0.0, 0.2), tok(" went", 0.3, 0.6), tok("home", 0.6 + gap, 1.0 + gap), tok(".", 1.0 + gap, 1.1 + gap)};
}

// The gap does not decide alone: "Jo" and "hnson" start 0.5 s apart and still join, while "Done."
// and "So" start 0.1 s apart and get a space.
INSTANTIATE_TEST_SUITE_P(
    AtomizerText, ReconstructTextFromTokens,
    ::testing::Values(
        TextCase{"glued_word_after_a_long_gap", went_home(0.2), "I went home."},
        TextCase{"glued_word_after_a_short_gap", went_home(0.1), "I wenthome."},
        TextCase{"single_letter_initialism", run({"U", "S", "."}, 0.0, 0.1, 0.1), "U.S."},
        TextCase{"leading_space_kept_as_given", run({"we", " go"}), "we go"},
        TextCase{"leading_white_space_dropped_trailing_kept", run({"  Hello", ",", " world "}), "Hello, world "},
        TextCase{"rest_of_a_capitalised_word", run({" Jo", "hnson"}, 0.0, 0.5), "Johnson"},
        TextCase{"extension_after_a_period", run({" the", " file.", "txt"}, 0.0, 0.5), "the file.txt"},
        TextCase{"new_sentence_after_a_period", run({" Done.", "So"}, 0.0, 0.1), "Done. So"},
        TextCase{"nan_gap_joins_without_space", {tok(" a", 0.0, kNaN), tok("b", 0.5, 0.6)}, "ab"},
        TextCase{"blank_first_token", run({" ", "so"}), "so"},
        TextCase{"no_tokens", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AtomizerText, JoinSpaceNeedsAPreviousTokenAndText) {
    auto tokens = run({" we", "go"}, 0.0, 0.5);
    // The baseline that inserts a space; the calls below change one argument each, so a false
    // result points to that argument.
    EXPECT_TRUE(should_insert_repair_join_space(tokens, 1, tokens[1], 1, "we", "go"));
    EXPECT_FALSE(should_insert_repair_join_space(tokens, 0, tokens[1], 1, "we", "go"));
    EXPECT_FALSE(should_insert_repair_join_space(tokens, 1, tokens[1], 0, "we", "go"));
    EXPECT_FALSE(should_insert_repair_join_space(tokens, 1, tokens[1], 1, "  ", "go"));
    EXPECT_FALSE(should_insert_repair_join_space(tokens, 1, tokens[1], 1, "we", " "));
    EXPECT_FALSE(should_insert_repair_join_space(tokens, 5, tokens[1], 1, "we", "go"));   // past the list
}

TEST(AtomizerText, PreviewText) {
    const std::string b72(72, 'x');
    EXPECT_EQ(preview_text(b72), b72);
    // The dots come on top of the 72 bytes, so a cut preview can be 75 bytes long.
    EXPECT_EQ(preview_text(b72 + "y"), b72 + "...");
    EXPECT_EQ(preview_text("a\nb"), "a b");
    // Byte 72 inside "é": the cut falls before the character.
    EXPECT_EQ(preview_text(std::string(71, 'x') + "\u00e9z"), std::string(71, 'x') + "...");
    // Counts i, t, s, 5 and é; the spaces, the apostrophe and the exclamation mark are left out.
    EXPECT_EQ(token_content_char_count(" it\u2019s 5\u00e9!"), 5u);
}

TEST(AtomizerText, Coverage) {
    // A word on the right is used up by its first match, so the second "a" finds nothing.
    EXPECT_EQ(normalized_word_coverage(Words{"a", "a"}, Words{"a"}), (WordCoverage{1, 1}));
    // Order does not matter here. The 8 is 4 characters of "café" plus 4 of "runn", taken from the
    // left list, not the 7 of "running".
    EXPECT_EQ(normalized_word_coverage(Words{"caf\u00e9", "x", "runn"}, Words{"running", "caf\u00e9"}),
              (WordCoverage{2, 8}));
    EXPECT_EQ(normalized_word_coverage(Words{}, Words{"a"}), (WordCoverage{0, 0}));
    // The two flags tell whether the left list's first and last words were matched; the lone "a"
    // goes to the first.
    EXPECT_EQ(edge_preserving_word_coverage(Words{"a", "a"}, Words{"a"}), (EdgeWordCoverage{1, 1, true, false}));
    EXPECT_EQ(edge_preserving_word_coverage(Words{"x", "b"}, Words{"b"}), (EdgeWordCoverage{1, 1, false, true}));
    EXPECT_EQ(edge_preserving_word_coverage(Words{"a"}, Words{}), (EdgeWordCoverage{}));
    // Words compare loosely, but the left list must be shorter, in the same order and not empty.
    EXPECT_TRUE(alignment_words_are_strict_prefix(Words{"we", "runn"}, Words{"we", "running", "now"}));
    EXPECT_FALSE(alignment_words_are_strict_prefix(Words{"we", "go"}, Words{"we", "go"}));
    EXPECT_FALSE(alignment_words_are_strict_prefix(Words{"go", "we"}, Words{"we", "go", "now"}));
    EXPECT_FALSE(alignment_words_are_strict_prefix(Words{}, Words{"we"}));
}

}  // namespace speaker_span_atomizer_text_test
}  // namespace qv::diarization

/*
 * Checks the small text rules that judge a token or row by its edges: whether it ends a sentence,
 * how it starts, how many words it holds and how probable its tokens are. The rules are pure
 * functions without shared state, so the tests are mostly tables that run one input through
 * several similar rules side by side. The rows to look at are those where the answers differ,
 * since they show why one rule cannot stand in for another.
 */
#include "transcription/token_text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv::transcription {
namespace token_text_test {

TEST(TokenText, TheLastCharacterBeforeWhiteSpaceDecides) {
    struct Case {
        const char* text;
        bool terminal;
    };
    // Only the ASCII marks . ? ! count, so the ellipsis and the full-width question mark do not. A
    // closing quote after the stop hides it here. The no-break space is skipped as white space,
    // and a character cut off in mid-sequence must simply give false.
    for (const Case c : {Case{"Done.", true}, Case{"Really?  ", true}, Case{"Stop!\u00a0", true},
                         Case{"Wait\u2026", false}, Case{"He said \"go.\"", false}, Case{"so,", false},
                         Case{"Why\uff1f", false}, Case{"x\xe2\x80", false}, Case{"   ", false}, Case{"", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ends_with_terminal_mark(c.text), c.terminal);
        EXPECT_EQ(token_ends_sentence(TokenTiming{.text = c.text}), c.terminal);
    }
    EXPECT_TRUE(ends_with_one_of(" well, ", ",:;"));
    EXPECT_FALSE(ends_with_one_of(" well. ", ",:;"));
}

TEST(TokenText, MeanProbabilitySumsInDoubleAndIsZeroWithoutTokens) {
    EXPECT_EQ(mean_token_prob({}), 0.0);
    const std::vector<TokenTiming> tokens{{.prob = 0.1f}, {.prob = 0.2f}, {.prob = 0.7f}};
    // The comparison is exact, so the expected value widens each float before adding, in the same
    // order. A sum kept in float could round differently in the last bits.
    const double expected = (static_cast<double>(0.1f) + static_cast<double>(0.2f) + static_cast<double>(0.7f)) / 3.0;
    EXPECT_EQ(mean_token_prob(tokens), expected);
}

// Closing quotes and brackets are skipped before the last character is judged, so done.") ends a
// sentence here. What lies behind them must be a terminal mark: a letter is not enough, and
// neither is a string of closing marks with nothing before it.
TEST(TokenText, ASentenceEndPastClosingMarksLooksPastThem) {
    EXPECT_TRUE(ends_sentence_past_closing_marks("done.\")"));
    EXPECT_TRUE(ends_sentence_past_closing_marks("really!'"));
    EXPECT_FALSE(ends_sentence_past_closing_marks("to (the launch)"));
    EXPECT_FALSE(ends_sentence_past_closing_marks("\")]}"));
    EXPECT_FALSE(ends_sentence_past_closing_marks(""));
}

TEST(Words, LexicalAcrossTokensAndAlphanumericPerToken) {
    struct Case {
        std::vector<std::string> tokens;
        std::size_t lexical, per_token;
    };
    // The lexical count reads the tokens as one stream, so "I" and "'m" make one word and "New"
    // and "York" without a space do too. It splits at hyphens and full stops but not at
    // apostrophes: "U.S." and "3.14" are two words each. The other count gives each token with a
    // letter or digit exactly one.
    const std::vector<Case> cases = {
        {{"I", "'m", " fine"}, 2, 3}, {{"U.S."}, 2, 1},          {{"\u2014"}, 0, 0},        {{" don't"}, 1, 1},
        {{" it\u2019s"}, 1, 1},       {{" well-known"}, 2, 1}, {{" New", "York"}, 1, 2}, {{" New", " York"}, 2, 2},
        {{" 3.14"}, 2, 1},            {{" caf\u00e9s"}, 1, 1},  {{}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tokens));
        std::vector<TokenTiming> tokens;
        std::string joined;
        for (const auto& t : c.tokens) {
            tokens.push_back(TokenTiming{.text = t});
            joined += t;
        }
        EXPECT_EQ(lexical_word_count(tokens), c.lexical);
        EXPECT_EQ(lexical_word_count(joined), c.lexical);   // the text form reads the same stream
        EXPECT_EQ(alphanumeric_words_per_token(tokens), c.per_token);
    }
}

TEST(RowStart, SpacedStartsOfLiveSystemRows) {
    struct Case {
        const char* name;
        std::string text;
        bool word, clean, lower, title;
    };
    // All four rules need a leading space, then skip opening quotes and brackets and judge the
    // character after them. A digit is clean but no title; an accented letter is a word character
    // but belongs to none of the ASCII classes. A comma is not skipped, so it ends the search.
    const std::vector<Case> cases = {
        {"bracketed_capital", " (Hello", true, true, false, true},
        {"lower", " hello", true, false, true, false},
        {"no_leading_space", "hello", false, false, false, false},
        {"digits", " 42", true, true, false, false},
        {"non_ascii_letter", " \u00e9lan", true, false, false, false},
        {"only_a_quote", " \"", false, false, false, false},
        {"quote_and_bracket", " \"[ok", true, false, true, false},
        {"no_break_space", "\u00a0Hello", true, true, false, true},
        {"ideographic_space", "\u3000hello", true, false, true, false},
        {"comma_is_no_opening_mark", " ,so", false, false, false, false},
        {"empty", "", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(spaced_start_is_word_char(c.text), c.word);
        EXPECT_EQ(spaced_start_is_ascii_capital_or_digit(c.text), c.clean);
        EXPECT_EQ(spaced_start_is_ascii_lowercase(c.text), c.lower);
        EXPECT_EQ(spaced_start_is_ascii_capital(c.text), c.title);
    }
}

// The first rule looks at the very first character, the second searches for the first letter. A
// dash before "Yes" fails the first, being neither space, ASCII punctuation nor capital, but
// passes the second; a leading space before "hello" does the reverse.
TEST(RowStart, WholeDecodeRules) {
    struct Case {
        const char* text;
        bool token, from_text;
    };
    const Case cases[] = {
        {" hello", true, false},  {"Hello", true, true},      {"\"quoted", true, false}, {"hello", false, false},
        {"42", false, false},     {"", false, false},         {"\u00c9lan", true, true}, {"\u00e9lan", false, false},
        {"\u2014 Yes", false, true}, {"3 apples", false, false}, {"...", true, false},    {" Then we", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(starts_with_space_punctuation_or_capital(c.text), c.token);
        EXPECT_EQ(first_letter_is_capital(c.text), c.from_text);
    }
}

TEST(RowStart, FirstWordCharacterAndSpaceOrPunctuation) {
    // "3D" shows how the first-letter and first-word rules part: a digit first is no capital word.
    struct Case {
        const char* text;
        bool first_letter, word_capital, word_lower, space_or_punct;
    };
    // A lone space gives false for space_or_punct although " hello" gives true, so white space
    // without text after it is no start. With the dash row, first_word_char skips to the "Y",
    // while starts_with_space_or_punctuation stops at the dash and does not accept it.
    const Case cases[] = {
        {" hello", false, false, true, true},     {"Hello", true, true, false, false},
        {"\"quoted", false, false, true, true},   {"3 apples", false, false, false, false},
        {"3D", true, false, false, false},         {"\u2014 Yes", true, true, false, false},
        {"\u00c9lan", true, true, false, false},   {" \u00e9lan", false, false, true, true},
        {"...", false, false, false, true},        {" ", false, false, false, false},
        {"", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_letter_is_capital(c.text), c.first_letter);
        EXPECT_EQ(first_word_char_is_capital(c.text), c.word_capital);
        EXPECT_EQ(first_word_char_is_lowercase(c.text), c.word_lower);
        EXPECT_EQ(starts_with_space_or_punctuation(c.text), c.space_or_punct);
    }
}

}  // namespace token_text_test
}  // namespace qv::transcription

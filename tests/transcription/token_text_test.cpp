#include "transcription/token_text.h"

#include <vector>

#include <gtest/gtest.h>

namespace qv::transcription {
namespace token_text_test {

TEST(TokenText, TheLastCharacterBeforeWhiteSpaceDecides) {
    struct Case {
        const char* text;
        bool terminal;
    };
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
    const double expected = (static_cast<double>(0.1f) + static_cast<double>(0.2f) + static_cast<double>(0.7f)) / 3.0;
    EXPECT_EQ(mean_token_prob(tokens), expected);
}

TEST(TokenText, ASentenceEndPastClosingMarksLooksPastThem) {
    EXPECT_TRUE(ends_sentence_past_closing_marks("done.\")"));
    EXPECT_TRUE(ends_sentence_past_closing_marks("really!'"));
    EXPECT_FALSE(ends_sentence_past_closing_marks("to (the launch)"));
    EXPECT_FALSE(ends_sentence_past_closing_marks("\")]}"));
    EXPECT_FALSE(ends_sentence_past_closing_marks(""));
}

}  // namespace token_text_test
}  // namespace qv::transcription

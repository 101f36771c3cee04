// The live chat's fact-ranking terms. What the chat puts in front of the model is driven through
// the command (tests/commands/live_chat_commands_test.cpp).
#include "meeting/live_chat.h"

#include <gtest/gtest.h>

namespace qv::meeting {
namespace {

TEST(LiveChatQueryWords, KeepWordsOfFourBytesOrMoreAtMostEight) {
    struct Case {
        const char* text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"is it ok to go", {}},
        {"What does\tAcme\u00a0pay?", {"What", "does", "Acme", "pay?"}},
        {"one two three four five six seven eight nine ten eleven twelve",
         {"three", "four", "five", "seven", "eight", "nine", "eleven", "twelve"}},
        {"über café", {"über", "café"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(query_words(c.text), c.want);
    }
}

}  // namespace
}  // namespace qv::meeting

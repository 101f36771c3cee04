// The fast answer's repeat key. The pipeline itself is driven through the command
// (tests/commands/live_answer_commands_test.cpp).
#include "meeting/fast_answer.h"

#include <gtest/gtest.h>

namespace qv::meeting {
namespace {

TEST(FastAnswerKey, CountsTheSessionQuestionLengthAndLastLine) {
    const auto key = [](std::string_view s, std::string_view q, std::string_view t) { return fast_answer_key(s, q, t); };
    const auto base = key("s1", "Why?", "a\nWhy now?\n");
    EXPECT_EQ(base, key("s1", "Why?", "a\nWhy now?\n"));
    EXPECT_NE(base, key("s1", "Why?", "a\nWhy now?\r\n")) << "same last line, one byte longer";
    EXPECT_NE(base, key("s2", "Why?", "a\nWhy now?\n"));
    EXPECT_NE(base, key("s1", "How?", "a\nWhy now?\n"));
    EXPECT_EQ(key("s1", "Why?", "a\nWhy now?\n"), key("s1", "Why?", "b\nWhy now?\n"))
        << "only the length and the last line count";
    EXPECT_NE(base, key("s1", "Why?", "a\nWhy not\n")) << "same length, another last line";
    EXPECT_NE(key("s1", "Why?", ""), key("s1", "Why?", "\n")) << "no line against an empty one";
}

}  // namespace
}  // namespace qv::meeting

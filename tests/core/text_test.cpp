#include "core/text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Utf8Case {
    const char* name;
    std::string in;
    std::size_t max_bytes;
    std::string want;
};
class TruncateUtf8 : public ::testing::TestWithParam<Utf8Case> {};
TEST_P(TruncateUtf8, NeverSplitsACharacter) {
    EXPECT_EQ(truncate_utf8(GetParam().in, GetParam().max_bytes), GetParam().want);
}
INSTANTIATE_TEST_SUITE_P(Text, TruncateUtf8,
    ::testing::Values(Utf8Case{"short_enough", "hello", 10, "hello"},
                      Utf8Case{"exact", "hello", 5, "hello"},
                      Utf8Case{"ascii_cut", "hello", 3, "hel"},
                      Utf8Case{"inside_two_byte", "h\xC3\xA9llo", 2, "h"},
                      Utf8Case{"after_two_byte", "h\xC3\xA9llo", 3, "h\xC3\xA9"},
                      Utf8Case{"inside_emoji", "a\xF0\x9F\x98\x80", 3, "a"},
                      Utf8Case{"zero", "abc", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct LogEscapeCase {
    const char* name;
    std::string in;
    std::string want;
};
class EscapeForLog : public ::testing::TestWithParam<LogEscapeCase> {};
TEST_P(EscapeForLog, KeepsALineOneLineOfText) { EXPECT_EQ(escape_for_log(GetParam().in), GetParam().want); }
INSTANTIATE_TEST_SUITE_P(Text, EscapeForLog,
    ::testing::Values(LogEscapeCase{"plain_text_and_tab", "caf\xC3\xA9 \u2014 a\tb", "caf\xC3\xA9 \u2014 a\tb"},
                      LogEscapeCase{"line_breaks", "one\r\ntwo", "one\\x0d\\x0atwo"},
                      LogEscapeCase{"terminal_escape", "\x1b[31mred", "\\x1b[31mred"},
                      LogEscapeCase{"delete_and_nul", std::string("a\x7f\0b", 4), "a\\x7f\\x00b"},
                      LogEscapeCase{"c1_control", "x\xC2\x9By", "x\\xc2\\x9by"},
                      LogEscapeCase{"invalid_bytes", "\xff\xC3(", "\\xff\\xc3("}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Text, TrimAndSplit) {
    EXPECT_EQ(trim("  a b \t\n"), "a b");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(split_whitespace("  one  two\tthree "), (std::vector<std::string_view>{"one", "two", "three"}));
    EXPECT_EQ(split("a,,b", ','), (std::vector<std::string_view>{"a", "", "b"}));
    EXPECT_EQ(split_lines("a\r\n\nb\r\r\n"), (std::vector<std::string_view>{"a", "", "b\r"}));
    EXPECT_EQ(split_lines("\n"), (std::vector<std::string_view>{""}));
    EXPECT_TRUE(split_lines("").empty());
    EXPECT_EQ(replace_all("a-b-c", "-", "--"), "a--b--c");
    EXPECT_EQ(join({"a", "b"}, ", "), "a, b");
}

TEST(Text, CountedTakesTheSingularForOneOnly) {
    for (const auto& [n, want] : std::vector<std::pair<long long, std::string>>{
             {0, "0 proposals"}, {1, "1 proposal"}, {2, "2 proposals"}, {-1, "-1 proposals"}}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(counted(n, "proposal", "proposals"), want);
    }
}

TEST(Text, UnicodeCaseAndNormalisation) {
    EXPECT_EQ(to_lower_utf8("  Alice@Example.COM "), "  alice@example.com ");
    EXPECT_EQ(to_lower_utf8("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");           // ÉTÉ -> été
    EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");                                     // e + combining acute
    EXPECT_EQ(to_lower_ascii("\xC3\x89T"), "\xC3\x89t");                          // bytes >= 0x80 untouched
}

TEST(Text, Utf8ValidityAndLength) {
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));                 // truncated
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));             // overlong '/'
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));         // surrogate
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_length("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
    EXPECT_EQ(take_utf8_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
}

TEST(Text, EscapeLikeMakesWildcardsLiteral) {
    EXPECT_EQ(escape_like("50%_off\\"), "50\\%\\_off\\\\");
    EXPECT_EQ(escape_like("plain"), "plain");
}

}  // namespace
}  // namespace qv

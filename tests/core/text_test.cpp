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

struct ShownCase {
    const char* name;
    std::string in;
    std::string want;
};
class ShownAsSent : public ::testing::TestWithParam<ShownCase> {};
TEST_P(ShownAsSent, WritesOutWhatDrawsAsNothing) {
    const std::string shown = shown_as_sent(GetParam().in);
    EXPECT_EQ(shown, GetParam().want);
    EXPECT_EQ(shown_as_sent(shown), shown) << "what is shown is shown again as it is";
    EXPECT_EQ(count_drawn_as_nothing(shown), 0u);
}
INSTANTIATE_TEST_SUITE_P(Text, ShownAsSent,
    ::testing::Values(
        ShownCase{"visible_text_kept", "caf\u00E9 \u2014 \u65E5\u672C \U0001F600 a\u00A0b", "caf\u00E9 \u2014 \u65E5\u672C \U0001F600 a\u00A0b"},
        ShownCase{"line_feed_and_tab_kept", "one\n\ttwo", "one\n\ttwo"},
        ShownCase{"tag_characters", "news\U000E0063\U000E0065\U000E006F", "news\\u{E0063}\\u{E0065}\\u{E006F}"},
        ShownCase{"zero_width_and_joiners", "a\u200Bb\u200Cc\u200Dd\u2060e", "a\\u{200B}b\\u{200C}c\\u{200D}d\\u{2060}e"},
        ShownCase{"bom_and_soft_hyphen", "\uFEFFce\u00ADo", "\\u{FEFF}ce\\u{00AD}o"},
        ShownCase{"direction_controls_dropped", "evil\u202Egro\u202C", "evilgro"},
        ShownCase{"controls", "a\rb\x01" "c\x7F\u0085", "a\\u{000D}b\\u{0001}c\\u{007F}\\u{0085}"},
        ShownCase{"private_use", "x\uE000\U000F0000", "x\\u{E000}\\u{F0000}"},
        ShownCase{"variation_selectors_and_fillers", "x\uFE0F\U000E0100\u3164", "x\\u{FE0F}\\u{E0100}\\u{3164}"},
        ShownCase{"non_characters", "a\uFFFEb\uFDD0", "a\\u{FFFE}b\\u{FDD0}"},
        ShownCase{"invalid_bytes", "\xFF" "a\xC3", "\\x{FF}a\\x{C3}"}),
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

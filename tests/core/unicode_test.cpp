#include "core/number.h"
#include "core/code_points.h"
#include "core/unicode.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Unicode, TrimAndSplitTreatNonAsciiSpacesAsSpaces) {
    // U+00A0 no-break space, U+3000 ideographic space, U+2028 line separator.
    EXPECT_EQ(trim_unicode("\xC2\xA0 hi there\xE3\x80\x80"), "hi there");
    EXPECT_EQ(trim_unicode("\xE2\x80\xA8"), "");
    EXPECT_EQ(trim_unicode("\xFF x \xFF"), "\xFF x \xFF");   // invalid bytes are not space
    // A Unicode space inside ASCII spaces, at one end only.
    EXPECT_EQ(trim_unicode(" \t x\xC2\xA0 \n"), "x");
    EXPECT_EQ(trim_unicode("\n\xE3\x80\x80\xC3\xA9 "), "\xC3\xA9");
    EXPECT_EQ(trim_unicode(" \v\f "), "");
    EXPECT_EQ(split_unicode_whitespace("a\xC2\xA0" "b  c\xE2\x80\x83"),
              (std::vector<std::string_view>{"a", "b", "c"}));
    EXPECT_EQ(count_unicode_words("a\xC2\xA0" "b  c\xE2\x80\x83"), 3u);
    EXPECT_EQ(count_unicode_words(" \xFF\xE3\x80\x80x\n"), 2u);   // an invalid byte is a word of its own
    EXPECT_EQ(count_unicode_words("\t \xE2\x80\xA8"), 0u);
}

TEST(Unicode, LettersAndNumbersOfAnyScript) {
    EXPECT_EQ(keep_alphanumeric("no,"), "no");
    EXPECT_EQ(keep_alphanumeric("\xD0\x9F\xD1\x80\xD0\xB8!"), "\xD0\x9F\xD1\x80\xD0\xB8");   // "При!"
    EXPECT_EQ(keep_alphanumeric("\xC2\xBD-3"), "\xC2\xBD" "3");                              // ½ is No
    EXPECT_TRUE(has_alphanumeric("... 7"));
    EXPECT_FALSE(has_alphanumeric("... \xE2\x99\xAA !?"));                                   // ♪
}

TEST(Unicode, AlphabeticPropertyReachesBeyondLetters) {
    struct Case {
        const char* name;
        char32_t c;
        bool letter, alphabetic, alphabetic_or_numeric;
    };
    for (const auto& [name, c, letter, alphabetic, either] : {
             Case{"ascii_letter", U'q', true, true, true},
             Case{"digit", U'7', false, false, true},
             Case{"e_acute", U'\u00e9', true, true, true},
             Case{"circled_capital_a", U'\u24b6', false, true, true},      // So, yet Alphabetic
             Case{"devanagari_vowel_sign_aa", U'\u093e', false, true, true},   // Mc, yet Alphabetic
             Case{"roman_numeral_one", U'\u2160', false, true, true},     // Nl
             Case{"vulgar_half", U'\u00bd', false, false, true},          // No
             Case{"combining_acute", U'\u0301', false, false, false},     // Mn, not Alphabetic
             Case{"em_dash", U'\u2014', false, false, false},
             Case{"eighth_note", U'\u266a', false, false, false},
             Case{"beyond_unicode", char32_t{0x110000}, false, false, false}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(is_unicode_alphabetic(c), letter);
        EXPECT_EQ(has_alphabetic_property(c), alphabetic);
        EXPECT_EQ(is_alphabetic_or_numeric(c), either);
        // has_alphanumeric takes the wider test (lower-casing keeps every class above).
        std::string text = "\"";
        append_lowercase_full(text, c);
        EXPECT_EQ(has_alphanumeric(text + "\""), either) << text;
    }
}

TEST(Unicode, CharactersAtTheEdges) {
    EXPECT_EQ(first_code_point("\xC3\xA9t\xC3\xA9"), U'\u00e9');
    EXPECT_EQ(last_code_point("\xC3\xA9t\xE4\xB8\xAD"), U'\u4e2d');
    EXPECT_EQ(last_code_point("ab\xC3"), U'\uFFFD');   // a cut-off character reads as one bad byte
    EXPECT_FALSE(first_code_point(""));
    EXPECT_EQ(trim_start_unicode("\xC2\xA0 x "), "x ");
    EXPECT_EQ(trim_end_unicode(" x\xE3\x80\x80"), " x");
    EXPECT_EQ(last_utf8_chars("h\xC3\xA9llo\xE4\xB8\xAD", 3), "lo\xE4\xB8\xAD");
    EXPECT_EQ(last_utf8_chars("ab", 5), "ab");
    EXPECT_EQ(trim_non_alphanumeric("(fast)!"), "fast");
    EXPECT_EQ(trim_non_alphanumeric("\xC2\xAB" "Stra\xC3\x9F" "e\xC2\xBB"), "Stra\xC3\x9F" "e");   // «Straße»
    EXPECT_EQ(trim_non_alphanumeric("$12M,"), "12M");
    EXPECT_EQ(trim_non_alphanumeric("a-b"), "a-b");
    EXPECT_EQ(trim_non_alphanumeric("--\xFF"), "");
    EXPECT_EQ(code_points("a\xFF"), (std::u32string{U'a', U'\uFFFD'}));
    EXPECT_TRUE(is_unicode_alphabetic(U'\u00e9'));
    EXPECT_FALSE(is_unicode_alphabetic(U'7'));
    EXPECT_TRUE(is_ascii_punctuation(U'\''));
    EXPECT_FALSE(is_ascii_punctuation(U' '));
    EXPECT_FALSE(is_ascii_punctuation(U'\u00ab'));
}

TEST(Unicode, CaseProperties) {
    struct Case {
        char32_t c;
        bool lower, upper;
    };
    for (auto [c, lower, upper] : {
             Case{U'a', true, false},       Case{U'Z', false, true},       Case{U'7', false, false},
             Case{U'\u00df', true, false},  // ß: lower-case without a single upper-case form
             Case{U'\u00aa', true, false},  // ª: a lower-case letter outside Ll
             Case{U'\u01c5', false, false}, // ǅ: title case is neither
             Case{U'\u2160', false, true},  // Roman numeral one
             Case{U'\u24d0', true, false},  // circled small a
             Case{U'\u4e2d', false, false}, // an uncased letter
             Case{U'\uFFFD', false, false}, Case{char32_t{0x110000}, false, false}}) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c));
        EXPECT_EQ(is_unicode_lowercase(c), lower);
        EXPECT_EQ(is_unicode_uppercase(c), upper);
    }
}

TEST(Unicode, FullLowerCaseMapping) {
    auto lower = [](std::u32string_view in) {
        std::string out;
        for (char32_t c : in) append_lowercase_full(out, c);
        return out;
    };
    EXPECT_EQ(lower(U"Don'T"), "don't");
    EXPECT_EQ(lower(U"\u0130stanbul"), "i\xCC\x87stanbul");   // İ becomes two characters
    EXPECT_EQ(lower(U"\u00c9T\u00c9 \u03a3"), "\xC3\xA9t\xC3\xA9 \xCF\x83");
    EXPECT_EQ(lower(U"\u00df\u4e2d"), "\xC3\x9F\xE4\xB8\xAD");        // no lower-case form: unchanged
    EXPECT_EQ(lower(std::u32string{char32_t{0xD800}, char32_t{0x110000}}), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // The whole-text form: the same mapping, an invalid byte read as U+FFFD.
    EXPECT_EQ(to_lower_full("\xC4\xB0ST CAF\xC3\x89\xFF"), "i\xCC\x87st caf\xC3\xA9\xEF\xBF\xBD");
}

TEST(Unicode, FullUpperCaseMapping) {
    auto upper = [](std::u32string_view in) {
        std::string out;
        for (char32_t c : in) append_uppercase_full(out, c);
        return out;
    };
    EXPECT_EQ(upper(U"jo'n"), "JO'N");
    EXPECT_EQ(upper(U"\u00e9\u03c3\u0131"), "\xC3\x89\xCE\xA3I");   // é σ dotless ı
    EXPECT_EQ(upper(U"\u00df\ufb01"), "SSFI");                      // ß and the ﬁ ligature grow
    EXPECT_EQ(upper(U"\u4e2d7"), "\xE4\xB8\xAD" "7");               // uncased: unchanged
    EXPECT_EQ(upper(std::u32string{char32_t{0xD800}, char32_t{0x110000}}), "\xEF\xBF\xBD\xEF\xBF\xBD");
    // The whole-text form: the same mapping, an invalid byte read as U+FFFD.
    EXPECT_EQ(to_upper_full("same_per\xC5\xBFon z\xC3\x9F\xFF"), "SAME_PERSON ZSS\xEF\xBF\xBD");   // long s, sharp s
}

TEST(Number, StrictUnsignedDecimal) {
    EXPECT_EQ(parse_unsigned<std::uint32_t>("10"), 10u);
    EXPECT_EQ(parse_unsigned<std::uint32_t>("+7"), 7u);
    EXPECT_EQ(parse_unsigned<std::uint32_t>("01"), 1u);
    EXPECT_EQ(parse_unsigned<std::uint32_t>("4294967295"), 4294967295u);
    EXPECT_FALSE(parse_unsigned<std::uint32_t>("4294967296"));
    EXPECT_FALSE(parse_unsigned<std::uint32_t>(""));
    EXPECT_FALSE(parse_unsigned<std::uint32_t>("+"));
    EXPECT_FALSE(parse_unsigned<std::uint32_t>("-1"));
    EXPECT_FALSE(parse_unsigned<std::uint32_t>(" 1"));
    EXPECT_FALSE(parse_unsigned<std::uint32_t>("1x"));
    EXPECT_EQ(parse_unsigned<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
}

TEST(Number, ShortestDecimalNeverUsesAnExponent) {
    const std::pair<double, const char*> cases[] = {
        {0.0, "0"}, {1e-7, "0.0000001"}, {12.3456789, "12.3456789"}, {-2.5, "-2.5"}, {1e21, "1000000000000000000000"}};
    for (const auto& [v, want] : cases) EXPECT_EQ(shortest_decimal(v), want) << v;
}

TEST(Unicode, AlphanumericWordsArePiecesBetweenWhiteSpaceHoldingALetterOrDigit) {
    EXPECT_EQ(count_alphanumeric_words("we need \u2014 to"), 3u);
    EXPECT_EQ(count_alphanumeric_words("well-known ... 5 p.m."), 3u);
    EXPECT_EQ(count_alphanumeric_words("caf\u00e9\u00a0\u6771\u4eac"), 2u);
    EXPECT_EQ(count_alphanumeric_words(" -- ! "), 0u);
}

}  // namespace
}  // namespace qv

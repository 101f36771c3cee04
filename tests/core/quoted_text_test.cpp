// The quoted form of a text: one line that shows exactly what the text holds.
#include "core/quoted_text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(QuotedText, EscapesWhatDoesNotPrintOrJoinsTheCharacterBefore) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"plain words, ok?", R"("plain words, ok?")"},
        {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
        {std::string("a\tb\rc\nd\0e", 9), R"("a\tb\rc\nd\0e")"},
        {"bell\x07 del\x7F", R"("bell\u{7} del\u{7f}")"},
        {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\""},   // prints
        {"cafe\xCC\x81", R"("cafe\u{301}")"},                       // combining acute accent
        {"no\xC2\xA0" "break \xE2\x80\x8B zero", R"("no\u{a0}break \u{200b} zero")"},
        {"bad \xFF byte", R"("bad \u{fffd} byte")"},
        {"real \xEF\xBF\xBD", "\"real \xEF\xBF\xBD\""},             // a U+FFFD in the text prints
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quoted_text(in), want) << in;
}

}  // namespace
}  // namespace qv

/*
 * Checks JSON parsing and dumping against nlohmann as the reference. Depth is tested on its own
 * first, then the errors and the repair of broken UTF-8. For the fast reader, json_fast_tree
 * builds a tree from its events, json_nlohmann_tree builds the reference, and json_same compares
 * the two with their number types. Fixed cases and randomly edited documents both take that path.
 * The last test goes through the public parse functions, with one text the reader takes and one it
 * declines.
 */
#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace qv {
namespace {

// Repeats open and then close, so json_nest(2) is "[[]]". With an object opener the innermost
// member has no value, as in {"a":}, so such a text serves to count depth but is not valid JSON.
std::string json_nest(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

// The name becomes part of the test's name, so it must be unique in its list and hold only
// letters, digits and underscores.
struct DepthCase {
    const char* name;
    std::string text;
    bool within;
};
class JsonDepth : public ::testing::TestWithParam<DepthCase> {};
TEST_P(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
    EXPECT_EQ(json_depth_within(GetParam().text), GetParam().within);
}
// The limit is on the deepest point, not on the number of brackets: the siblings reach 1 + 200 =
// 201 levels although they open 401. In the escaped quote case the string goes on after \", so its
// 1000 braces do not count. The unclosed text shows that a level counts when it opens, with no
// need of its closing bracket.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonDepth,
    ::testing::Values(DepthCase{"scalar", "42", true},
                      DepthCase{"at_the_limit", json_nest(256), true},
                      DepthCase{"one_past", json_nest(257), false},
                      DepthCase{"objects_count_too", json_nest(257, "{\"a\":", "}"), false},
                      DepthCase{"siblings_do_not_add_up", "[" + json_nest(200) + "," + json_nest(200) + "]", true},
                      DepthCase{"brackets_in_strings", "[\"" + std::string(1000, '[') + "\"]", true},
                      DepthCase{"escaped_quote_keeps_the_string_open", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
                      DepthCase{"never_closed", std::string(300, '['), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Json, ParseRefusesTooDeepAndReportsSyntaxErrors) {
    // A nest this deep has to come back as an ordinary error value, with the depth message and not
    // a syntax error.
    auto deep = parse_json(json_nest(100000));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "JSON nested deeper than 256 levels");
    EXPECT_EQ(deep.error().kind(), ErrorKind::InvalidArgument);
    auto ordered = parse_ordered_json("{\"b\":1,\"a\":" + json_nest(255) + "}");   // 256 levels in all
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->begin().key(), "b");
    auto broken = parse_json("{\"a\":");
    ASSERT_FALSE(broken);
    // The text of nlohmann's exception is passed on in the error, from its identifier onwards.
    EXPECT_TRUE(broken.error().message().starts_with("[json.exception.parse_error.101]")) << broken.error().message();
}

// A prompt cut inside a character must still make a request body, not an exception.
TEST(Json, DumpWritesBrokenUtf8AsReplacementCharacters) {
    const std::string cut = "caf\xC3";   // "café" cut inside its last character
    EXPECT_EQ(dump_json(nlohmann::json{{"prompt", cut}}), "{\"prompt\":\"caf\xEF\xBF\xBD\"}");
    nlohmann::ordered_json ordered;
    // 0xFF can occur nowhere in UTF-8, while the 0xC3 above is a valid lead byte without its
    // continuation. Each becomes one U+FFFD (EF BF BD), and the text around it is kept.
    ordered["b"] = "x\xFFy";
    ordered["a"] = 1;
    EXPECT_EQ(dump_json(ordered), "{\"b\":\"x\xEF\xBF\xBDy\",\"a\":1}");
}

// The tree read_json reports, through the same builder parse_json uses; none when it declines.
std::optional<nlohmann::json> json_fast_tree(std::string_view text) {
    // Keeps a stack of the containers still open, the innermost last. For {"a":[1]} the object
    // becomes root and is pushed, the key points slot at member a, the array is stored there and
    // pushed, and 1 is appended to it. The stacked pointers stay valid because a parent gets no
    // new element while a child of it is open.
    struct Builder {
        nlohmann::json root;
        std::vector<nlohmann::json*> open;
        nlohmann::json* slot = nullptr;
        // Stores v as the root, as the next array element or in the member chosen by the last key,
        // and returns where it now lives, so that start_object and start_array can push that
        // address.
        nlohmann::json* put(nlohmann::json v) {
            if (open.empty()) return &(root = std::move(v));
            if (open.back()->is_array()) return &open.back()->emplace_back(std::move(v));
            return &(*slot = std::move(v));
        }
        void null() { put(nullptr); }
        void boolean(bool b) { put(b); }
        void number_integer(std::int64_t v) { put(v); }
        void number_unsigned(std::uint64_t v) { put(v); }
        void number_float(double v) { put(v); }
        void string(std::string& s) { put(std::move(s)); }
        // operator[] finds an existing member or adds a null one, so a repeated key leads to the
        // same slot and the last value wins. After a nested object ends, slot is out of date until
        // the next key sets it.
        void key(std::string& k) { slot = &(*open.back())[k]; }
        void start_object() { open.push_back(put(nlohmann::json::object())); }
        void end_object() { open.pop_back(); }
        void start_array() { open.push_back(put(nlohmann::json::array())); }
        void end_array() { open.pop_back(); }
    } builder;
    // The reader may decline after it has already reported some events, so a half-built root is
    // dropped here.
    if (!read_json(text, builder, kJsonMaxDepth)) return std::nullopt;
    return std::move(builder.root);
}

// Equal as trees and in every value's type: nlohmann's == calls 1 and 1u and 1.0 the same.
bool json_same(const nlohmann::json& a, const nlohmann::json& b) {
    // Number types are told apart here: nlohmann keeps signed, unsigned and floating-point numbers
    // as three types.
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_same(a[i], b[i])) return false;
        return true;
    }
    // Keys are unique within an object, so equal sizes and every key of a found in b mean the same
    // set of keys.
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it)
            if (!b.contains(it.key()) || !json_same(*it, b.at(it.key()))) return false;
        return true;
    }
    // -0.0 == 0.0 is true, so the sign bit is compared as well.
    if (a.is_number_float()) return std::signbit(a.get<double>()) == std::signbit(b.get<double>()) && a == b;
    return a == b;
}

// The reference result: parse throws on invalid text, which becomes nullopt, so that both readers
// can be compared by has_value.
std::optional<nlohmann::json> json_nlohmann_tree(std::string_view text) {
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

struct ReaderCase {
    const char* name;
    std::string text;
    bool read;   // false: declined, nlohmann decides
};
class JsonReader : public ::testing::TestWithParam<ReaderCase> {};
TEST_P(JsonReader, ReadsWhatNlohmannReadsWithTheSameValues) {
    const auto& c = GetParam();
    const auto fast = json_fast_tree(c.text);
    ASSERT_EQ(fast.has_value(), c.read);
    // A declined text ends the test here without asking nlohmann, because declined does not mean
    // invalid: a text with a byte-order mark is valid there.
    if (!fast) return;
    const auto slow = json_nlohmann_tree(c.text);
    ASSERT_TRUE(slow) << "read a text nlohmann refuses";
    EXPECT_TRUE(json_same(*fast, *slow)) << fast->dump() << " vs " << slow->dump();
}
// The integer limits are 2^64 - 1, -2^63 and 2^63, the last being one too large for a signed
// 64-bit value; the cases past 64 bits go one further at either end. The UTF-8 bounds include ED
// 9F BF and EE 80 80, the neighbours of the surrogate range. The literal "a\x01" "b" is split
// because \x01b would be read as a single escape.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonReader,
    ::testing::Values(
        ReaderCase{"scalars", R"([null, true, false, 0, -0, 12, -12, 1.5, -0.0, 2e3, 2E-3, 1.25e+2])", true},
        ReaderCase{"integer_limits", "[18446744073709551615, -9223372036854775808, 9223372036854775808]", true},
        ReaderCase{"repeated_key_keeps_the_last_value", R"({"a":1,"b":[2],"a":{"c":3}})", true},
        ReaderCase{"white_space_everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n", true},
        ReaderCase{"escapes", R"(["\"\\\/\b\f\n\r\t", "\u00e9\u20AC\ud83d\ude00", "a\u0000b"])", true},
        ReaderCase{"utf8_at_every_bound", "[\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]",
                   true},
        ReaderCase{"empty_containers", R"({"a":{},"b":[],"c":[[],{}]})", true},
        ReaderCase{"at_the_depth_limit", json_nest(256), true},
        ReaderCase{"past_the_depth_limit", json_nest(257), false},
        ReaderCase{"empty_text", "", false},
        ReaderCase{"only_blanks", "  ", false},
        ReaderCase{"trailing_text", "{} x", false},
        ReaderCase{"two_values", "1 2", false},
        ReaderCase{"trailing_comma", "[1,]", false},
        ReaderCase{"leading_zero", "[01]", false},
        ReaderCase{"bare_minus", "[-]", false},
        ReaderCase{"dot_without_digits", "[1.]", false},
        ReaderCase{"exponent_without_digits", "[1e+]", false},
        ReaderCase{"single_quotes", "['a']", false},
        ReaderCase{"unquoted_key", "{a:1}", false},
        ReaderCase{"control_character_in_string", "[\"a\x01" "b\"]", false},
        ReaderCase{"unknown_escape", R"(["\x"])", false},
        ReaderCase{"short_unicode_escape", R"(["\u12"])", false},
        ReaderCase{"lone_low_surrogate", R"(["\udc00"])", false},
        ReaderCase{"high_surrogate_alone", R"(["\ud800x"])", false},
        ReaderCase{"high_surrogate_then_no_low", R"(["\ud800\u0041"])", false},
        ReaderCase{"overlong_utf8", "[\"\xC0\xAF\"]", false},
        ReaderCase{"utf8_surrogate", "[\"\xED\xA0\x80\"]", false},
        ReaderCase{"past_u10ffff", "[\"\xF4\x90\x80\x80\"]", false},
        ReaderCase{"cut_sequence", "[\"\xE2\x82\"]", false},
        ReaderCase{"unclosed_string", "[\"abc", false},
        ReaderCase{"literal_misspelt", "[tru]", false},
        // Left to nlohmann, which reads them: a byte-order mark, integers past 64 bits (a double
        // there), decimals out of double's range (refused or zero there).
        ReaderCase{"byte_order_mark", "\xEF\xBB\xBF[1]", false},
        ReaderCase{"integer_past_64_bits", "[18446744073709551616]", false},
        ReaderCase{"negative_past_64_bits", "[-9223372036854775809]", false},
        ReaderCase{"decimal_overflow", "[1e400]", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Random edits of real-looking documents: whatever the reader reads, nlohmann reads to the
// same tree; whatever nlohmann reads, the reader reads too (none of these has a mark or a huge
// number).
TEST(JsonReader, AgreesWithNlohmannOnEditedDocuments) {
    // Between them the seeds have deep nesting, each kind of number and literal, escapes, and
    // UTF-8 characters of two, three and four bytes.
    const std::vector<std::string> seeds = {
        R"({"root":{"children":[{"children":[{"detail":0,"format":0,"mode":"normal","style":"","text":"Caf\u00e9 \"plan\"","type":"text","version":1}],"direction":null,"format":"","indent":0,"type":"paragraph","version":1}],"type":"root"}})",
        R"([1, -2, 3.5e-1, true, false, null, "a\tb", {"k": [ {}, [] ]}])",
        "{\"pageId\":\"p-1\",\"text\":\"na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80\",\"n\":0}",
    };
    // Mostly characters with a meaning in JSON, so that many edits stay close to valid, plus
    // control characters and stray UTF-8 bytes.
    const std::string alphabet = "{}[]\":,\\ \t\n0123456789-+.eEtrufalsn\x01\x7F\x80\xBF\xC3\xE2\xF0\xFFu";
    // The seed is fixed and mt19937's sequence is set by the standard, so a failing round comes
    // back on each run. Plain % is used below, as the results of the standard distributions may
    // differ between libraries.
    std::mt19937 rng(147);
    int read = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = seeds[static_cast<std::size_t>(round) % seeds.size()];
        for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0; --edits) {
            // The position may be one past the end: an insertion then appends, while an erasure or
            // a replacement leaves the text as it is.
            const std::size_t at = rng() % (text.size() + 1);
            const char c = alphabet[rng() % alphabet.size()];
            switch (rng() % 3) {
                case 0: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c); break;
                case 1: if (at < text.size()) text.erase(at, 1); break;
                default: if (at < text.size()) text[at] = c; break;
            }
        }
        SCOPED_TRACE(text);
        const auto fast = json_fast_tree(text);
        const auto slow = json_nlohmann_tree(text);
        // This checks both directions: the reader may neither accept what nlohmann refuses nor
        // decline what it reads.
        ASSERT_EQ(fast.has_value(), slow.has_value());
        if (!fast) continue;
        ++read;
        ASSERT_TRUE(json_same(*fast, *slow)) << fast->dump() << " vs " << slow->dump();
    }
    EXPECT_GT(read, 1000);   // the edits left enough valid texts to compare values
}

TEST(Json, ParseGivesNlohmannsTreeWhetherTheFastReaderReadsItOrNot) {
    // The reader takes the first text and declines the second, for its byte-order mark and for
    // 2^64, which nlohmann reads as a double. The caller must not be able to tell the two ways
    // apart.
    for (const std::string text : {R"({"b":1,"a":[2.5,-3,"x"],"b":{"c":null}})", "\xEF\xBB\xBF{\"a\":[18446744073709551616]}"}) {
        SCOPED_TRACE(text);
        auto parsed = parse_json(text);
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(json_same(*parsed, nlohmann::json::parse(text)));
        auto ordered = parse_ordered_json(text);
        ASSERT_TRUE(ordered);
        // Comparing dumps also compares the order of the keys, including where a repeated "b" ends
        // up.
        EXPECT_EQ(ordered->dump(), nlohmann::ordered_json::parse(text).dump());
    }
}

}  // namespace
}  // namespace qv

#include "core/json_parse.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qv {
namespace {

std::string json_nest(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

struct DepthCase {
    const char* name;
    std::string text;
    bool within;
};
class JsonDepth : public ::testing::TestWithParam<DepthCase> {};
TEST_P(JsonDepth, CountsArraysAndObjectsOutsideStrings) {
    EXPECT_EQ(json_depth_within(GetParam().text), GetParam().within);
}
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
    auto deep = parse_json(json_nest(100000));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().message(), "JSON nested deeper than 256 levels");
    EXPECT_EQ(deep.error().kind(), ErrorKind::InvalidArgument);
    auto ordered = parse_ordered_json("{\"b\":1,\"a\":" + json_nest(255) + "}");   // 256 levels in all
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->begin().key(), "b");
    auto broken = parse_json("{\"a\":");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().message().starts_with("[json.exception.parse_error.101]")) << broken.error().message();
}

// A prompt cut inside a character must still make a request body, not an exception.
TEST(Json, DumpWritesBrokenUtf8AsReplacementCharacters) {
    const std::string cut = "caf\xC3";   // "café" cut inside its last character
    EXPECT_EQ(dump_json(nlohmann::json{{"prompt", cut}}), "{\"prompt\":\"caf\xEF\xBF\xBD\"}");
    nlohmann::ordered_json ordered;
    ordered["b"] = "x\xFFy";
    ordered["a"] = 1;
    EXPECT_EQ(dump_json(ordered), "{\"b\":\"x\xEF\xBF\xBDy\",\"a\":1}");
}

}  // namespace
}  // namespace qv

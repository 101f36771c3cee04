/*
 * Turns optional and floating-point values into JSON and compares the dumped text, so that both
 * the value and its JSON type are checked. An absent value, a NaN and an infinity must all become
 * null, in nlohmann's sorted json as well as in ordered_json.
 */
#include "core/json_null.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv {
namespace {

TEST(JsonNull, AValueOrNullInEitherKindOfObject) {
    EXPECT_EQ(json_or_null(std::optional<std::string>("x")).dump(), "\"x\"");
    EXPECT_EQ(json_or_null(std::optional<std::string>()).dump(), "null");
    EXPECT_EQ(json_or_null(std::optional<std::int64_t>(-3)).dump(), "-3");
    EXPECT_EQ(json_or_null(std::optional<bool>(false)).dump(), "false");   // false is a value
    EXPECT_EQ(json_or_null(std::optional<float>(0.5f)).dump(), "0.5");
    nlohmann::ordered_json j;
    // The key "b" goes in before "a" and must stay first, which the sorted object type would not
    // give.
    j["b"] = json_or_null<nlohmann::ordered_json>(std::optional<double>());
    j["a"] = json_or_null<nlohmann::ordered_json>(std::optional<std::uint64_t>(7));
    EXPECT_EQ(j.dump(), R"({"b":null,"a":7})");
}

TEST(JsonNull, NumbersThatAreNotFiniteAreNull) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<float> v;
        const char* want;
    };
    // 1.25 is exact in binary, so widening the float to a double adds no stray digits to the text.
    for (const auto& c : {Case{"value", 1.25f, "1.25"}, Case{"missing", std::nullopt, "null"},
                          Case{"nan", std::numeric_limits<float>::quiet_NaN(), "null"},
                          Case{"infinite", static_cast<float>(inf), "null"}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(finite_or_null(c.v).dump(), c.want);
    }
    EXPECT_EQ(finite_or_null(-inf).dump(), "null");
    EXPECT_EQ(finite_or_null<nlohmann::ordered_json>(2.0).dump(), "2.0");
}

}  // namespace
}  // namespace qv

#include "core/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("Value must be positive", ErrorKind::InvalidArgument);
    return v;
}

Result<int> load_twice(int v) {
    auto r = parse_positive(v);
    if (!r) return std::unexpected(r.error().context(fmt::format("load value {}", v)));
    return *r * 2;
}

TEST(Error, ContextChainsOutermostFirstAndKeepsTheMessage) {
    auto r = load_twice(-1);
    ASSERT_FALSE(r);
    Error e = r.error().context("start session");
    EXPECT_EQ(e.message(), "Value must be positive");
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e.describe(), "start session: load value -1: Value must be positive");
    EXPECT_EQ(load_twice(4).value(), 8);
}

}  // namespace
}  // namespace qv

/*
 * Checks that errors gather context on their way up and that Result behaves like std::expected
 * when assigned, copied and converted. Small helper functions produce the failures and values the
 * tests work on.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

Result<int> parse_positive(int v) {
    if (v <= 0) return fail("Value must be positive", ErrorKind::InvalidArgument);
    return v;
}

// Wraps the inner error in its own context; kind and message pass through unchanged.
Result<int> load_twice(int v) {
    auto r = parse_positive(v);
    if (!r) return std::unexpected(r.error().context(fmt::format("load value {}", v)));
    return *r * 2;
}

// With -1 the innermost check fails, load_twice adds "load value -1" and the test adds "start
// session", so describe() reads from the outermost step inwards.
TEST(Error, ContextChainsOutermostFirstAndKeepsTheMessage) {
    auto r = load_twice(-1);
    ASSERT_FALSE(r);
    Error e = r.error().context("start session");
    EXPECT_EQ(e.message(), "Value must be positive");
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(e.describe(), "start session: load value -1: Value must be positive");
    EXPECT_EQ(load_twice(4).value(), 8);
}

std::expected<int, Error> from_a_plain_expected(bool ok) {
    if (!ok) return std::unexpected(Error("No value", ErrorKind::NotFound));
    return 3;
}

// Result is its own class (so that it can be [[nodiscard]]): what callers write with std::expected
// has to mean the same with it.
TEST(Error, ResultAssignsAndConvertsAsStdExpectedDoes) {
    Status status = fail("Busy", ErrorKind::Busy);
    ASSERT_FALSE(status);
    // Empty braces must mean success, not an empty error.
    status = {};
    EXPECT_TRUE(status);

    Result<int> r = from_a_plain_expected(true);
    EXPECT_EQ(r, 3);
    r = from_a_plain_expected(false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
    r = 5;
    EXPECT_EQ(r.value(), 5);
    // The copy starts out holding 5, so the later assignment has to replace a value with an error.
    Result<int> copy = r;
    r = fail("Gone");
    copy = r;
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error().message(), "Gone");

    // Both the value and the error must survive the change from int to long.
    Result<long> widened = parse_positive(7);
    EXPECT_EQ(widened.value(), 7L);
    widened = parse_positive(0);
    ASSERT_FALSE(widened);
    EXPECT_EQ(widened.error().kind(), ErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace qv

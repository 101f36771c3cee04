// The deferred-centroid token buffer: a sliding window of 300 tokens and the boundaries in it.
#include "diarization/tokens/pending_cluster.h"

#include <gtest/gtest.h>

namespace qv::diarization {
namespace {

using Boundaries = std::vector<std::size_t>;

// Tokens carry their index in their text, so a test can tell which one left the window: after one
// slide the front is " w1".
PendingClusterManager holding(std::size_t tokens) {
    PendingClusterManager m;
    for (std::size_t i = 0; i < tokens; ++i)
        m.push_token({.text = " w" + std::to_string(i), .start = 0.3 * static_cast<double>(i)});
    return m;
}

TEST(PendingClusterManager, RecordsEachBoundaryInsideTheWindowOnceInOrder) {
    struct Case {
        const char* name;
        Boundaries pushed;
        Boundaries want;
    };
    // With ten tokens held, position 9 is the last with a token behind it. In {10, 9} the 10 is
    // dropped and the 9 stays.
    const std::vector<Case> cases = {
        {"zero_divides_nothing", {0}, {}},
        {"at_the_token_count", {10, 9}, {9}},
        {"twice", {5, 5}, {5}},
        {"out_of_order", {9, 7}, {7, 9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = holding(10);
        for (auto b : c.pushed) m.push_boundary(b);
        EXPECT_EQ(m.boundaries(), c.want);
    }
}

TEST(PendingClusterManager, TheWindowSlidesAtThreeHundredAndTheBoundariesWithIt) {
    auto m = holding(300);
    // One slide lowers each boundary by one: 5 becomes 4 and 299 becomes 298, while 1 becomes 0,
    // which divides nothing, and is dropped.
    m.push_boundary(1);
    m.push_boundary(5);
    m.push_boundary(299);
    m.push_token({.text = " next"});
    EXPECT_EQ(m.tokens().size(), 300u);
    EXPECT_EQ(m.tokens().front().text, " w1");
    EXPECT_EQ(m.tokens().back().text, " next");
    EXPECT_EQ(m.boundaries(), (Boundaries{4, 298}));
    // The old 299 is now 298, so this is a new position and not a duplicate.
    m.push_boundary(299);   // in front of the new token
    EXPECT_EQ(m.boundaries(), (Boundaries{4, 298, 299}));
}

}  // namespace
}  // namespace qv::diarization

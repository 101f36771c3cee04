// Resident memory from /proc.
#include <gtest/gtest.h>

#include "core/memory_usage.h"

namespace qv {
namespace {

TEST(ResidentSize, ReadFromProc) {
    EXPECT_EQ(parse_vmrss_kb("Name:\tx\nVmRSS:\t 1024500 kB\nRssAnon: 1 kB\n"), 1024500u);
    EXPECT_FALSE(parse_vmrss_kb("Name:\tx\n"));
    EXPECT_FALSE(parse_vmrss_kb("VmRSS:\t12 MB\n"));
    auto kb = read_rss_kb();
    ASSERT_TRUE(kb);
    EXPECT_GT(*kb, 0u);
    // The two readings are taken at different moments and memory may change in between, hence the
    // tolerance of 64 MB.
    EXPECT_NEAR(get_rss_mb(), static_cast<double>(*kb) / 1024.0, 64.0);
}
}  // namespace
}  // namespace qv

// The background correction's transcript window. The runs themselves are driven through the
// command (tests/commands/correction_commands_test.cpp).
#include "meeting/background_correction.h"

#include <gtest/gtest.h>

namespace qv::meeting {
namespace {

TEST(CorrectionWindow, KeepsTheLast12000BytesFromALineStart) {
    // 13000 bytes: a first line of 1100, then lines of 100.
    std::string window = std::string(1099, 'a') + "\n";
    while (window.size() < 13000) window += std::string(99, 'b') + "\n";
    ASSERT_EQ(window.size(), 13000u);
    EXPECT_EQ(correction_window_tail(window), window.substr(1100));

    // The cut never starts inside a character: 12003 bytes whose byte 3 continues an "é".
    std::string wide = "zz";
    for (int i = 0; i < 6000; ++i) wide += "\xC3\xA9";
    wide += "y";
    ASSERT_EQ(wide.size(), 12003u);
    EXPECT_EQ(correction_window_tail(wide), wide.substr(4));
    EXPECT_EQ(correction_window_tail("short\n"), "short\n");
}

}  // namespace
}  // namespace qv::meeting

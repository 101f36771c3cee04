#include "audio/sample_math.h"

#include <vector>

#include <gtest/gtest.h>

namespace qv::audio {
namespace sample_math_test {

TEST(SampleMath, LevelOfABlock) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        double sum_of_squares, rms;
    };
    const Case cases[] = {
        {"empty block has level 0", {}, 0.0, 0.0},
        {"square wave gives its amplitude", {-0.5f, 0.5f, 0.5f, -0.5f}, 1.0, 0.5},
        {"silence", {0.0f, 0.0f, 0.0f}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sum_of_squares(c.samples), c.sum_of_squares);
        EXPECT_EQ(rms(c.samples), c.rms);
    }
}

// A float sum would drop the quiet sample next to a loud one; callers compare these levels
// against thresholds, so the sum must keep it.
TEST(SampleMath, SumsInDouble) {
    const std::vector<float> loud_then_quiet{1.0f, 1e-4f};
    EXPECT_GT(sum_of_squares(loud_then_quiet), 1.0);
    EXPECT_EQ(sum_of_squares(loud_then_quiet), 1.0 + static_cast<double>(1e-4f) * 1e-4f);
}

}  // namespace sample_math_test
}  // namespace qv::audio

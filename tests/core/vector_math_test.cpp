#include "core/vector_math.h"

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct CosineCase {
    const char* name;
    std::vector<float> a, b;
    std::optional<double> same_length;   // cosine_similarity
    double shared;                       // cosine_over_shared_length
};

class Cosine : public ::testing::TestWithParam<CosineCase> {};

TEST_P(Cosine, EqualLengthAndSharedLengthForms) {
    const auto& c = GetParam();
    const auto same = cosine_similarity(c.a, c.b);
    ASSERT_EQ(same.has_value(), c.same_length.has_value());
    if (same) {
        EXPECT_NEAR(*same, *c.same_length, 1e-12);
    }
    const double shared = cosine_over_shared_length(c.a, c.b, 1e-9);
    if (std::isnan(c.shared)) {
        EXPECT_TRUE(std::isnan(shared));   // no norm check can refuse a NaN
    } else {
        EXPECT_NEAR(shared, c.shared, 1e-12);
    }
}

INSTANTIATE_TEST_SUITE_P(
    VectorMath, Cosine,
    ::testing::Values(CosineCase{"parallel", {1, 2, 3}, {2, 4, 6}, 1.0, 1.0},
                      CosineCase{"opposite", {1, 0}, {-3, 0}, -1.0, -1.0},
                      CosineCase{"orthogonal", {1, 0}, {0, 5}, 0.0, 0.0},
                      // The shared form reads the first two components of each; the other refuses.
                      CosineCase{"unequal_lengths", {1, 0}, {1, 0, 9}, std::nullopt, 1.0},
                      CosineCase{"zero_vector", {0, 0}, {1, 1}, std::nullopt, 0.0},
                      CosineCase{"empty", {}, {}, std::nullopt, 0.0},
                      CosineCase{"not_a_number", {kNaN, 1}, {1, 1}, std::nullopt, kNaN}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VectorMath, CosineNeverLeavesMinusOneToOne) {
    // Summing in double still rounds: a vector against itself may reach 1 + an ulp before clamping.
    const std::vector<float> v{0.1f, 0.7f, 0.3f, 0.9f, 0.2f};
    EXPECT_LE(*cosine_similarity(v, v), 1.0);
    EXPECT_LE(cosine_over_shared_length(v, v, 1e-9), 1.0);
    const std::vector<double> d{0.1, 0.7, 0.3};
    EXPECT_DOUBLE_EQ(cosine_over_shared_length(d, d, 1e-9), 1.0);
}

TEST(VectorMath, MinNormRefusesTinyVectors) {
    const std::vector<float> tiny{1e-5f, 0.0f}, unit{1.0f, 0.0f};
    EXPECT_TRUE(cosine_similarity(tiny, unit, 1e-9).has_value());
    EXPECT_FALSE(cosine_similarity(tiny, unit, 1e-4).has_value());
    EXPECT_EQ(cosine_over_shared_length(tiny, unit, 1e-4), 0.0);
}

TEST(VectorMath, DotAndNormSumInDouble) {
    // 1e8 + 1 - 1e8 is 0 in float and 1 in double.
    const std::vector<float> a{1e4f, 1.0f, -1e4f}, b{1e4f, 1.0f, 1e4f};
    EXPECT_EQ(dot_product(a, b), 1.0);
    EXPECT_EQ(dot_product(std::vector<float>{1, 2}, std::vector<float>{3}), 3.0);   // shared length
    EXPECT_DOUBLE_EQ(l2_norm(std::vector<float>{3, 4}), 5.0);
}

TEST(VectorMath, MeanAndPopulationSpread) {
    struct Case {
        const char* name;
        std::vector<float> v;
        float mean, std_dev;
    };
    for (const auto& c : {Case{"empty", {}, -1.0f, 0.0f}, Case{"one_value", {7}, 7.0f, 0.0f},
                          Case{"two_values", {1, 3}, 2.0f, 1.0f}, Case{"population_not_sample", {2, 4, 4, 4, 5, 5, 7, 9}, 5.0f, 2.0f}}) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(float_mean_or(c.v, -1.0f), c.mean);
        EXPECT_FLOAT_EQ(population_std_dev(c.v), c.std_dev);
    }
    // Other element types are read as float, around the mean given.
    const std::deque<double> gaps{1.0, 3.0};
    EXPECT_FLOAT_EQ(population_std_dev(gaps, 1.0f), std::sqrt(2.0f));
}

}  // namespace
}  // namespace qv

// The text-continuity veto override: when the text and the timing alone let a "same person"
// answer stand against the voices.
#include "speaker/text_continuity_policy.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace qv::speaker::text_continuity_policy {
namespace {

struct OverrideCase {
    const char* name;
    const char* previous;
    const char* next;
    double gap;
    bool overrides;
};

class VetoOverride : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(VetoOverride, FollowsTextAndTiming) {
    const auto& c = GetParam();
    const auto got = acoustic_veto_override_for_llm_same_person(c.previous, c.next, c.gap);
    EXPECT_EQ(got.has_value(), c.overrides);
    if (got) {
        EXPECT_FALSE(*got) << "the text rule never claims several signals";
    }
}

constexpr const char* kOpen = "we could move the launch to";
constexpr const char* kMay = "the second week of May";

INSTANTIATE_TEST_SUITE_P(
    Policy, VetoOverride,
    ::testing::Values(OverrideCase{"unfinished_clause_close_behind", kOpen, kMay, 0.2, true},
                      OverrideCase{"gap_at_the_limit", kOpen, kMay, 0.35, true},
                      OverrideCase{"gap_above_the_limit", kOpen, kMay, 0.36, false},
                      OverrideCase{"overlapping_rows", kOpen, kMay, -0.01, false},
                      OverrideCase{"gap_not_a_number", kOpen, kMay, std::numeric_limits<double>::quiet_NaN(), false},
                      OverrideCase{"previous_ends_a_sentence", "we could move the launch.", kMay, 0.2, false},
                      OverrideCase{"question_behind_a_quote", "could we move the launch?\"", kMay, 0.2, false},
                      OverrideCase{"read_past_closing_bracket", "we could move it to (the launch)", kMay, 0.2, true},
                      OverrideCase{"next_too_short", "so we need to", "fix it", 0.1, false},
                      OverrideCase{"together_too_short", "so we need to", "fix it now", 0.1, false},
                      OverrideCase{"enough_words", "so we really need to", "fix it now", 0.1, true},
                      OverrideCase{"lone_dash_is_no_word", "we need \u2014 to", "fix it right now today", 0.1, false},
                      OverrideCase{"empty_next", kOpen, "", 0.1, false},
                      OverrideCase{"blank_next", kOpen, " \t\u00a0", 0.1, false},
                      OverrideCase{"blank_previous", "   ", kMay, 0.1, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::speaker::text_continuity_policy

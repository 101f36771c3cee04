// The boundary-signal contrast: where a report can exist, the column statistics, when a signal
// fires and a change is strong, the strongest reports' separation, the dense tokens and the
// report's JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "audio/acoustic_frame_series.h"
#include "diarization/tokens/boundary_signal_contrast.h"

namespace qv::diarization {
namespace boundary_signal_contrast_test {

using Column = std::array<std::optional<float>, kBoundarySignalCount>;

// Tokens one second apart whose pitch, loudness and first formant sit at `level(i)` with a
// little deterministic noise.
template <class Level>
std::vector<db::TokenFeatures> stepped_tokens(std::size_t n, Level level) {
    std::vector<db::TokenFeatures> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The ripple stays within 0.2 of the level and is the same on every run. It gives each
        // window some spread, so the difference of two means has a deviation to be divided by; on
        // perfectly flat stretches that deviation would be 0.
        const float v = level(i) + 0.2f * static_cast<float>(std::sin(1.7 * static_cast<double>(i)));
        out[i].t_start = static_cast<double>(i);
        // Tokens last half a second, so a window's end differs from the next token's start: token
        // 6 ends at 6.5 and token 7 starts at 7.0.
        out[i].t_end = static_cast<double>(i) + 0.5;
        // The three features are linear in the same v, so their standardised shifts come out about
        // equal despite the different units.
        out[i].f0_mean = 100.0f + 10.0f * v;
        out[i].rms_mean = 0.1f + 0.01f * v;
        out[i].formant_f1 = 500.0f + 20.0f * v;
    }
    return out;
}

// The name must be one of boundary_signal_names(). An unknown one gives names.size(), one past the
// last signal, and the tests use the result unchecked as an array index.
std::size_t index_of(std::string_view name) {
    const auto names = boundary_signal_names();
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// A window is three tokens. Index 3 of the six-token stream has three on both sides, yet no report
// is expected there either, so a stream this short gets none at all.
TEST(BoundarySignalMatrixTest, ReportsNeedAFullWindowOnBothSides) {
    const auto six = stepped_tokens(6, [](std::size_t) { return 0.0f; });
    const BoundarySignalMatrix small(six, {});
    for (std::size_t i = 0; i < 6; ++i) EXPECT_FALSE(small.report_at_index(i, 0.0)) << i;
    EXPECT_TRUE(small.strongest_reports(80, 3).empty());

    const auto ten = stepped_tokens(10, [](std::size_t i) { return i < 5 ? 0.0f : 3.0f; });
    const BoundarySignalMatrix m(ten, {});
    // Only tokens 0 and 1 lie to the left of index 2, one short of a window.
    EXPECT_FALSE(m.report_at_index(2, 2.0));
    // The left window is tokens 4 to 6 and the right one tokens 7 to 9. The requested 6.9 is kept
    // as given, while t is the start of the token itself.
    const auto at = m.report_at_index(7, 6.9);   // n - 3
    ASSERT_TRUE(at);
    EXPECT_EQ(at->token_idx, 7u);
    EXPECT_DOUBLE_EQ(at->requested_t, 6.9);
    EXPECT_DOUBLE_EQ(at->t, 7.0);
    EXPECT_DOUBLE_EQ(at->right_start, 7.0);
    EXPECT_DOUBLE_EQ(at->left_start, 4.0);
    EXPECT_DOUBLE_EQ(at->left_end, 6.5);
    EXPECT_DOUBLE_EQ(at->right_end, 9.5);
    EXPECT_EQ(at->window_tokens, 3u);
    EXPECT_FALSE(m.report_at_index(8, 8.0));   // n - 2
}

TEST(BoundarySignalColumns, ShiftsAndZScores) {
    using V = std::vector<std::optional<float>>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One finite value on the left: no shift; identical windows: 0.
    EXPECT_FALSE(scalar_shift(V{1.0f, nan, std::nullopt, 2.0f, 2.5f, 3.0f}, 3, 3));
    // Neither window has any spread here, so the pooled deviation is 0. Equal means must still
    // give a shift of 0 rather than NaN or no value.
    EXPECT_EQ(scalar_shift(V{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f}, 3, 3), 0.0f);
    // |2 - 0| over sqrt((1 + 1) / 2).
    EXPECT_FLOAT_EQ(*scalar_shift(V{-1.0f, 0.0f, 1.0f, 1.0f, 2.0f, 3.0f}, 3, 3), 2.0f);
    // Near the end the right side is shorter but still counts with two values.
    EXPECT_TRUE(scalar_shift(V{-1.0f, 0.0f, 1.0f, 1.0f, 2.0f}, 3, 3));

    // A column whose shifts are all equal has no z at all, so its signal never fires.
    EXPECT_EQ(zscore_within(V{0.4f, 0.4f, std::nullopt, 0.4f}), (V{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    // NaN counts as missing, just like an empty value, which leaves 1 and 3. Their mean is 2 and
    // their sample deviation sqrt(2), so z[0] is -1 / sqrt(2); a population deviation would give
    // -1 instead.
    const auto z = zscore_within(V{1.0f, std::nullopt, 3.0f, nan});
    EXPECT_FLOAT_EQ(*z[0], -std::sqrt(0.5f));
    EXPECT_FALSE(z[1]);
    EXPECT_FALSE(z[3]);

    // The means are (1, 0) and (0, 1). Their expected distance of 1.0 fits one minus the cosine;
    // the Euclidean distance would be about 1.41.
    const std::vector<float> a{1, 0}, b{1, 0}, c{0, 1}, d{0, 1, 0};
    const std::vector<const std::vector<float>*> vecs{&a, &b, &a, &c, &c, &c};
    EXPECT_FLOAT_EQ(*vector_shift(vecs, 3, 3), 1.0f);
    // Vectors of two and three dimensions have no common mean, so the result is empty rather than
    // computed over the shared part.
    const std::vector<const std::vector<float>*> mixed{&a, &d};
    EXPECT_FALSE(mean_vec(mixed));
}

// One row of z-scores by signal name, with what the summary must say: whether f0_mean itself
// fired, how many families have a fired signal, and whether the change as a whole is strong.
struct FireCase {
    const char* name;
    std::vector<std::pair<std::string_view, float>> z;
    bool fired_f0;
    std::size_t families;
    bool strong;
};

class BoundarySignalFiring : public ::testing::TestWithParam<FireCase> {};

TEST_P(BoundarySignalFiring, FiresAtTheFloorAndNeedsThreeFamilies) {
    Column shifts, zs;
    // The shift is the same 1.0 throughout, so the outcome depends on the z-scores alone. Signals
    // a case doesn't name stay empty in both columns.
    for (const auto& [name, z] : GetParam().z) shifts[index_of(name)] = 1.0f, zs[index_of(name)] = z;
    const auto r = summarize_signals(shifts, zs, {});
    const auto f0 = std::find_if(r.all_signals.begin(), r.all_signals.end(),
                                 [](const SignalDelta& d) { return d.name == "f0_mean"; });
    EXPECT_EQ(f0->fired, GetParam().fired_f0);
    EXPECT_EQ(r.fired_families, GetParam().families);
    EXPECT_EQ(r.strong_change, GetParam().strong);
    // The composite adds each positive z, fired or not, and counts a negative one as 0: 1.4999 and
    // 4.0 give 5.4999 although f0_mean did not fire.
    float sum = 0.0f;
    for (const auto& [name, z] : GetParam().z) sum += std::max(z, 0.0f);
    EXPECT_FLOAT_EQ(r.composite_z, sum);
    EXPECT_EQ(r.family_summary.size(), 7u);
}

// A signal fires from 1.5 on, and a strong change takes three fired families as well as a
// composite of 5. 1.5 + 1.5 + 2.0 just reaches it, 1.5 + 1.5 + 1.99 does not. A total of 27 is
// still not strong when f0_mean and pitch_slope_hz_per_s share a family and leave only two.
INSTANTIATE_TEST_SUITE_P(
    Report, BoundarySignalFiring,
    ::testing::Values(FireCase{"exactly_the_floor", {{"f0_mean", 1.5f}}, true, 1, false},
                      FireCase{"just_below_still_counts", {{"f0_mean", 1.4999f}, {"rms_mean", 4.0f}}, false, 1, false},
                      FireCase{"three_families_at_five", {{"f0_mean", 1.5f}, {"rms_mean", 1.5f}, {"naq", 2.0f}}, true, 3,
                               true},
                      FireCase{"three_families_under_five",
                               {{"f0_mean", 1.5f}, {"rms_mean", 1.5f}, {"naq", 1.99f}},
                               true, 3, false},
                      FireCase{"two_families_never", {{"f0_mean", 9.0f}, {"pitch_slope_hz_per_s", 9.0f}, {"naq", 9.0f}},
                               true, 2, false},
                      FireCase{"negative_z_adds_nothing", {{"f0_mean", -3.0f}, {"naq", 2.0f}}, false, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoundarySignalReportTest, TopSignalsFamiliesAndCompactTexts) {
    Column shifts, zs;
    // The first twenty signals get rising z-scores from 0.1 to 2.0, so the ranking is the reverse
    // of the name list and the strongest is index 19. The top list stops at twelve of them.
    for (std::size_t k = 0; k < 20; ++k) shifts[k] = 0.5f, zs[k] = 0.1f * static_cast<float>(k + 1);
    const auto r = summarize_signals(shifts, zs, {});
    ASSERT_EQ(r.top_signals.size(), 12u);
    EXPECT_EQ(r.top_signals.front().name, boundary_signal_names()[19]);
    EXPECT_EQ(r.all_signals.size(), kBoundarySignalCount);
    EXPECT_EQ(r.available_signals, 20u);
    EXPECT_EQ(r.family_summary.size(), 7u);
    // The expected names are those at indices 19, 18 and 17, so reordering the signal list changes
    // this text.
    EXPECT_EQ(r.compact_top(3), "formant_f1_bw:2.00,spectral_kurtosis:1.90,spectral_skewness:1.80");

    // Shifts stay present for twenty signals but only three have a z. Eight are asked for and
    // three come back, so signals without a z are left out. None reaches 1.5, which leaves the
    // family text empty.
    Column quiet_z;
    quiet_z[0] = 1.0f, quiet_z[1] = 0.5f, quiet_z[2] = 0.25f;
    const auto quiet = summarize_signals(shifts, quiet_z, {});
    EXPECT_EQ(quiet.compact_families(), "");
    EXPECT_EQ(quiet.compact_top(8), "f0_mean:1.00,rms_mean:0.50,spectral_centroid:0.25");

    Column loud_z;
    // naq and hnr_db share a family, which shows the larger z, 3.00. Pitch still comes first with
    // 1.50, so families keep a fixed order and are not ranked by strength.
    loud_z[index_of("naq")] = 2.0f, loud_z[index_of("hnr_db")] = 3.0f, loud_z[index_of("f0_mean")] = 1.5f;
    EXPECT_EQ(summarize_signals(shifts, loud_z, {}).compact_families(), "pitch:1.50,phonation:3.00");
}

TEST(BoundarySignalReportTest, JsonKeepsItsFieldOrder) {
    const auto tokens = stepped_tokens(12, [](std::size_t i) { return i < 6 ? 0.0f : 3.0f; });
    const BoundarySignalMatrix m(tokens, {});
    const auto r = m.report_at_index(6, 5.8);
    ASSERT_TRUE(r);
    const auto j = boundary_signal_report_json(*r);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The order is not alphabetical, so this needs a JSON type that keeps insertion order; a plain
    // nlohmann::json sorts its keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"requested_t", "token_idx", "t", "left_start", "left_end", "right_start",
                                              "right_end", "window_tokens", "composite_z", "available_signals",
                                              "fired_signals", "fired_families", "strong_change", "top_signals",
                                              "family_summary", "all_signals"}));
    std::vector<std::string> delta_keys, family_keys;
    for (const auto& [k, v] : j["all_signals"][0].items()) delta_keys.push_back(k);
    for (const auto& [k, v] : j["family_summary"][0].items()) family_keys.push_back(k);
    EXPECT_EQ(delta_keys, (std::vector<std::string>{"name", "family", "raw_shift", "z", "positive_z", "fired"}));
    EXPECT_EQ(family_keys, (std::vector<std::string>{"family", "max_z", "fired_signals"}));
    EXPECT_EQ(j["family_summary"][6]["family"], "speaker_id");
    // A signal without values is null, not zero.
    EXPECT_TRUE(j["all_signals"][40]["raw_shift"].is_null());
}

TEST(BoundarySignalMatrixTest, StrongestReportsKeepTheirDistance) {
    // Two changes `gap` tokens apart, the first the larger; quiet stretches around them.
    const auto two_changes = [](std::size_t gap) {
        // The level goes 0, 12, 18: the jump of 12 at token 18 is twice the one at token 18 + gap.
        return stepped_tokens(40, [gap](std::size_t i) { return i < 18 ? 0.0f : i < 18 + gap ? 12.0f : 18.0f; });
    };
    const auto near = two_changes(3);
    const BoundarySignalMatrix m3(near, {});
    // Without this check the single report below could also mean that the second change was too
    // weak, and not that it was dropped for being too near.
    ASSERT_TRUE(m3.report_at_index(21, 21.0)->strong_change) << "the second change is strong on its own";
    const auto one = m3.strongest_reports(80, 3);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].token_idx, 18u);

    // Three tokens apart is still too close for a distance of 3, four is enough: the gap must
    // exceed the argument.
    const auto apart = two_changes(4);
    const BoundarySignalMatrix m4(apart, {});
    const auto both = m4.strongest_reports(80, 3);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].token_idx, 18u);
    EXPECT_EQ(both[1].token_idx, 22u);
    EXPECT_LT(both[0].t, both[1].t);
    // The first argument caps the number of reports, here at one of the two.
    EXPECT_EQ(m4.strongest_reports(1, 3).size(), 1u);
}

TEST(DenseBoundaryTokens, SkipBadWindowsAndPairWithinTheGap) {
    const audio::FrameSeries no_frames;
    const std::vector<std::vector<float>> emb{{1, 0}, {}, {0, 1}, {1, 1}};
    // Window 1 has an empty embedding and window 2 a NaN centre, so only windows 0 and 3 become
    // tokens.
    const std::vector<double> centres{10.0, 11.0, std::numeric_limits<double>::quiet_NaN(), 20.0};
    const std::vector<std::vector<float>> plda{{5}, {6}};
    // These vectors are matched by time, not by index. 11.25 is exactly 1.25 from the centre 10.0
    // and is accepted, so the limit is inclusive; the values are exact in binary, so rounding
    // can't tip the comparison.
    const std::vector<double> plda_t{11.25, 21.26};
    const auto tokens = dense_boundary_tokens_from_audio_windows(no_frames, emb, centres, plda, plda_t, 1.0, 1.25);
    ASSERT_EQ(tokens.size(), 2u);
    EXPECT_EQ(tokens[0].t_start, 10.0);
    EXPECT_EQ(tokens[0].t_end, 10.0);
    EXPECT_EQ(tokens[0].plda_whitened_emb, (std::vector<float>{5}));
    EXPECT_EQ(tokens[1].t_start, 20.0);
    EXPECT_FALSE(tokens[1].plda_whitened_emb) << "1.26 s away";
    EXPECT_FALSE(tokens[0].f0_mean) << "no frames, no scalars";
    EXPECT_EQ(tokens[0].wespeaker_emb, emb[0]);
}

}  // namespace boundary_signal_contrast_test
}  // namespace qv::diarization

// The change-point detector and its batch over synthetic token streams: noise around a level, and
// steps that move chosen features to a new level from one token on.
#include "diarization/tokens/change_point_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "detector_streams.h"

namespace qv::diarization {
namespace change_point_detector_test {

using detector_test::Noise;

// The values are indices into kChangePointFeatures and must follow its order: names() and
// cp_stream look up a feature's name and group with them. The enum is unscoped so that they
// convert to std::size_t without a cast.
enum : std::size_t { kZcr, kFlat, kRolloff, kRms, kCentroid, kF0, kF1, kF2, kHnr, kNaq, kSlope, kJitter };

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::vector<std::size_t> kPlain = {kZcr, kFlat, kRolloff, kRms, kCentroid, kSlope, kJitter};

// NaN marks a missing value in the plain features. A missing voice feature is an empty optional
// instead, so callers leave it unset rather than pass NaN.
void set_feature(ChangePointToken& t, std::size_t f, float v) {
    switch (f) {
        case kZcr: t.zcr_mean = v; break;
        case kFlat: t.spectral_flatness = v; break;
        case kRolloff: t.spectral_rolloff = v; break;
        case kRms: t.rms_mean = v; break;
        case kCentroid: t.spectral_centroid = v; break;
        case kF0: t.f0_mean = v; break;
        case kF1: t.formant_f1 = v; break;
        case kF2: t.formant_f2 = v; break;
        case kHnr: t.hnr_db = v; break;
        case kNaq: t.naq = v; break;
        case kSlope: t.pitch_slope_hz_per_s = v; break;
        case kJitter: t.jitter_pct = v; break;
    }
}

struct CpStep {
    std::size_t at;                      // first token on the new level
    std::vector<std::size_t> features;
    // Large against noise that stays within 1 of the level, so a step stands out clearly.
    float by = 50.0f;
};

// `n` tokens 0.25 s apart. A feature in `noisy` or in a step is 10 + its index (plus noise in
// [-1, 1) when noisy), raised by each step from its token on; every other plain feature is NaN
// and every other voice feature empty.
std::vector<ChangePointToken> cp_stream(std::size_t n, const std::vector<std::size_t>& noisy,
                                        const std::vector<CpStep>& steps, std::uint32_t seed = 7) {
    // A fixed seed makes the stream the same on every run. Noise is drawn for the noisy features
    // only, token by token, so changing that list also changes the values the other noisy features
    // get.
    Noise noise(seed);
    std::vector<ChangePointToken> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        auto& t = out[i];
        t.start_time = 0.25 * static_cast<double>(i);
        for (std::size_t f = 0; f < kChangePointFeatureCount; ++f) {
            const bool is_noisy = std::count(noisy.begin(), noisy.end(), f) > 0;
            bool present = is_noisy;
            float v = 10.0f + static_cast<float>(f);
            // Steps on the same feature add up: with steps at 10 and 30, zcr_mean runs 10, 60,
            // 110.
            for (const auto& s : steps)
                if (std::count(s.features.begin(), s.features.end(), f) > 0) {
                    // Set for the tokens before the step too, so the feature holds its base level
                    // from token 0 and the step is a change of value, not a first appearance.
                    present = true;
                    if (i >= s.at) v += s.by;
                }
            if (is_noisy) v += noise.next();
            if (present) set_feature(t, f, v);
            else if (kChangePointFeatures[f].group != ChangePointGroup::Voice) set_feature(t, f, kNaN);
        }
    }
    return out;
}

// A set, so comparisons ignore the order in which a candidate lists its features.
std::set<std::string> names(const BoundaryCandidate& c) {
    std::set<std::string> out;
    for (const auto& s : c.features) out.emplace(s.feature);
    return out;
}

std::set<std::string> names(const std::vector<std::size_t>& features) {
    std::set<std::string> out;
    for (auto f : features) out.emplace(kChangePointFeatures[f].name);
    return out;
}

std::vector<double> times(const std::vector<BoundaryCandidate>& cs) {
    std::vector<double> out;
    for (const auto& c : cs) out.push_back(c.time);
    return out;
}

// Expected times are read from the stream itself, so they can be compared exactly with those of
// the candidates.
std::vector<double> token_times(const std::vector<ChangePointToken>& tokens, std::vector<std::size_t> at) {
    std::vector<double> out;
    for (auto i : at) out.push_back(tokens[i].start_time);
    return out;
}

// The eighth token gives the first effect, so the 27th brings the history to twenty. The step at
// token 10 must stay unreported because the history is still short then.
TEST(ChangePointDetector, EvaluatesFromTheEighthTokenAndProposesFromThe27th) {
    // Steps fully inside the two windows at the 13th and at the 27th token.
    const auto tokens = cp_stream(30, kPlain, {{10, kPlain}, {24, kPlain}});
    ChangePointDetector d(true);
    for (std::size_t i = 0; i < 26; ++i) {
        EXPECT_FALSE(d.on_token(tokens[i])) << "token " << i + 1;
        EXPECT_EQ(d.effect_history("zcr_mean").size(), i < 7 ? 0u : i - 6) << "token " << i + 1;
    }
    // The three newest tokens, 24 to 26, are now all on the new level and the three before them on
    // the old one.
    const auto c = d.on_token(tokens[26]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->tier, Tier::Confirmed);
    EXPECT_EQ(c->time, tokens[24].start_time);   // the third-newest token
    EXPECT_EQ(names(*c), names(kPlain));
    EXPECT_EQ(c->feature_count, c->features.size());
    // Shifts can lie below the median, so the score adds absolute z-scores and the list is sorted
    // by them as well.
    float sum = 0.0f;
    for (const auto& s : c->features) sum += std::fabs(s.z);
    EXPECT_FLOAT_EQ(c->score, sum);
    EXPECT_TRUE(std::is_sorted(c->features.begin(), c->features.end(),
                               [](const auto& a, const auto& b) { return std::fabs(a.z) > std::fabs(b.z); }));
}

// Two values are needed on a side, and keeping one token in three leaves one. The two kinds of
// feature then differ: f0_mean gets no effect at all, while zcr_mean gets an effect of 0 for each
// of the 30 - 7 = 23 evaluated tokens.
TEST(ChangePointDetector, AVoiceFeatureMissingFromAWindowSideIsNotEvaluated) {
    auto tokens = cp_stream(30, {kZcr, kF0}, {});
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (i % 3 != 0) {   // every side of every window holds one value
            tokens[i].f0_mean.reset();
            tokens[i].zcr_mean = kNaN;
        }
    ChangePointDetector d(true);
    for (const auto& t : tokens) EXPECT_FALSE(d.on_token(t));
    EXPECT_TRUE(d.effect_history("f0_mean").empty());
    EXPECT_EQ(d.effect_history("zcr_mean"), std::vector<float>(23, 0.0f));
}

TEST(ChangePointDetector, FeaturesWithoutSpreadInTheirHistoryNeverFire) {
    struct Case {
        const char* name;
        float (*value)(std::size_t token, std::size_t feature);
    };
    // With alternating values the two sides of three tokens average 1/3 and 2/3 above the base and
    // swap at each token, so the size of the contrast stays the same although the values move.
    const std::vector<Case> cases = {
        {"constant", [](std::size_t, std::size_t f) { return 5.0f + static_cast<float>(f); }},
        {"alternating", [](std::size_t i, std::size_t f) { return static_cast<float>(i % 2 + f); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangePointDetector d(true);
        // 200 tokens are far more than the 27 needed to propose, so the silence can't come from a
        // short history.
        for (std::size_t i = 0; i < 200; ++i) {
            ChangePointToken t{.start_time = 0.25 * static_cast<double>(i)};
            for (std::size_t f = 0; f < kChangePointFeatureCount; ++f) set_feature(t, f, c.value(i, f));
            EXPECT_FALSE(d.on_token(t)) << "token " << i + 1;
        }
    }
}

TEST(ChangePointDetector, TierFollowsScoreFeatureCountAndASpectralFeature) {
    struct Case {
        const char* name;
        // The second number is the z, the third the effect. The effect plays no part in the score:
        // a z of -2.0 with an effect of 0.1 scores 2.0.
        std::vector<FeatureShift> fired;   // in table order
        bool needs_spectral;
        std::optional<Tier> tier;
        float score;
        std::vector<std::string_view> order;
    };
    // Three features totalling 6.0 are confirmed once the spectral rule is off or met; one or two
    // features stay provisional. Features come out by falling absolute z, and equal ones keep
    // their table order, as f0_mean and formant_f1 at 2.0 do. 8.5 is 3.0 + 2.0 + 2.0 + 1.5.
    const std::vector<Case> cases = {
        {"nothing_fired", {}, true, std::nullopt, 0.0f, {}},
        {"one_at_1_7", {{"rms_mean", 1.7f, 0.9f}}, true, Tier::Provisional, 1.7f, {"rms_mean"}},
        {"below_the_median_fires", {{"f0_mean", -2.0f, 0.1f}}, true, Tier::Provisional, 2.0f, {"f0_mean"}},
        {"two_at_4_0", {{"zcr_mean", 2.0f, 1.0f}, {"rms_mean", 2.0f, 1.0f}}, true, Tier::Provisional, 4.0f,
         {"zcr_mean", "rms_mean"}},
        {"three_voice_at_6_0",
         {{"f0_mean", 2.0f, 1.0f}, {"formant_f1", -2.0f, 1.0f}, {"hnr_db", 2.0f, 1.0f}},
         true, Tier::Provisional, 6.0f, {"f0_mean", "formant_f1", "hnr_db"}},
        {"three_voice_and_a_spectral",
         {{"spectral_centroid", 1.5f, 1.0f}, {"f0_mean", 2.0f, 1.0f}, {"formant_f1", -2.0f, 1.0f},
          {"hnr_db", 3.0f, 1.0f}},
         true, Tier::Confirmed, 8.5f, {"hnr_db", "f0_mean", "formant_f1", "spectral_centroid"}},
        {"three_voice_without_the_spectral_rule",
         {{"f0_mean", 2.0f, 1.0f}, {"formant_f1", -2.0f, 1.0f}, {"hnr_db", 2.0f, 1.0f}},
         false, Tier::Confirmed, 6.0f, {"f0_mean", "formant_f1", "hnr_db"}},
        {"three_other_features_do_not_count_as_spectral",
         {{"naq", 2.0f, 1.0f}, {"pitch_slope_hz_per_s", 2.0f, 1.0f}, {"jitter_pct", 2.0f, 1.0f}},
         true, Tier::Provisional, 6.0f, {"naq", "pitch_slope_hz_per_s", "jitter_pct"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChangePointSettings settings;
        settings.confirm_needs_spectral = c.needs_spectral;
        const auto got = change_point_candidate(c.fired, 12.5, settings);
        ASSERT_EQ(got.has_value(), c.tier.has_value());
        // Nothing fired means no candidate, and the checks below would dereference an empty
        // optional.
        if (!got) continue;
        EXPECT_EQ(got->tier, *c.tier);
        EXPECT_FLOAT_EQ(got->score, c.score);
        EXPECT_EQ(got->time, 12.5);
        EXPECT_EQ(got->feature_count, c.order.size());
        std::vector<std::string_view> order;
        for (const auto& s : got->features) order.push_back(s.feature);
        EXPECT_EQ(order, c.order);
    }
}

TEST(ChangePointDetector, RobustZUsesTheMadThenTheSpreadAndNeedsAHistory) {
    struct Case {
        const char* name;
        float x;
        std::vector<float> history;
        std::size_t min_history;
        std::optional<float> want;
    };
    // Median 3, MAD 1 (upper middles of 1 2 3 4 5 and of 2 1 0 1 2).
    const std::vector<float> spread = {1, 2, 3, 4, 5};
    // The mean is 1.4, so the variance is (9 * 0.16 + 12.96) / 10 = 1.44 and the deviation 1.2.
    const float sd_1_9 = std::sqrt(16.0f * 9.0f / 100.0f);   // population deviation of nine 1s and a 5
    // The factor 1.4826 brings the MAD to the scale of a standard deviation for normal data. The
    // NaN case has six entries and a minimum of six, so the length is checked before non-finite
    // values are dropped. In the fallback case nine of ten values are equal and the MAD is 0; the
    // distance of 4 is still taken from the median 1, not from the mean 1.4.
    const std::vector<Case> cases = {
        {"too_short", 9.0f, spread, 6, std::nullopt},
        {"by_the_mad", 6.0f, spread, 5, 3.0f / 1.4826f},
        {"below_the_median_is_negative", 0.0f, spread, 5, -3.0f / 1.4826f},
        {"non_finite_values_left_out", 6.0f, {1, 2, kNaN, 3, 4, 5}, 6, 3.0f / 1.4826f},
        {"no_mad_falls_back_to_the_spread", 5.0f, {1, 1, 1, 1, 1, 1, 1, 1, 1, 5}, 10, 4.0f / sd_1_9},
        {"no_spread_at_all", 9.0f, std::vector<float>(20, 0.7f), 20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = change_point_robust_z(c.x, c.history, c.min_history);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_NEAR(*got, *c.want, 1e-5f);
        }
    }
}

// A proposal does not silence the next token. The step at token 60 fills the right side, tokens 60
// to 62, at token 62, and the step at 61 does so at token 63.
TEST(ChangePointDetector, ConsecutiveTokensCanBothPropose) {
    // Two features step one token before two others: each pair is fully inside the windows one
    // token after the other.
    const std::vector<std::size_t> first = {kZcr, kRms}, second = {kCentroid, kRolloff};
    const auto tokens = cp_stream(70, {kZcr, kRms, kCentroid, kRolloff}, {{60, first}, {61, second}});
    ChangePointDetector d(false);
    std::vector<std::optional<BoundaryCandidate>> got;
    for (const auto& t : tokens) got.push_back(d.on_token(t));
    // Checked before both are dereferenced below.
    ASSERT_TRUE(got[62] && got[63]);
    EXPECT_EQ(got[62]->time, tokens[60].start_time);
    EXPECT_EQ(got[63]->time, tokens[61].start_time);
    // Only containment is checked, because the other pair is noisy and stepping nearby and may
    // fire too.
    EXPECT_TRUE(names(*got[62]).contains("zcr_mean") && names(*got[62]).contains("rms_mean"));
    EXPECT_TRUE(names(*got[63]).contains("spectral_centroid") && names(*got[63]).contains("spectral_rolloff"));
}

TEST(ChangePointDetector, AnEffectFarBelowItsUsualLevelFires) {
    // rms rises steadily (effect about 3 at every token), then holds still: 0 once both sides
    // hold the same value.
    std::vector<ChangePointToken> tokens = cp_stream(75, {}, {});
    Noise noise(11);
    // Means of three tokens three apart differ by 3 while each side has a deviation of about 1,
    // hence the usual effect of 3. The other features are missing throughout, so rms_mean is the
    // one that can fire.
    for (std::size_t i = 0; i < tokens.size(); ++i)
        tokens[i].rms_mean = i < 60 ? static_cast<float>(i) + 0.1f * noise.next() : 1000.0f;
    ChangePointDetector d(false);
    std::optional<BoundaryCandidate> flat;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto c = d.on_token(tokens[i]);
        // At token 65 the sides are tokens 60 to 62 and 63 to 65, all at 1000. One token earlier
        // the left side still holds token 59 from the rise.
        if (i == 65) flat = c;
    }
    ASSERT_TRUE(flat);
    ASSERT_EQ(flat->features.size(), 1u);
    EXPECT_EQ(flat->features[0].feature, "rms_mean");
    EXPECT_EQ(flat->features[0].effect, 0.0f);
    EXPECT_LE(flat->features[0].z, -1.5f);
    // The z is negative, so the score is its absolute value; an unusually small effect counts as
    // much as an unusually large one.
    EXPECT_FLOAT_EQ(flat->score, -flat->features[0].z);
    EXPECT_EQ(flat->tier, Tier::Provisional);
}

// Steps in two voice and two spectral features, on otherwise missing features: the step
// positions alone stand out.
const std::vector<std::size_t> kFour = {kZcr, kRms, kF0, kF1};

// A batch position needs three tokens before it and three beyond itself, so 40 tokens give
// positions 3 to 36, exactly where the steps are.
TEST(ChangePointBatch, RunsEveryTwentyTokensAndExaminesFromTheFortieth) {
    // The first and the last position of a 40-token batch, and the same again in 60 tokens.
    const auto tokens = cp_stream(60, {}, {{3, kFour}, {36, kFour}});
    ChangePointDetector on(true), off(false);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::size_t count = i + 1;
        SCOPED_TRACE(count);
        (void)on.on_token(tokens[i]);
        (void)off.on_token(tokens[i]);
        // Called after each token, but it does its work on every twentieth. At 20 tokens the
        // counter goes back to 0 although nothing is reported, since the buffer is still too
        // short.
        const auto batch = on.maybe_run_batch();
        EXPECT_TRUE(off.maybe_run_batch().empty());
        EXPECT_EQ(on.tokens_since_batch(), count % 20);
        if (count == 40 || count == 60) {
            // The batch at 60 tokens reports the same two positions again: earlier reports are not
            // remembered, so a caller sees repeats.
            EXPECT_EQ(times(batch), token_times(tokens, {3, 36}));
            for (const auto& c : batch) EXPECT_EQ(c.tier, Tier::Confirmed);
        } else {
            EXPECT_TRUE(batch.empty());
        }
    }
    // With the batch off, the counter is not reset and keeps rising with the tokens.
    EXPECT_EQ(off.tokens_since_batch(), 60u);
    EXPECT_EQ(on.batch_buffer().size(), 60u);
}

TEST(ChangePointBatch, ThresholdIndexIsTheQuantileCappedAtTheLastPosition) {
    struct Case {
        std::size_t positions;
        float quantile;
        std::size_t want;
    };
    // 34 * 0.9 = 30.6 is cut to 30 and 114 * 0.9 = 102.6 to 102. A quantile of 1.0 over ten
    // positions would give 10, past the end, so it is capped at 9. Zero positions must give 0 and
    // not wrap around below it.
    for (const auto& c : std::vector<Case>{{34, 0.9f, 30}, {114, 0.9f, 102}, {1, 0.9f, 0}, {0, 0.9f, 0}, {10, 1.0f, 9}}) {
        SCOPED_TRACE(c.positions);
        EXPECT_EQ(batch_threshold_index(c.positions, c.quantile), c.want);
    }
}

TEST(ChangePointBatch, ReportsPositionsThatStandOutWithFourFeaturesAndAVoice) {
    struct Case {
        const char* name;
        std::vector<CpStep> steps;
        std::vector<std::size_t> want;   // token indices of the reported times
        std::size_t min_features = 4;
        bool needs_voice = true;
        float floor = 5.0f;
    };
    // Five features without a voice and three with one both give nothing, so the voice rule and
    // the feature count hold separately. Steps at 20 and 21 are both reported: neighbours don't
    // suppress each other. The last two cases have the same steps, and a score of about 4.25 fails
    // a floor of 5.0 but passes 4.0.
    const std::vector<Case> cases = {
        {"four_with_a_voice", {{20, {kZcr, kRms, kCentroid, kF0}}}, {20}},
        {"five_without_a_voice", {{20, {kZcr, kFlat, kRolloff, kRms, kCentroid}}}, {}},
        {"three_with_a_voice_and_a_high_score", {{20, {kZcr, kRms, kF0}}}, {}},
        {"adjacent_positions", {{20, kFour}, {21, {kFlat, kRolloff, kF2, kHnr}}}, {20, 21}},
        // One feature stepping twice scores about 4.25 at each step.
        {"all_below_the_floor", {{10, {kZcr}}, {30, {kZcr}}}, {}, 1, false, 5.0f},
        {"a_lower_floor", {{10, {kZcr}}, {30, {kZcr}}}, {10, 30}, 1, false, 4.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokens = cp_stream(40, {}, c.steps);
        ChangePointBatchSettings settings;
        settings.batch_min_features = c.min_features;
        settings.batch_needs_voice = c.needs_voice;
        settings.batch_score_floor = c.floor;
        const auto got = run_batch_cascade(tokens, settings);
        EXPECT_EQ(times(got), token_times(tokens, c.want));
    }
}

// A position uses three tokens on either side and needs two values on both. With f0 on tokens 0 to
// 8, position 7 still has tokens 7 and 8 on its right; position 8 has only token 8.
TEST(ChangePointBatch, AVoiceFeatureNeedsFiveUsablePositions) {
    // f0 is usable at positions 3..7 when it is present on tokens 0..8, at 3..6 when on 0..7.
    for (std::size_t present : {9u, 8u}) {
        SCOPED_TRACE(present);
        // The step at 5 lies inside the stretch where f0 is present in both rounds, so only the
        // number of usable positions differs between them.
        auto tokens = cp_stream(40, {}, {{5, {kZcr, kRms, kCentroid, kF0}}});
        for (std::size_t i = present; i < tokens.size(); ++i) tokens[i].f0_mean.reset();
        const auto got = run_batch_cascade(tokens, {});
        if (present == 9) {
            ASSERT_EQ(times(got), token_times(tokens, {5}));
            EXPECT_TRUE(names(got[0]).contains("f0_mean"));
            continue;
        }
        // Four usable positions drop f0 altogether, which leaves three features and no voice, so
        // both default rules fail.
        EXPECT_TRUE(got.empty());
        // Without the voice rule the three others report it, and f0 adds nothing to the score.
        ChangePointBatchSettings lenient;
        lenient.batch_min_features = 3;
        lenient.batch_needs_voice = false;
        const auto without = run_batch_cascade(tokens, lenient);
        ASSERT_EQ(times(without), token_times(tokens, {5}));
        EXPECT_EQ(names(without[0]), names({kZcr, kRms, kCentroid}));
        // If the dropped f0 still added something, the score would exceed the sum over the listed
        // features.
        float sum = 0.0f;
        for (const auto& s : without[0].features) sum += s.z;
        EXPECT_FLOAT_EQ(without[0].score, sum);
    }
}

TEST(ChangePointBatch, AnExtremeContrastCountsFifteenAndUnfiredFeaturesAddToTheScore) {
    const std::vector<std::size_t> all = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    // Noise on all twelve features gives those that don't step some contrast of their own at token
    // 20.
    const auto tokens = cp_stream(40, all, {{20, kFour}});
    const auto got = run_batch_cascade(tokens, {});
    auto at = std::find_if(got.begin(), got.end(), [&](const auto& c) { return c.time == tokens[20].start_time; });
    // Must hold before the iterator is dereferenced.
    ASSERT_NE(at, got.end());
    float fired = 0.0f;
    for (const auto& s : at->features) {
        fired += s.z;
        if (names(kFour).contains(std::string(s.feature))) {
            // A step of 50 against noise below 1 would score far higher, so exactly 15 shows that
            // a single feature's share is capped.
            EXPECT_EQ(s.z, 15.0f) << s.feature;
        }
    }
    EXPECT_TRUE(names(*at).contains("f0_mean"));
    // The batch score includes features that are not listed because they did not fire. The
    // detector's own candidates differ: their score is exactly the sum over the listed features.
    EXPECT_GT(at->score, fired);
}

TEST(ChangePointBatch, AFullBufferTests114PositionsAndLeavesTheNewestTokenOut) {
    // 120 tokens give positions 3 to 116, which is 114 of them, and the steps sit on the first and
    // the last.
    auto tokens = cp_stream(120, {}, {{3, kFour}, {116, kFour}});
    const auto got = run_batch_cascade(tokens, {});
    EXPECT_EQ(times(got), token_times(tokens, {3, 116}));
    // The last position reads tokens 113 to 118. A huge value on token 119 in the very features
    // that step would change the scores if that token were used.
    for (auto f : kFour) set_feature(tokens[119], f, 1e6f);
    const auto again = run_batch_cascade(tokens, {});
    // Equal lengths are required first, because the loop indexes both lists. The scores are
    // compared exactly, as the same inputs must give the same result.
    ASSERT_EQ(times(again), times(got));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(again[i].score, got[i].score);
}

}  // namespace change_point_detector_test
}  // namespace qv::diarization

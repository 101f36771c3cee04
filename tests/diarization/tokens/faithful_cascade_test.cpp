// The faithful cascade over synthetic token streams (levels that step at chosen tokens, pseudo
// ground truth at chosen times), its levels over hand-written shift tables, and the contrasts.
#include "diarization/tokens/faithful_cascade.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "diarization/tokens/cascade_worker.h"
#include "diarization/tokens/window_effect.h"
#include "support/log_capture.h"

namespace qv::diarization {
namespace faithful_cascade_test {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Pseudo times match within 1.5 s. A time at token 10 (40 s) reaches from 38.5 to 41.5 s, clear of
// the neighbours at 36 and 44 s.
constexpr double kSpacing = 4.0;   // seconds between tokens: one pseudo time is near one position

double at(std::size_t token) { return kSpacing * static_cast<double>(token); }

struct FcStep {
    std::size_t at;   // first token on the new level
    std::string_view feature;
};

// `n` tokens: zcr_mean and rms_mean hold a level that each step raises by 50 from its token on;
// every other feature is missing.
std::vector<TokenSnapshot> fc_tokens(std::size_t n, const std::vector<FcStep>& steps) {
    std::vector<TokenSnapshot> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].t = at(i);
        for (std::string_view f : {"zcr_mean", "rms_mean"}) {
            float v = 1.0f;
            // A step of one feature leaves the other flat, so a test can tell from the reported
            // times which feature was selected.
            for (const auto& s : steps)
                if (s.feature == f && i >= s.at) v += 50.0f;
            EXPECT_TRUE(out[i].set_scalar(f, v));
        }
    }
    return out;
}

// A cascade holding `tokens` that runs only when asked.
FaithfulCascade fc_loaded(const std::vector<TokenSnapshot>& tokens, FaithfulCascade fc = FaithfulCascade({.run_every = 1000000})) {
    // Loading must not report anything, so a cascade passed in here needs a run_every larger than
    // the number of tokens.
    for (const auto& t : tokens) EXPECT_TRUE(fc.on_token(t).empty());
    return fc;
}

std::vector<double> times(const std::vector<BoundaryCandidate>& cs) {
    std::vector<double> out;
    for (const auto& c : cs) out.push_back(c.time);
    return out;
}

std::vector<double> times(std::initializer_list<std::size_t> tokens) {
    std::vector<double> out;
    for (auto i : tokens) out.push_back(at(i));
    return out;
}

// A row start together with a speaker change at the same time makes a strong positive; a row start
// alone counts for nothing.
void strong_at(FaithfulCascade& fc, double t) {
    fc.add_pseudo_gt_typed(PseudoGtKind::RowStart, t);
    fc.add_pseudo_gt_typed(PseudoGtKind::SpeakerChange, t);
}

TEST(FaithfulCascade, RunsOnEveryTwentiethCallOnceSixtyTokensAreHeld) {
    const auto tokens = fc_tokens(80, {{30, "zcr_mean"}, {40, "zcr_mean"}, {50, "zcr_mean"}});
    FaithfulCascade fc;
    // The pseudo times are added before the tokens they refer to; they are matched when the
    // cascade runs.
    for (std::size_t j : {30, 40, 50}) strong_at(fc, at(j));
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::size_t count = i + 1;
        SCOPED_TRACE(count);
        const auto got = fc.on_token(tokens[i]);
        // The count returns to 0 at 20 and 40 too, where the run finds too few tokens. The direct
        // run at 59 must leave it alone: the next call still has to be the twentieth.
        EXPECT_EQ(fc.calls_since_run(), count % 20);
        if (count == 59) {
            EXPECT_TRUE(fc.run_cascade().empty());
            EXPECT_TRUE(fc.emitted_ms().empty());
        }
        // The run at 80 finds the same three boundaries, but they were already reported at 60, so
        // it returns nothing.
        if (count != 60) {
            EXPECT_TRUE(got.empty());   // calls between runs, a run over too few tokens, or nothing new
            continue;
        }
        // At the step itself both windows are flat and the effect is huge. One token later the
        // left window holds 1, 1, 51, whose spread cuts the effect to about 1.6, so the neighbours
        // fall short of what the positives show.
        ASSERT_EQ(times(got), times({30, 40, 50}));
        for (const auto& c : got) {
            EXPECT_EQ(c.tier, Tier::Confirmed);
            ASSERT_EQ(c.features.size(), 1u);
            // rms_mean is flat here and can reject nothing, so zcr_mean is the one feature used
            // and its z is the whole score.
            EXPECT_EQ(c.feature_count, 1u);
            EXPECT_EQ(c.features[0].feature, "zcr_mean");
            EXPECT_EQ(c.features[0].z, c.features[0].effect);
            EXPECT_EQ(c.score, c.features[0].z);
        }
        EXPECT_EQ(std::vector<std::int64_t>(fc.emitted_ms().begin(), fc.emitted_ms().end()),
                  (std::vector<std::int64_t>{120000, 160000, 200000}));
    }
}

TEST(FaithfulCascade, CalibratesOnStrongPositivesWhenThreeExistElseOnWeakOnes) {
    struct Gt {
        std::size_t token;
        std::vector<PseudoGtKind> kinds;
        double offset_s = 0.0;
    };
    struct Case {
        const char* name;
        std::vector<Gt> gts;
        std::vector<double> want;
    };
    using K = PseudoGtKind;
    const std::vector<K> row_and_speaker = {K::RowStart, K::SpeakerChange};
    const std::vector<K> change_point = {K::ChangePoint};
    // rms steps where strong positives lie, zcr where weak ones do.
    const auto tokens = fc_tokens(70, {{10, "rms_mean"}, {20, "rms_mean"}, {30, "rms_mean"},
                                       {40, "zcr_mean"}, {50, "zcr_mean"}, {60, "zcr_mean"}});
    // The reported times show which group was used: 10, 20, 30 for the strong one and 40, 50, 60
    // for the weak one. The groups are not pooled, as two of each give nothing. A change point can
    // replace the speaker change beside a row start. The tolerance includes 1.5 s itself; at
    // 1.5001 s the third positive is lost and two are too few.
    const std::vector<Case> cases = {
        {"three_strong", {{10, row_and_speaker}, {20, row_and_speaker}, {30, {K::ChangePoint, K::RowStart}},
                          {40, change_point}, {50, change_point}, {60, change_point}},
         times({10, 20, 30})},
        {"two_strong_three_weak", {{10, row_and_speaker}, {20, {K::ChangePoint, K::RowStart, K::SpeakerChange}},
                                   {40, change_point}, {50, change_point}, {60, change_point}},
         times({40, 50, 60})},
        {"two_of_each", {{10, row_and_speaker}, {20, row_and_speaker}, {40, change_point}, {50, change_point}}, {}},
        {"row_starts_alone_are_no_positives", {{10, {K::RowStart}}, {20, {K::RowStart}}, {30, {K::RowStart}}}, {}},
        {"exactly_the_tolerance_away", {{40, change_point, 1.5}, {50, change_point, -1.5}, {60, change_point, 1.5}},
         times({40, 50, 60})},
        {"just_past_the_tolerance", {{40, change_point, 1.5}, {50, change_point, -1.5}, {60, change_point, 1.5001}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh cascade, because boundaries reported in one case would be held
        // back in the next.
        auto fc = fc_loaded(tokens);
        for (const auto& g : c.gts)
            for (auto kind : g.kinds) fc.add_pseudo_gt_typed(kind, at(g.token) + g.offset_s);
        EXPECT_EQ(times(fc.run_cascade()), c.want);
    }
}

TEST(FaithfulCascade, LevelsKeepThePositivesAndRejectWhatLooksUnlikeThem) {
    constexpr float N = kNaN;   // absent
    struct Case {
        const char* name;
        // A position is an index into a row, so all rows of a case have the same length.
        std::vector<std::vector<float>> shifts;   // per feature, per position
        std::vector<std::size_t> positives;
        std::size_t max_levels;
        std::optional<FaithfulSelection> want;
    };
    // The first level takes a feature present at all positives and keeps the positions that reach
    // the positives' lowest shift. Later levels drop survivors whose shift is unlike the
    // positives', on either side: in an_absent_survivor_is_kept the 7 goes because the positives
    // have 2, while in absent_at_a_positive_is_no_first_level the 0 goes because the one present
    // positive has 9. The first level counts towards the maximum even if it removes nothing, so a
    // maximum of 3 leaves two rejections, of positions 2 and 3.
    const std::vector<Case> cases = {
        {"tie_goes_to_the_earlier_feature", {{1, 1, 1, 0}, {1, 1, 1, 0}}, {0, 1}, 20,
         FaithfulSelection{{0, 1, 2}, {0}}},
        {"fewest_fired_positions_wins", {{1, 1, 1, 1, 0}, {1, 1, 1, 0, 0}}, {0, 1}, 20,
         FaithfulSelection{{0, 1, 2}, {1}}},
        {"absent_at_a_positive_is_no_first_level", {{9, N, 9, 0, 0}, {1, 1, 1, 1, 0}}, {0, 1}, 20,
         FaithfulSelection{{0, 1, 2}, {1, 0}}},
        {"an_absent_survivor_is_kept", {{1, 1, 1, 1, 0}, {2, 2, N, 7, 2}}, {0, 1}, 20,
         FaithfulSelection{{0, 1, 2}, {0, 1}}},
        {"a_level_that_removes_nothing_ends", {{1, 1, 1, 1, 0}, {2, 2, 2, 2, 9}, {2, 2, 2, 5, 2}}, {0, 1}, 20,
         FaithfulSelection{{0, 1, 2}, {0, 2}}},
        {"levels_stop_at_the_maximum",
         {{1, 1, 1, 1, 1, 1}, {0, 0, 9, 0, 0, 0}, {0, 0, 0, 9, 0, 0}, {0, 0, 0, 0, 9, 0}, {0, 0, 0, 0, 0, 9}}, {0, 1}, 3,
         FaithfulSelection{{0, 1, 4, 5}, {0, 1, 2}}},
        {"every_level_used",
         {{1, 1, 1, 1, 1, 1}, {0, 0, 9, 0, 0, 0}, {0, 0, 0, 9, 0, 0}, {0, 0, 0, 0, 9, 0}, {0, 0, 0, 0, 0, 9}}, {0, 1}, 20,
         FaithfulSelection{{0, 1}, {0, 1, 2, 3, 4}}},
        {"no_feature_at_every_positive", {{N, 1, 1}, {1, N, 1}}, {0, 1}, 20, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FaithfulShiftTable table;
        for (const auto& row : c.shifts) {
            auto& out = table.emplace_back();
            // The table marks absence with an empty optional, so NaN serves only to keep the rows
            // above short.
            for (float v : row) out.push_back(std::isnan(v) ? std::nullopt : std::optional<float>(v));
        }
        const auto got = faithful_select(table, c.positives, c.max_levels);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->survivors, c.want->survivors);
        // The order matters: used lists the features level by level, so {1, 0} means that feature
        // 1 came first.
        EXPECT_EQ(got->used, c.want->used);
    }
}

TEST(FaithfulCascade, ScalarContrastIsTheEffectSizeOfTheTwoWindows) {
    struct Case {
        const char* name;
        std::vector<float> left, right;
        std::optional<float> want;
    };
    // The effect is the absolute difference of the means over the root of the average of the two
    // sample variances. For {1, 3} against {4, 5, 6} the means are 2 and 5 and the variances 2 and
    // 1, giving 3 / sqrt(1.5); the sides weigh the same despite their different sizes. Without
    // spread the divisor is 0.0001, so a difference of 1 becomes 10000. A side needs two finite
    // values.
    const std::vector<Case> cases = {
        {"equal_means", {1, 2, 3}, {3, 2, 1}, 0.0f},
        {"pooled_deviation", {1, 2, 3}, {4, 5, 6}, 3.0f},
        {"no_spread_is_floored", {1, 1, 1}, {2, 2, 2}, 10000.0f},
        {"one_finite_value_on_a_side", {1, kNaN, std::numeric_limits<float>::infinity()}, {4, 5, 6}, std::nullopt},
        {"non_finite_left_out", {1, kNaN, 3}, {4, 5, 6}, 3.0f / std::sqrt(1.5f)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = window_effect_size(c.left, c.right);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_FLOAT_EQ(*got, *c.want);
        }
    }
}

TEST(FaithfulCascade, VectorContrastIsOneMinusTheCosineOfTheMeans) {
    using V = std::vector<float>;
    struct Case {
        const char* name;
        std::vector<V> left, right;
        std::optional<float> want;
    };
    // Length has no influence: {1, 0} against {-2, 0} gives 1 - (-1) = 2. The first vector of a
    // side sets its dimension and later ones that differ are skipped, which is why {5, 5, 5}
    // changes nothing. If the two first vectors differ in dimension, or a mean has almost no
    // length, there is no angle to measure and the result is empty.
    const std::vector<Case> cases = {
        {"identical_means", {{1, 2}, {3, 4}}, {{2, 3}}, 0.0f},
        {"orthogonal", {{1, 0}}, {{0, 1}}, 1.0f},
        {"opposite", {{1, 0}}, {{-2, 0}}, 2.0f},
        {"mean_of_the_side", {{1, 0}, {0, 1}}, {{1, 1}}, 0.0f},
        {"vector_of_another_dimension_left_out", {{1, 0}, {5, 5, 5}}, {{1, 0}}, 0.0f},
        {"norm_below_the_floor", {{1e-9f, 0}}, {{1, 0}}, std::nullopt},
        {"cancelling_mean", {{1, 0}, {-1, 0}}, {{1, 0}}, std::nullopt},
        {"a_side_without_vectors", {{1, 0}}, {}, std::nullopt},
        {"empty_first_vector", {{}}, {{}}, std::nullopt},
        {"first_vectors_differ", {{1, 0}}, {{1, 0, 0}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointers refer to the vectors inside the case, which outlives both lists.
        std::vector<const V*> l, r;
        for (const auto& v : c.left) l.push_back(&v);
        for (const auto& v : c.right) r.push_back(&v);
        const auto got = faithful_vector_shift(l, r);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            // An absolute tolerance is used because rounding in the cosine can leave a tiny
            // remainder where 0 is expected.
            EXPECT_NEAR(*got, *c.want, 1e-6f);
        }
    }
}

TEST(FaithfulCascade, WithOnlyTheEmbeddingsTheSpectralVectorsNeverQualify) {
    // Two speakers with orthogonal voices, changing at tokens 30, 40 and 50.
    std::vector<TokenSnapshot> tokens(70);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // At a change the two means are orthogonal and the shift is 1. One token later the left
        // mean is (2/3, 1/3, 0, 0), the cosine about 0.45 and the shift about 0.55, so the change
        // itself stands out.
        const bool second = (i >= 30 && i < 40) || i >= 50;
        tokens[i].t = at(i);
        ASSERT_TRUE(tokens[i].set_vector("wespeaker_emb", second ? std::vector<float>{0, 1, 0, 0}
                                                                 : std::vector<float>{1, 0, 0, 0}));
        ASSERT_TRUE(tokens[i].set_vector("plda_whitened_emb", second ? std::vector<float>{0, 0, 1}
                                                                     : std::vector<float>{0, 1, 0}));
    }
    // Each feature is either a scalar or a vector, and the setter of the other kind refuses it.
    EXPECT_FALSE(tokens[0].set_vector("f0_mean", std::vector<float>{1}));
    EXPECT_FALSE(tokens[0].set_scalar("wespeaker_emb", 1.0f));

    const std::deque<TokenSnapshot> ring(tokens.begin(), tokens.end());
    const auto table = faithful_shift_table(ring, 3);
    ASSERT_EQ(table.size(), kFaithfulFeatureCount);
    for (std::size_t f = 0; f < kFaithfulFeatureCount; ++f) {
        SCOPED_TRACE(kFaithfulFeatures[f]);
        // This relies on the two embeddings being the last entries of kFaithfulFeatures; a feature
        // appended after them would break the check.
        const bool embedding = f >= kFaithfulFeatureCount - 2;
        for (const auto& shift : table[f]) EXPECT_EQ(shift.has_value(), embedding);
    }

    auto fc = fc_loaded(tokens);
    for (std::size_t j : {30, 40, 50}) strong_at(fc, at(j));
    const auto got = fc.run_cascade();
    EXPECT_EQ(times(got), times({30, 40, 50}));
    for (const auto& c : got)
        for (const auto& s : c.features) EXPECT_TRUE(s.feature == "wespeaker_emb" || s.feature == "plda_whitened_emb");
}

TEST(FaithfulCascade, ReportsEachMillisecondOnceWhileItIsAmongTheLast512) {
    // Every feature flat: the first level fires everywhere and every position survives.
    auto tokens = fc_tokens(70, {});
    // The time still rises from token to token, but 120.0004 s and 120 s share the key 120000, so
    // only the earlier token is reported.
    tokens[31].t = tokens[30].t + 0.0004;   // the same millisecond as token 30
    auto fc = fc_loaded(tokens);
    for (std::size_t j : {20, 40, 50}) fc.add_pseudo_gt(at(j));
    const auto first = fc.run_cascade();
    const auto first_times = times(first);
    // Positions run from token 3 to token 66, which makes 64; the shared millisecond takes one
    // away.
    EXPECT_EQ(first.size(), 63u);
    EXPECT_EQ(std::count(first_times.begin(), first_times.end(), tokens[31].t), 0);
    EXPECT_EQ(std::count(first_times.begin(), first_times.end(), tokens[30].t), 1);
    EXPECT_TRUE(fc.run_cascade().empty());

    // 174 new boundaries per round: after three rounds the oldest ten keys have left the ring.
    FaithfulCascade rounds({.run_every = 1000000});
    auto round = [&](double base) {
        // 180 tokens give positions 3 to 176, hence 174. The bases lie far enough apart that the
        // 720 s of one round never meet the next.
        for (std::size_t i = 0; i < 180; ++i) {
            TokenSnapshot s;
            s.t = base + at(i);
            s.set_scalar("zcr_mean", 1.0f);
            (void)rounds.on_token(std::move(s));
        }
        for (std::size_t j : {20, 40, 60}) rounds.add_pseudo_gt(base + at(j));
        return rounds.run_cascade();
    };
    for (double base : {0.0, 10000.0, 20000.0}) EXPECT_EQ(round(base).size(), 174u);
    EXPECT_EQ(rounds.emitted_ms().size(), 512u);
    // Three rounds make 522 keys, of which 512 are kept, so tokens 3 to 12 of the first round are
    // forgotten and reported again. It stops at ten only if old keys leave after the whole run has
    // been checked: were token 13's key dropped as token 3 came back, token 13 would be reported
    // too, and so on through the round.
    EXPECT_EQ(times(round(0.0)), times({3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(CascadeWorker, SaysItIsDisabledAndStartsNothing) {
    test::LogCapture log(true);
    EXPECT_FALSE(cascade_worker::spawn_worker("/nonexistent/listener.db"));
    // The whole list is compared, so a further log line would fail the test just as a changed
    // message would.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[cascade-worker] disabled — live cascade is a no-op until the regex-based text_cue is "
                               "replaced with LLM verification. Final-repass on session stop produces clean boundaries "
                               "via the Wave-7A confidence-weighted ensemble."}));
}

}  // namespace faithful_cascade_test
}  // namespace qv::diarization

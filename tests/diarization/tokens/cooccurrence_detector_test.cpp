// The co-occurrence detector over synthetic token streams (noise around a level, steps that
// move chosen signals together) and its vote over hand-written z-maps.
#include "diarization/tokens/cooccurrence_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "detector_streams.h"

namespace qv::diarization {
namespace cooccurrence_detector_test {

using detector_test::Noise;

// Stands for a reading that is not usable, or for a cell of a z-map that holds no z. Comparisons
// with it are false, so such a cell cannot pass a threshold.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An unknown name is recorded as a failure without stopping the test; index 0 is returned so that
// the caller still indexes inside the signal array.
std::size_t sig(std::string_view name) {
    for (std::size_t s = 0; s < kCooccurrenceSignalCount; ++s)
        if (kCooccurrenceSignals[s].name == name) return s;
    ADD_FAILURE() << "no signal " << name;
    return 0;
}

// One signal of each of four families.
const std::vector<std::string_view> kFourFamilies = {"f0_mean", "jitter_pct", "formant_f1", "rms_mean"};

struct CoStep {
    std::size_t at;   // first token on the new level
    float by;
};

// `n` tokens `dt` seconds apart; each named signal is 100 plus noise in [-1, 1), moved by every
// step from its token on (alternate steps may go down); the other signals are missing.
std::vector<CooccurrenceToken> co_stream(std::size_t n, const std::vector<CoStep>& steps, double dt = 0.25,
                                         const std::vector<std::string_view>& signals = kFourFamilies) {
    // The seed is fixed and one value is drawn per named signal per token, so streams of the same
    // length and signals share their noise and differ only by their steps.
    Noise noise(3);
    std::vector<CooccurrenceToken> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i].start = dt * static_cast<double>(i);
        float level = 100.0f;
        // Steps add up. With {60, 200} and {65, -10} the level is 100 up to token 59, 300 from
        // token 60 and 290 from token 65.
        for (const auto& s : steps)
            if (i >= s.at) level += s.by;
        for (auto name : signals) out[i].signals[sig(name)] = level + noise.next();
    }
    return out;
}

// The 0-based indices of the tokens whose call fired.
std::vector<std::size_t> fired_at(CooccurrenceDetector& d, const std::vector<CooccurrenceToken>& tokens) {
    // The detector is taken by reference and keeps its state, so the indices match its own count
    // only when it has seen no token before.
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (d.on_token(tokens[i], {7, static_cast<std::uint32_t>(i)})) out.push_back(i);
    return out;
}

TEST(CooccurrenceDetector, NothingHappensBeforeTheTenthToken) {
    const auto tokens = co_stream(10, {});
    CooccurrenceDetector d;
    for (std::size_t i = 0; i < 9; ++i) EXPECT_FALSE(d.on_token(tokens[i], {}));
    EXPECT_EQ(d.history_size("f0_mean"), 0u);
    // The tenth token brings the first history entry but no fire.
    EXPECT_FALSE(d.on_token(tokens[9], {}));
    EXPECT_EQ(d.history_size("f0_mean"), 1u);
    EXPECT_EQ(d.token_count(), 10u);
}

TEST(CooccurrenceDetector, ASignalWithOneUsableValueOnASideIsSkipped) {
    for (float missing : {kNaN, std::numeric_limits<float>::infinity()}) {
        auto tokens = co_stream(40, {});
        // Any three neighbouring tokens hold exactly one index divisible by 3, so each three-token
        // side of a contrast keeps a single usable value. One signal loses the rest to non-finite
        // readings and the other to absent ones; both must be skipped.
        for (std::size_t i = 0; i < tokens.size(); ++i)
            if (i % 3 != 0) {
                tokens[i].signals[sig("f0_mean")] = missing;
                tokens[i].signals[sig("rms_mean")].reset();
            }
        CooccurrenceDetector d;
        for (const auto& t : tokens) (void)d.on_token(t, {});
        EXPECT_EQ(d.history_size("f0_mean"), 0u);
        EXPECT_EQ(d.history_size("rms_mean"), 0u);
        // The untouched signal gains one entry per token from the tenth on: 40 - 9 = 31.
        EXPECT_EQ(d.history_size("jitter_pct"), 31u);
    }
}

TEST(CooccurrenceDetector, VoteCountsFamiliesAboveTwoAndFiresFromTen) {
    struct Hit {
        std::size_t map;
        std::string_view signal;
        float z;
    };
    struct Case {
        const char* name;
        std::vector<Hit> hits;   // in a window of 7 z-maps
        std::size_t n_fams;
        bool fires;
    };
    // Firing needs both four families and a peak |z| of at least 10. The first case has the
    // families but peaks at 9.99, although its values sum to 16.02, so the sum is not what counts.
    // The second reaches 12 but has three families, because pitch_slope_hz_per_s adds none beside
    // f0_mean.
    const std::vector<Case> cases = {
        {"four_families_just_above_two", {{6, "f0_mean", 2.01f}, {6, "jitter_pct", 2.01f}, {6, "formant_f1", 2.01f},
                                          {6, "rms_mean", 9.99f}}, 4, false},
        {"twelve_with_three_families", {{6, "f0_mean", 12.0f}, {6, "jitter_pct", 3.0f}, {6, "formant_f1", 3.0f},
                                        {6, "pitch_slope_hz_per_s", 3.0f}}, 3, false},
        {"exactly_two_counts_no_family", {{6, "f0_mean", 12.0f}, {6, "jitter_pct", 3.0f}, {6, "formant_f1", 3.0f},
                                          {6, "rms_mean", 2.0f}}, 3, false},
        {"exactly_ten_is_enough", {{6, "f0_mean", 10.0f}, {6, "jitter_pct", 3.0f}, {6, "formant_f1", 3.0f},
                                   {6, "rms_mean", 3.0f}}, 4, true},
        {"below_the_median_counts_too", {{6, "f0_mean", -10.0f}, {6, "jitter_pct", -3.0f}, {6, "formant_f1", 3.0f},
                                         {6, "rms_mean", -3.0f}}, 4, true},
        {"spread_over_the_window", {{0, "f0_mean", 11.0f}, {2, "jitter_pct", 3.0f}, {4, "formant_f1", 3.0f},
                                    {6, "plda_cos_drop", 3.0f}}, 4, true},
        {"one_family_twice", {{6, "f0_mean", 11.0f}, {6, "f0_derivative_mean", 3.0f}, {6, "formant_f1", 3.0f},
                              {6, "rms_mean", 3.0f}}, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CooccurrenceZMap> window(7);
        // Cells start without a z, so the listed hits alone can add to the vote.
        for (auto& m : window) m.fill(kNaN);
        for (const auto& h : c.hits) window[h.map][sig(h.signal)] = h.z;
        const auto vote = cooccurrence_vote(window, 2.0f);
        EXPECT_EQ(vote.n_fams, c.n_fams);
        EXPECT_EQ(vote.fires(CooccurrenceConfig{}), c.fires);
        // The comparison is strict: a z of exactly 2.0 is no hit. A case must name each signal
        // once, since this expectation looks at one cell while the vote covers the whole window.
        for (const auto& h : c.hits) EXPECT_EQ(vote.hit[sig(h.signal)], std::fabs(h.z) > 2.0f) << h.signal;
    }
}

TEST(CooccurrenceDetector, AConstantHistoryGivesNoZ) {
    // Alternating values: the same contrast at every token, so no spread, even at a step.
    std::vector<CooccurrenceToken> tokens(120);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        tokens[i].start = 0.25 * static_cast<double>(i);
        // A contrast spans six tokens, so those at tokens 80 to 84 mix the two levels. Even these
        // must not fire, however large the jump of 500.
        for (auto& v : tokens[i].signals) v = static_cast<float>(i % 2) + (i >= 80 ? 500.0f : 0.0f);
    }
    CooccurrenceDetector d;
    EXPECT_TRUE(fired_at(d, tokens).empty());
}

TEST(CooccurrenceDetector, AStepInFourFamiliesFiresOnceAtTheCentreContrast) {
    const auto tokens = co_stream(90, {{60, 50.0f}});
    CooccurrenceDetector d;
    std::optional<CooccurrenceBoundary> b;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        auto got = d.on_token(tokens[i], {7, static_cast<std::uint32_t>(i)});
        if (!got) continue;
        // Checked before b is set, so a second fire fails here instead of replacing the first.
        ASSERT_FALSE(b) << "fired again at token " << i;
        ASSERT_EQ(i, 62u);   // the first contrast with the whole step on one side
        b = got;
    }
    ASSERT_TRUE(b);
    // The centre contrast is 54-56 against 57-59; the boundary token ends its left side.
    EXPECT_EQ(b->t, tokens[56].start);
    // The tag is the one passed in with token 56, not that of token 62, whose call fired. The
    // detector therefore has to remember tags along with its tokens.
    EXPECT_EQ(b->tag, (CooccurrenceTag{7, 56}));
    EXPECT_EQ(b->n_fams, 4u);
    EXPECT_GE(b->score, 40.0f);
    std::vector<std::string> listed;
    for (const auto& h : b->signals) {
        listed.push_back(h.name);
        EXPECT_EQ(h.abs_z, std::fabs(h.z));
    }
    // The comparison covers order as well as content.
    EXPECT_EQ(listed, (std::vector<std::string>{"f0_mean", "jitter_pct", "formant_f1", "rms_mean"}));
}

TEST(CooccurrenceDetector, AHitWithoutACentreZCountsItsFamilyButIsNotListed) {
    auto tokens = co_stream(90, {{60, 50.0f}});
    // The centre contrast of the fire at token 62 is 54-56 against 57-59.
    tokens[54].signals[sig("rms_mean")].reset();
    tokens[55].signals[sig("rms_mean")].reset();
    CooccurrenceDetector d;
    std::optional<CooccurrenceBoundary> b;
    for (std::size_t i = 0; i < tokens.size(); ++i)
        if (auto got = d.on_token(tokens[i], {})) b = got;
    ASSERT_TRUE(b);
    // Token 56 alone is left on the left side of the centre contrast, so rms_mean has no z there.
    // Its family still counts through the contrast of 57-59 against 60-62, which lies in the same
    // vote window and has all its values.
    EXPECT_EQ(b->n_fams, 4u);
    for (const auto& h : b->signals) EXPECT_NE(h.name, "rms_mean");
    EXPECT_EQ(b->signals.size(), 3u);
}

TEST(CooccurrenceDetector, AWeakerCandidateWaitsOutTheRefractorySpan) {
    struct Case {
        const char* name;
        std::size_t second_after;   // tokens after the first step
        float second_by;
        std::vector<std::size_t> want;
    };
    // A step at token s has its full contrast at s + 2. The stronger step at 65 thus fires at 67,
    // only 5 tokens after the first fire, while the weaker one is held until 62 + 8 = 70. The step
    // at 68 reaches its full contrast at 70 and has nothing left to wait for.
    const std::vector<Case> cases = {
        {"stronger_five_later", 5, 1000.0f, {62, 67}},
        // Its contrast stays in the vote window and fires once 8 tokens passed.
        {"weaker_five_later", 5, -10.0f, {62, 70}},
        {"weaker_eight_later", 8, -10.0f, {62, 70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokens = co_stream(90, {{60, 200.0f}, {60 + c.second_after, c.second_by}});
        CooccurrenceDetector d;
        EXPECT_EQ(fired_at(d, tokens), c.want);
    }
}

TEST(CooccurrenceDetector, KeepsTheNewest32FiresAndCountsThoseNearTheNewest) {
    // 33 steps 10 tokens (0.55 s) apart, alternating up and down, then 100 quiet tokens.
    std::vector<CoStep> steps;
    // Alternating the sign keeps the level at 100 or 150. The last step is at token 60 + 320 =
    // 380, so its fire comes at token 382 with the time of token 376.
    for (std::size_t k = 0; k < 33; ++k) steps.push_back({60 + 10 * k, k % 2 ? -50.0f : 50.0f});
    const auto tokens = co_stream(60 + 330 + 100, steps, 0.055);
    CooccurrenceDetector d;
    EXPECT_EQ(d.turn_density(5.0), 0.0f);
    EXPECT_FALSE(d.recently_fired());
    std::vector<double> fires;
    std::size_t quiet_from = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (auto b = d.on_token(tokens[i], {})) fires.push_back(b->t);
        if (i == 392) {   // just after the last fire
            EXPECT_TRUE(d.recently_fired());
            // The span is counted back from the newest fire, not from the newest token: 9 x 0.55 =
            // 4.95 s fits into 5 s, giving 10 / 5 = 2. Counted from token 392, which is 0.88 s
            // later, only 8 fires would fit.
            EXPECT_FLOAT_EQ(d.turn_density(5.0), 2.0f);   // 10 fires 0.55 s apart
            EXPECT_FLOAT_EQ(d.turn_density(2.0), 2.0f);   // 4 of them
            for (double w : {0.0, -1.0, std::nan("")}) EXPECT_EQ(d.turn_density(w), 0.0f);
        }
        if (!quiet_from && !fires.empty() && tokens[i].start - fires.back() > 5.0) quiet_from = i;
        // Zero means "not found yet", so the test on i keeps token 0 from matching it. The first
        // quiet token is 467, at 91 x 0.055 = 5.005 s after the last boundary.
        if (quiet_from == i && i) {
            EXPECT_FALSE(d.recently_fired());
        }
    }
    ASSERT_EQ(fires.size(), 33u);
    // With 33 fires and room for 32, the oldest one has been dropped.
    EXPECT_EQ(std::vector<double>(d.fired_times().begin(), d.fired_times().end()),
              std::vector<double>(fires.begin() + 1, fires.end()));
    // Shows that the quiet check inside the loop was reached; otherwise it could be skipped
    // unnoticed.
    EXPECT_GT(quiet_from, 392u);
}

TEST(CooccurrenceDetector, SignalValueByExactName) {
    CooccurrenceToken t;
    t.signals[sig("plda_cos_drop")] = 0.4f;
    EXPECT_EQ(signal_value(t, "plda_cos_drop"), 0.4f);
    // A known signal without a value and a name in the wrong case give the same empty result, so a
    // caller cannot tell them apart.
    EXPECT_EQ(signal_value(t, "f0_mean"), std::nullopt);
    EXPECT_EQ(signal_value(t, "PLDA_COS_DROP"), std::nullopt);
    EXPECT_EQ(signal_value(t, "mfcc_mean"), std::nullopt);
}

}  // namespace cooccurrence_detector_test
}  // namespace qv::diarization

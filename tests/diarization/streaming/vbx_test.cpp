/*
 * Feeds synthetic voice embeddings to StreamingVbx and checks the labels, log lines, speaker
 * statistics and forward values that come out. Embeddings are drawn from a seeded generator, while
 * the PLDA model that transforms them is loaded from fixture files. Tests pass named anchors and
 * timed embeddings to run_seeded, then inspect the state that run left in the object. Several
 * tests call run_seeded repeatedly on one instance, which works because a run starts again from
 * its own anchors.
 */
#include "diarization/streaming/vbx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_data.h"
#include "support/test_paths.h"

namespace qv::diarization {
namespace {

using Labels = std::vector<std::pair<double, std::string>>;

// The cases pin the edges of the rule: four posteriors of at most 0.3 give no speaker, while
// 0.3000001 is enough. A tie goes to the higher index, but only above the threshold.
TEST(VbxAssignment, BestPosteriorAboveThreshold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<double> gamma;
        std::optional<std::size_t> want;
    };
    // In the not-a-number case 0.9 alone would win easily, so an empty result shows that one NaN
    // makes the whole set of posteriors unusable.
    const std::vector<Case> cases = {
        {"clear winner", {0.7, 0.3}, 0},
        {"tie goes to the later", {0.5, 0.5}, 1},
        {"exactly the threshold", {0.3, 0.3, 0.2, 0.2}, std::nullopt},
        {"just above it", {0.1, 0.3000001, 0.2999999, 0.3 - 0.0000001}, 1},
        {"five-way tie under it", {0.2, 0.2, 0.2, 0.2, 0.2}, std::nullopt},
        {"not a number", {nan, 0.9}, std::nullopt},
        {"no speakers", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vbx_assigned_speaker(c.gamma), c.want);
    }
}

// Two synthetic voices: fixed random directions in the 256-value embedding space, each
// embedding a small random step away from its voice.
struct VbxTest : ::testing::Test {
    test::LogCapture log{true};
    std::optional<PldaModel> plda = load();
    // Must stay declared before the voices, whose initialisers draw from it. Every later draw
    // depends on the ones before it, so adding or reordering draws changes the embeddings that
    // follow.
    std::mt19937 rng{7};
    std::vector<float> voice_a = direction(), voice_b = direction();

    // A function that returns a value cannot use ASSERT macros, so a load error is recorded with
    // ADD_FAILURE and the empty optional makes the ASSERT_TRUE(plda) in each test stop it.
    static std::optional<PldaModel> load() {
        auto m = PldaModel::load(test::npz_fixture("xvec.npz"), test::npz_fixture("plda.npz"));
        if (!m) {
            ADD_FAILURE() << m.error().message();
            return std::nullopt;
        }
        return std::move(*m);
    }
    // The values are standard normal, so a vector is about 16 long (the square root of 256) and
    // two of them are close to perpendicular. That keeps the two voices well apart.
    std::vector<float> direction() {
        std::normal_distribution<float> g(0.0f, 1.0f);
        std::vector<float> v(256);
        for (float& x : v) x = g(rng);
        return v;
    }
    // With the default spread the step is about 0.2 * 16 = 3.2 long against a voice of about 16,
    // so the result still points almost the same way as its voice.
    std::vector<float> near(const std::vector<float>& voice, float spread = 0.2f) {
        auto step = direction();
        std::vector<float> v(voice.size());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = voice[i] + spread * step[i];
        return v;
    }
    std::vector<std::vector<float>> many(const std::vector<float>& voice, int n) {
        std::vector<std::vector<float>> out;
        for (int i = 0; i < n; ++i) out.push_back(near(voice));
        return out;
    }
    // Call only after ASSERT_TRUE(plda): without a model this ends the whole test program, not
    // just the test.
    StreamingVbx make() {
        if (!plda) std::abort();
        return StreamingVbx(*plda);
    }
    // Posteriors after the last embedding, from the stored log forward values.
    static std::vector<double> posteriors(const StreamingVbx& vbx) {
        const auto& lf = vbx.log_forward();
        // Taking off the largest value first keeps the exponentials from all underflowing. Log
        // values of -1000 and -1001 would both become 0, but shifted they give 1 and 0.37, hence
        // posteriors of about 0.73 and 0.27.
        double top = -std::numeric_limits<double>::infinity(), sum = 0.0;
        for (double v : lf) top = std::max(top, v);
        for (double v : lf) sum += std::exp(v - top);
        std::vector<double> out;
        for (double v : lf) out.push_back(std::exp(v - top) / sum);
        return out;
    }
};

TEST_F(VbxTest, SeedsAndLabelsTwoVoicesInOrder) {
    ASSERT_TRUE(plda);
    log.clear();
    auto vbx = make();
    // The logged ratio is 0.3 / 10 = 0.03. The log was cleared just before make(), so nothing
    // written while the model loaded can be in this list.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vbx] Init: dim=128, Fa=0.3, Fb=10, Fa/Fb=0.0300"}));
    // A seeded speaker model firms up with its anchors; with a handful it barely outweighs the
    // HMM's preference for staying with the current speaker.
    StreamingVbx::Anchors anchors{{"Ann", many(voice_a, 20)}, {"Bob", many(voice_b, 15)}};
    StreamingVbx::TimedEmbeddings seq;
    // Each letter is one embedding half a second after the last. The sequence changes voice three
    // times, and the final single B must be labelled although its neighbours on the left are A.
    const char* who = "AAAABBBBBAAB";
    for (int i = 0; who[i]; ++i) seq.emplace_back(near(who[i] == 'A' ? voice_a : voice_b), 0.5 * i);
    log.clear();
    const auto labels = vbx.run_seeded(anchors, seq, std::nullopt);
    ASSERT_EQ(labels.size(), seq.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Exact comparison is fine here: multiples of 0.5 have no rounding in binary, and the
        // label carries the time that was passed in.
        EXPECT_EQ(labels[i].first, 0.5 * double(i));
        EXPECT_EQ(labels[i].second, who[i] == 'A' ? "Ann" : "Bob") << i;
    }
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[vbx-seeded] Speaker 'Ann' seeded with 20 anchors (idx=0)",
                               "[vbx-seeded] Speaker 'Bob' seeded with 15 anchors (idx=1)",
                               "[vbx-seeded] Assigned 12/12 embeddings to 2 speakers",
                           }));
}

TEST_F(VbxTest, EdgesOfTheSeeding) {
    ASSERT_TRUE(plda);
    auto vbx = make();
    const StreamingVbx::TimedEmbeddings three{{near(voice_a), 0.0}, {near(voice_b), 1.0}, {near(voice_a), 2.0}};

    log.clear();
    EXPECT_TRUE(vbx.run_seeded({}, three, std::nullopt).empty());
    EXPECT_TRUE(log.lines().empty()) << "an empty anchor map prints nothing";

    // Seeding alone is a valid run: with no embeddings there are no labels, yet the summary line
    // is still written and counts the seeded speakers.
    EXPECT_TRUE(vbx.run_seeded({{"Ann", {near(voice_a)}}, {"Bob", {near(voice_b)}}}, {}, std::nullopt).empty());
    EXPECT_TRUE(log.contains("[vbx-seeded] Assigned 0/0 embeddings to 2 speakers"));

    log.clear();
    // A name with no anchors is not seeded at all, so no speaker is left to take any of the three
    // embeddings.
    EXPECT_TRUE(vbx.run_seeded({{"Ann", {}}, {"Bob", {}}}, three, std::nullopt).empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[vbx-seeded] Assigned 0/3 embeddings to 0 speakers"}));
    // The run before this one seeded two speakers, so the empty list also shows that old speakers
    // do not survive into a new run.
    EXPECT_TRUE(vbx.speakers().empty());

    // One speaker takes everything, the other voice included.
    EXPECT_EQ(vbx.run_seeded({{"Ann", {near(voice_a)}}}, three, std::nullopt),
              (Labels{{0.0, "Ann"}, {1.0, "Ann"}, {2.0, "Ann"}}));

    // Identical anchors give equal posteriors of one half: the later-seeded speaker wins.
    const auto anchor = near(voice_a);
    EXPECT_EQ(vbx.run_seeded({{"Ann", {anchor}}, {"Bob", {anchor}}}, three, std::nullopt),
              (Labels{{0.0, "Bob"}, {1.0, "Bob"}, {2.0, "Bob"}}));
    // Equal log values give exp(0) / 2 for both, which is exactly 0.5, so no tolerance is needed.
    EXPECT_EQ(posteriors(vbx), (std::vector<double>{0.5, 0.5}));
}

// A speaker whose posterior is 1e-4 or less keeps its statistics; above that it takes its share.
TEST_F(VbxTest, OnlyPlausibleSpeakersUpdate) {
    ASSERT_TRUE(plda);
    auto vbx = make();
    const StreamingVbx::Anchors anchors{{"Ann", many(voice_a, 20)}, {"Bob", many(voice_b, 20)}};
    // The midpoint of the two voices favours neither strongly, which lifts Bob's posterior over
    // 1e-4.
    std::vector<float> between(256);
    for (std::size_t i = 0; i < between.size(); ++i) between[i] = 0.5f * (voice_a[i] + voice_b[i]);
    struct Case {
        const char* name;
        std::vector<float> embedding;
        bool bob_updates;
    };
    for (const auto& c : std::vector<Case>{{"Ann's voice", near(voice_a, 0.05f), false}, {"between", between, true}}) {
        SCOPED_TRACE(c.name);
        vbx.run_seeded(anchors, {}, std::nullopt);
        // This has to be a copy: the next run seeds the same object again and changes its
        // speakers. The empty run before it gives the statistics from the anchors alone.
        const auto seeded = vbx.speakers();
        vbx.run_seeded(anchors, {{c.embedding, 0.0}}, std::nullopt);
        const auto gamma = posteriors(vbx);
        const auto& bob = vbx.speakers()[1];
        // Checks that the embedding really falls on the intended side of 1e-4; otherwise the
        // expectations below would test the wrong branch.
        ASSERT_EQ(gamma[1] > 1e-4, c.bob_updates) << "premise: Bob's posterior is " << gamma[1];
        if (c.bob_updates) {
            // One embedding adds its posterior to N, not a whole count, so a speaker with
            // posterior 0.4 gains 0.4.
            EXPECT_NEAR(bob.N, seeded[1].N + gamma[1], 1e-12);
            EXPECT_NE(bob.F, seeded[1].F);
        } else {
            // Exact equality, because both runs seed from the same anchors and a skipped update
            // must not touch the numbers at all.
            EXPECT_EQ(bob.N, seeded[1].N);
            EXPECT_EQ(bob.F, seeded[1].F);
            EXPECT_EQ(bob.alpha, seeded[1].alpha);
        }
        EXPECT_NEAR(vbx.speakers()[0].N, seeded[0].N + gamma[0], 1e-12);
    }
}

// However long one voice talks, the other keeps a weight of at least 0.05 / 2 before the
// weights are renormalised, so the HMM can still switch to it.
TEST_F(VbxTest, SilentSpeakerKeepsAFlooredWeight) {
    ASSERT_TRUE(plda);
    auto vbx = make();
    StreamingVbx::TimedEmbeddings ann;
    for (int i = 0; i < 60; ++i) ann.emplace_back(near(voice_a), double(i));
    vbx.run_seeded({{"Ann", many(voice_a, 20)}, {"Bob", {near(voice_b)}}}, ann, std::nullopt);
    const auto& s = vbx.speakers();
    const double total = s[0].N + s[1].N;
    ASSERT_LT(s[1].N / total, 0.025) << "premise: Bob's share is under the floor";
    // Bob's share is raised to the floor and both are divided by the new sum. With shares of 0.99
    // and 0.01 the sum is 1.015, so Bob ends at about 0.0246, slightly under 0.025.
    const double sum = s[0].N / total + 0.025;
    EXPECT_NEAR(s[1].pi, 0.025 / sum, 1e-12);
    EXPECT_NEAR(s[0].pi + s[1].pi, 1.0, 1e-12);
}

// Anchors and embeddings enter the PLDA transform as they are without a session mean, and
// centred and length-normalised with one.
TEST_F(VbxTest, SessionMeanCentresBeforeTheTransform) {
    ASSERT_TRUE(plda);
    auto vbx = make();
    const auto anchor = near(voice_a);
    const auto mean = near(voice_b);
    // Rebuilds by hand what a single anchor should contribute to F: its PLDA transform, each value
    // scaled by the square root of that dimension's psi.
    auto scaled_rho = [&](const std::vector<float>& e) {
        auto x = plda->transform(e);
        std::vector<double> rho;
        for (std::size_t i = 0; i < x->size(); ++i) rho.push_back((*x)[i] * std::sqrt(plda->psi()[i]));
        return rho;
    };
    std::vector<float> centred(256);
    double norm = 0.0;
    for (std::size_t i = 0; i < 256; ++i) norm += double(anchor[i] - mean[i]) * (anchor[i] - mean[i]);
    for (std::size_t i = 0; i < 256; ++i) centred[i] = static_cast<float>((anchor[i] - mean[i]) / std::sqrt(norm));

    struct Case {
        const char* name;
        std::optional<std::vector<float>> mean;
        std::vector<double> want;
    };
    for (const auto& c : std::vector<Case>{{"no mean", std::nullopt, scaled_rho(anchor)},
                                           {"session mean", mean, scaled_rho(centred)}}) {
        SCOPED_TRACE(c.name);
        // One anchor and no embeddings, so F holds that anchor's contribution and nothing else.
        vbx.run_seeded({{"Ann", {anchor}}}, {}, c.mean);
        ASSERT_EQ(vbx.speakers().size(), 1u);
        const auto& f = vbx.speakers()[0].F;
        for (std::size_t i = 0; i < f.size(); ++i) EXPECT_NEAR(f[i], c.want[i], 1e-6) << i;
    }
}

// An embedding with no usable posterior stays unassigned and the pass goes on from the state
// the embeddings before it built.
TEST_F(VbxTest, UnusableEmbeddingsAreSkipped) {
    ASSERT_TRUE(plda);
    auto vbx = make();
    const StreamingVbx::Anchors anchors{{"Ann", many(voice_a, 20)}, {"Bob", many(voice_b, 20)}};
    // Only one value is spoiled in an otherwise good Bob embedding, so the skip can come from
    // nothing but that value.
    std::vector<float> nan_embedding = near(voice_b);
    nan_embedding[3] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> inf_embedding = near(voice_b);
    inf_embedding[9] = std::numeric_limits<float>::infinity();
    // The third bad input is finite but one value short of the 256 that the other embeddings have.
    for (const auto& bad : {nan_embedding, inf_embedding, std::vector<float>(255, 0.1f)}) {
        log.clear();
        const auto labels =
            vbx.run_seeded(anchors, {{near(voice_a), 0.0}, {bad, 1.0}, {near(voice_b), 2.0}}, std::nullopt);
        EXPECT_EQ(labels, (Labels{{0.0, "Ann"}, {2.0, "Bob"}}));
        EXPECT_TRUE(log.contains("[vbx-seeded] Assigned 2/3 embeddings to 2 speakers"));
        // N is a running sum, so one NaN let into it would stay and spoil each later posterior.
        for (const auto& s : vbx.speakers()) EXPECT_TRUE(std::isfinite(s.N));
    }
}

}  // namespace
}  // namespace qv::diarization

/*
 * Pins the rules by which two sparse voice fingerprints are compared, learned from and serialised.
 * The fp helper fills just the slots a case needs and leaves the rest unknown, so the case itself
 * shows which signals take part. signal_verdicts and voicing_vote turn slot differences into
 * agree, neutral or disagree, and evaluate_match weighs evidence of this kind together with a
 * cosine score against a threshold of 0.81. The later tests cover the running average, the graded
 * similarity and the 48-byte form.
 */
#include "diarization/streaming/multimodal_fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace qv::diarization {
namespace multimodal_fingerprint_test {

using S = FingerprintSlot;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Slots that are not listed keep their default, NaN, which means unknown. The default count of 10
// makes a fingerprint old enough to confirm or veto; a case about immaturity has to lower it, as
// young does with 3.
MultimodalFingerprint fp(std::initializer_list<std::pair<S, float>> known, std::uint32_t count = 10) {
    MultimodalFingerprint f;
    for (auto [slot, v] : known) f[slot] = v;
    f.count = count;
    return f;
}

TEST(MultimodalFingerprint, EvaluateMatch) {
    const auto low = fp({{S::f0_mean, 120}, {S::f0_std, 10}});
    const auto high = fp({{S::f0_mean, 150}});
    // Pitch and both spectral measures known: the utterance agrees on whatever it carries.
    const auto speaker = fp({{S::f0_mean, 120}, {S::f0_std, 10}, {S::spectral_centroid, 1000}});
    const auto pitch_and_spectral = fp({{S::f0_mean, 122}, {S::spectral_centroid, 1050}});
    const auto pitch_only = fp({{S::f0_mean, 122}, {S::spectral_centroid, 1200}});   // 18 %: neutral
    const auto nothing = fp({{S::f0_mean, 135}, {S::spectral_centroid, 1200}});      // 15 Hz: neutral
    auto young = low;
    young.count = 3;
    // Carries pitch, formants, voicing and a spectral measure, and is compared with itself, so
    // that agreement is as broad as it can be and the cosine is what limits the outcome.
    const auto every = fp({{S::f0_mean, 120}, {S::formant_f1, 500}, {S::formant_f2, 1500}, {S::voicing_1, 10},
                           {S::voicing_2, 5}, {S::voicing_3, 0.5f}, {S::spectral_centroid, 1000}});
    struct Case {
        const char* name;
        std::optional<MultimodalFingerprint> speaker, utterance;
        float cosine;
        SignalDecision want;
    };
    // With the threshold at 0.81, a cosine of 0.78 is near enough for two agreeing signals to lift
    // it to an accept, while 0.75 is not, however many agree. A veto works the other way: pitch 30
    // Hz apart overrules a cosine of 0.95.
    const Case cases[] = {
        {"immature speaker accepts by cosine", young, high, 0.95f, SignalDecision::StrongAccept},
        {"immature speaker never vetoes", young, high, 0.5f, SignalDecision::Weak},
        {"missing utterance fingerprint", low, std::nullopt, 0.95f, SignalDecision::StrongAccept},
        {"missing speaker fingerprint", std::nullopt, high, 0.80f, SignalDecision::Weak},
        {"pitch 30 Hz apart with std 10 vetoes", low, high, 0.95f, SignalDecision::Veto},
        {"near miss corroborated by two signals", speaker, pitch_and_spectral, 0.78f,
         SignalDecision::CorroborateAccept},
        {"near miss with one signal", speaker, pitch_only, 0.78f, SignalDecision::Uncertain},
        {"near miss with none", speaker, nothing, 0.78f, SignalDecision::Weak},
        {"too far below to corroborate", every, every, 0.75f, SignalDecision::Uncertain},
        {"above threshold", speaker, nothing, 0.81f, SignalDecision::StrongAccept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the names rather than the enum values makes a failure print the decision in
        // words.
        EXPECT_EQ(signal_decision_name(evaluate_match(c.speaker, c.utterance, c.cosine, 0.81f)),
                  signal_decision_name(c.want));
    }
}

TEST(MultimodalFingerprint, SignalVerdicts) {
    struct Case {
        const char* name;
        MultimodalFingerprint speaker, utterance;
        // A pointer to member lets one table cover pitch, formants and spectrum, with each row
        // checking a single verdict.
        Verdict SignalVerdicts::*signal;
        Verdict want;
    };
    // Pitch with the 9 Hz fallback: 8 Hz apart agrees, 15 is neutral, 23 disagrees. Relative
    // differences are taken against the mean of the two values, and formants known on one side
    // alone are left out. So F2 at 1500 and 1700 differs by 200 / 1600 = 12.5 %, and averaging
    // with an equal F1 gives 6.25 %, which is neutral. Spectral measures are not averaged: a
    // single disagreement decides.
    const Case cases[] = {
        {"tiny std falls back to 9 Hz: within", fp({{S::f0_mean, 120}, {S::f0_std, 0.4f}}), fp({{S::f0_mean, 128}}),
         &SignalVerdicts::pitch, Verdict::agree},
        {"tiny std falls back to 9 Hz: 23 apart", fp({{S::f0_mean, 120}, {S::f0_std, 0.4f}}), fp({{S::f0_mean, 143}}),
         &SignalVerdicts::pitch, Verdict::disagree},
        {"unknown std falls back to 9 Hz", fp({{S::f0_mean, 120}}), fp({{S::f0_mean, 143}}), &SignalVerdicts::pitch,
         Verdict::disagree},
        {"between tolerances", fp({{S::f0_mean, 120}}), fp({{S::f0_mean, 135}}), &SignalVerdicts::pitch,
         Verdict::neutral},
        {"unknown pitch", fp({{S::f0_mean, 120}}), fp({}), &SignalVerdicts::pitch, Verdict::neutral},
        {"F2 alone agrees", fp({{S::formant_f1, 300}, {S::formant_f2, 1500}}), fp({{S::formant_f2, 1540}}),
         &SignalVerdicts::formants, Verdict::agree},
        {"F2 alone disagrees", fp({{S::formant_f2, 1500}, {S::formant_f3, 2500}}), fp({{S::formant_f2, 1650}}),
         &SignalVerdicts::formants, Verdict::disagree},
        {"formants averaged", fp({{S::formant_f1, 300}, {S::formant_f2, 1500}}),
         fp({{S::formant_f1, 300}, {S::formant_f2, 1700}}), &SignalVerdicts::formants, Verdict::neutral},
        {"one spectral disagreement wins", fp({{S::spectral_centroid, 1000}, {S::spectral_flatness, 0.2f}}),
         fp({{S::spectral_centroid, 1000}, {S::spectral_flatness, 0.4f}}), &SignalVerdicts::spectral,
         Verdict::disagree},
        {"spectral near zero is neutral", fp({{S::spectral_flatness, 0.0f}}), fp({{S::spectral_flatness, 1e-7f}}),
         &SignalVerdicts::spectral, Verdict::neutral},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signal_verdicts(c.speaker, c.utterance).*c.signal, c.want);
    }
}

TEST(MultimodalFingerprint, VoicingVote) {
    const auto base = fp({{S::voicing_1, 10}, {S::voicing_2, 5}, {S::voicing_3, 0.5f}});
    struct Case {
        const char* name;
        MultimodalFingerprint other;
        Verdict want;
    };
    // Two agreeing slots are enough, and a neutral or unknown third does not spoil them. One
    // agreement is too few, and one disagreement outweighs two agreements. The 16 against 10 row
    // sits exactly on the slot 1 limit, so that limit is inclusive.
    const Case cases[] = {
        {"all agree", fp({{S::voicing_1, 11}, {S::voicing_2, 5.5f}, {S::voicing_3, 0.52f}}), Verdict::agree},
        {"agree, agree, neutral", fp({{S::voicing_1, 11}, {S::voicing_2, 5.5f}, {S::voicing_3, 0.6f}}),
         Verdict::agree},
        {"agree, agree, unknown", fp({{S::voicing_1, 11}, {S::voicing_2, 5.5f}}), Verdict::agree},
        {"agree, neutral, neutral", fp({{S::voicing_1, 11}, {S::voicing_2, 7}, {S::voicing_3, 0.6f}}),
         Verdict::neutral},
        {"two agree, one disagrees", fp({{S::voicing_1, 11}, {S::voicing_2, 5.5f}, {S::voicing_3, 0.8f}}),
         Verdict::disagree},
        {"slot 1 at 6 apart", fp({{S::voicing_1, 16}}), Verdict::disagree},
        {"nothing known", fp({}), Verdict::neutral},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base.voicing_vote(c.other), c.want);
    }
}

TEST(MultimodalFingerprint, UpdateEma) {
    // Count 0: rate 1, so the sample replaces every finite slot; an unknown sample value stays out.
    auto f = fp({{S::f0_mean, 100}, {S::spectral_centroid, 900}}, 0);
    f.update_ema(fp({{S::f0_mean, 130}, {S::formant_f1, 500}}, 1));
    EXPECT_FLOAT_EQ(f[S::f0_mean], 130.0f);
    EXPECT_FLOAT_EQ(f[S::formant_f1], 500.0f);            // unknown slot takes the sample
    EXPECT_FLOAT_EQ(f[S::spectral_centroid], 900.0f);     // NaN sample value: unchanged
    EXPECT_TRUE(std::isnan(f[S::formant_f2]));
    EXPECT_EQ(f.count, 1u);

    struct Case {
        std::uint32_t count;
        float want;   // 100 blended with a sample of 200
    };
    // The rate is 1 / (count + 1) but not below 0.05: count 1 gives 0.5 and 150, count 9 gives 0.1
    // and 110, count 19 gives 0.05 and 105. Count 500 stays at 105, so an old fingerprint still
    // follows the voice.
    for (const auto& c : {Case{1, 150.0f}, Case{9, 110.0f}, Case{19, 105.0f}, Case{500, 105.0f}}) {
        SCOPED_TRACE(c.count);
        auto g = fp({{S::f0_mean, 100}}, c.count);
        g.update_ema(fp({{S::f0_mean, 200}}));
        EXPECT_FLOAT_EQ(g[S::f0_mean], c.want);
        // The sample's own count, 10 here, is not added; one update counts as one sample.
        EXPECT_EQ(g.count, c.count + 1);
    }
    // The count stops at its maximum. Wrapping to 0 would set the next rate to 1 and throw away
    // what was learned.
    auto full = fp({}, std::numeric_limits<std::uint32_t>::max());
    full.update_ema(fp({}));
    EXPECT_EQ(full.count, std::numeric_limits<std::uint32_t>::max());
}

TEST(MultimodalFingerprint, MultimodalMatch) {
    // With nothing to compare the score is 0.5, favouring neither a match nor a mismatch.
    EXPECT_FLOAT_EQ(fp({}).multimodal_match(fp({})), 0.5f);
    const auto a = fp({{S::f0_mean, 120}, {S::f0_std, 10}, {S::formant_f1, 500}, {S::formant_f2, 1500},
                       {S::formant_f3, 2500}, {S::voicing_1, 10}, {S::voicing_2, 5}, {S::voicing_3, 0.5f},
                       {S::spectral_centroid, 1000}, {S::spectral_flatness, 0.3f}});
    EXPECT_FLOAT_EQ(a.multimodal_match(a), 1.0f);
    // Pitch 20 Hz off with width max(2 x 10, 9) = 20: that term is e^-1, the rest 1.
    auto b = a;
    b[S::f0_mean] = 140;
    EXPECT_NEAR(a.multimodal_match(b), (std::exp(-1.0f) + 3.0f) / 4.0f, 1e-6);
    // Unknown pitch spread: width 18.
    auto c = a;
    c[S::f0_std] = kNaN;
    // The width comes from the fingerprint the method is called on: b still knows its spread, yet
    // c's unknown one brings in 2 x 9 = 18. The result is about (0.291 + 3) / 4 = 0.823.
    EXPECT_NEAR(c.multimodal_match(b), (std::exp(-(20.0f / 18) * (20.0f / 18)) + 3.0f) / 4.0f, 1e-6);
}

TEST(MultimodalFingerprint, Bytes) {
    auto f = fp({{S::f0_mean, 1.0f}}, 1);
    const std::string bytes = encode_to_bytes(f);
    // Eleven 4-byte floats followed by the 4-byte count make 48, which puts the count at offset
    // 44. Both parts are little-endian.
    ASSERT_EQ(bytes.size(), 48u);
    // The explicit length is needed because the text contains zero bytes, which would otherwise
    // end it early.
    EXPECT_EQ(bytes.substr(0, 4), std::string("\x00\x00\x80\x3f", 4));
    EXPECT_EQ(bytes.substr(44), std::string("\x01\x00\x00\x00", 4));
    auto back = decode_from_bytes(bytes);
    ASSERT_TRUE(back);
    // Compared as bytes because unknown slots are NaN, and NaN is not equal to itself.
    EXPECT_EQ(encode_to_bytes(*back), bytes);
    EXPECT_TRUE(std::isnan((*back)[S::spectral_flatness]));
    // One byte too few or too many is refused, so the length is checked exactly.
    EXPECT_FALSE(decode_from_bytes(bytes.substr(1)));
    EXPECT_FALSE(decode_from_bytes(bytes + '\0'));
}

}  // namespace multimodal_fingerprint_test
}  // namespace qv::diarization

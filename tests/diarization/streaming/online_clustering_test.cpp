/*
 * Drives the online speaker clustering with made-up embeddings whose cosines are known exactly. An
 * utterance close enough to a speaker is assigned and may teach that speaker's centroid; otherwise
 * it waits in a pool, which founds a new speaker once its members agree or rejections pile up, and
 * meanwhile the caller gets a fallback answer. Voice fingerprints, audio quality and a link to a
 * person change who is accepted and who learns. The tests read the public speaker list, the pool
 * and the log to tell these outcomes apart. The end of the file covers the helpers: averaging,
 * pool distance, configuration texts, the running median and frame scoring.
 */
#include "diarization/streaming/online_clustering.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>

#include "core/fs.h"
#include "diarization/diar_debug.h"
#include "diarization/streaming/voice_quality.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qv::diarization {
namespace online_clustering_test {

using S = FingerprintSlot;
// Leaves room for 50 speakers on axes of their own plus unused axes, such as 60 and 61, that are
// orthogonal to them.
constexpr std::size_t kDim = 64;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Different axes have cosine 0 and the same axis has cosine 1, so an expected similarity can be
// read straight off the test.
std::vector<float> axis(std::size_t i) {
    std::vector<float> v(kDim, 0.0f);
    v[i] = 1.0f;
    return v;
}

// The unit vector at cosine `c` to axis i, leaning towards axis j.
std::vector<float> toward(std::size_t i, float c, std::size_t j) {
    std::vector<float> v(kDim, 0.0f);
    v[i] = c;
    // Keeps the length at 1, so the dot product with axis i is exactly the cosine; for c = 0.6 the
    // other part is 0.8. It needs c between -1 and 1 and two different axes.
    v[j] = std::sqrt(1.0f - c * c);
    return v;
}

// The spectral centroid is the same for every voice made here, so that signal agrees and f0 alone
// decides whether two voices match.
MultimodalFingerprint voice(float f0, std::uint32_t count) {
    MultimodalFingerprint f;
    f[S::f0_mean] = f0;
    f[S::spectral_centroid] = 1000.0f;
    f.count = count;
    return f;
}

struct Clustering : ::testing::Test {
    // Declared before c because members are initialised in order and c is constructed from the
    // clock.
    ManualClock clock;
    OnlineClustering c{clock};
    VoiceQualityConfig gate_off;
    test::LogCapture log{true};

    double now() const { return std::chrono::duration<double>(clock.system_now().time_since_epoch()).count(); }

    // Puts a speaker straight into the list without going through the pool. The reference points
    // into c.speakers, so use it before another speaker is added; the tests index the list again
    // after an assignment.
    SpeakerCentroid& add_speaker(std::vector<float> e, std::uint64_t count = 10) {
        SpeakerCentroid s;
        s.embedding = std::move(e);
        s.count = count;
        s.last_seen = now();
        c.speakers.push_back(std::move(s));
        return c.speakers.back();
    }

    // Passes 0 scored frames, so the quality of 0.0 counts as not measured and does not stop a
    // centroid from learning.
    SpeakerAssignment assign(std::vector<float> e, std::optional<MultimodalFingerprint> fp = std::nullopt,
                             std::optional<std::size_t> last = std::nullopt) {
        return c.assign_speaker_with_quality(std::move(e), 0, std::move(fp), 0.0f, {gate_off, std::nullopt, last});
    }
};

void expect_assignment(const SpeakerAssignment& got, std::size_t speaker, float confidence, bool changed) {
    EXPECT_EQ(got.speaker, speaker);
    EXPECT_FLOAT_EQ(got.confidence, confidence);
    EXPECT_EQ(got.changed, changed);
}

TEST_F(Clustering, FirstUtterancesFoundTheFirstSpeaker) {
    struct Case {
        const char* name;
        float second_cosine;
        std::size_t utterances_to_found;
        const char* reason;
    };
    // The line is the base threshold of 0.81. At 0.815 the second utterance clusters with the
    // first and two are enough; at 0.805 both wait, and a third, unrelated one founds the speaker
    // by the number of rejections.
    const Case cases[] = {
        {"second agrees with the first", 0.815f, 2, "cluster"},
        {"third, as the pool is far from nobody", 0.805f, 3, "consecutive rejections"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Both are reset for each case, since a log line left by the previous case could satisfy
        // the check at the end.
        c = OnlineClustering(clock);
        log.clear();
        // With no speaker to name, the answer is still index 0 at confidence 0.5 while the
        // utterance waits in the pool.
        expect_assignment(assign(axis(0)), 0, 0.5f, false);
        EXPECT_EQ(c.pending_embeddings.size(), 1u);
        SpeakerAssignment a = assign(toward(0, k.second_cosine, 1));
        if (k.utterances_to_found == 3) {
            expect_assignment(a, 0, 0.5f, false);
            EXPECT_TRUE(c.speakers.empty());
            a = assign(axis(2));
        }
        // Founding reports a fixed confidence of 0.9. It is not a change of speaker here because
        // no last speaker was given.
        expect_assignment(a, 0, 0.9f, false);
        ASSERT_EQ(c.speakers.size(), 1u);
        EXPECT_EQ(c.speakers[0].count, k.utterances_to_found);
        EXPECT_DOUBLE_EQ(c.speakers[0].last_seen, now());
        EXPECT_TRUE(c.pending_embeddings.empty());
        // The two pools run in parallel, one fingerprint slot for each embedding, and have to be
        // emptied together.
        EXPECT_TRUE(c.pending_fingerprints.empty());
        EXPECT_NEAR(embedding_dot(c.speakers[0].embedding, c.speakers[0].embedding), 1.0f, 1e-6);
        EXPECT_TRUE(log.contains(fmt::format("[diarize] New speaker 1 detected from {} pending (reason: {}) (total: 1)",
                                             k.utterances_to_found, k.reason)));
    }
}

TEST_F(Clustering, AcceptanceThresholdWidensWithSpread) {
    struct Case {
        std::uint64_t count;
        float variance, want;
    };
    // Spread counts from the third utterance on: at count 3 a variance of 0.4 lowers the threshold
    // by 0.06 to 0.75, and 2.0 stops at the floor of 0.6. At count 2 the same 2.0 leaves it at
    // 0.81.
    for (const auto& k : {Case{2, 2.0f, 0.81f}, Case{3, 0.4f, 0.75f}, Case{3, 2.0f, 0.6f}, Case{3, 0.0f, 0.81f}}) {
        SCOPED_TRACE(testing::Message() << k.count << " / " << k.variance);
        SpeakerCentroid s;
        s.count = k.count;
        s.variance = k.variance;
        EXPECT_FLOAT_EQ(c.speaker_threshold(s), k.want);
    }
    // Accepted means learned: the count grows. Below the base threshold the result reports the
    // last speaker, but the speaker still learned.
    struct Accept {
        std::uint64_t count;
        float variance, cosine;
        bool accepted;
    };
    // Each pair lies 0.005 on either side of its threshold, 0.81 for the first two and 0.75 for
    // the last two.
    for (const auto& k : {Accept{2, 0.0f, 0.815f, true}, Accept{2, 0.0f, 0.805f, false},
                          Accept{3, 0.4f, 0.755f, true}, Accept{3, 0.4f, 0.745f, false}}) {
        SCOPED_TRACE(testing::Message() << k.count << " / " << k.cosine);
        c = OnlineClustering(clock);
        add_speaker(axis(0), k.count).variance = k.variance;
        const auto a = assign(toward(0, k.cosine, 1), std::nullopt, 0);
        // The returned speaker is 0 whether or not the utterance was accepted, so the count and
        // the pool are what show the difference.
        EXPECT_EQ(c.speakers[0].count, k.count + (k.accepted ? 1 : 0));
        EXPECT_EQ(c.pending_embeddings.size(), k.accepted ? 0u : 1u);
        expect_assignment(a, 0, k.cosine, false);
    }
}

TEST_F(Clustering, MultimodalColdStart) {
    add_speaker(axis(0)).fingerprint = voice(120, 3);
    // A fingerprint of 3 samples neither confirms nor vetoes: cosine 0.95 accepts, and the
    // fingerprint learns its fourth sample, which makes it mature.
    expect_assignment(assign(toward(0, 0.95f, 1), voice(121, 1)), 0, 0.95f, false);
    EXPECT_EQ(c.speakers[0].count, 11u);
    EXPECT_EQ(c.speakers[0].fingerprint->count, 4u);
    EXPECT_TRUE(c.pending_embeddings.empty());
    EXPECT_TRUE(log.contains(
        "[cluster.mm] local=0 best_match=Speaker 1 decision=StrongAccept rank=0.950 (base=0.81) "
        "signals=cosine-only(coldstart)"));
    // Below the threshold a young speaker does not accept: the utterance goes to the pool and
    // falls back to it; its twin in the pool then founds a new speaker from both.
    c = OnlineClustering(clock);
    add_speaker(axis(0)).fingerprint = voice(120, 3);
    // At 0.7 the young speaker is named as the fallback but learns nothing, so its count stays at
    // 10.
    expect_assignment(assign(toward(0, 0.7f, 2), voice(121, 1), 0), 0, 0.7f, false);
    EXPECT_EQ(c.speakers[0].count, 10u);
    EXPECT_EQ(c.pending_embeddings.size(), 1u);
    // Has cosine 1 with the pooled utterance, while the pool's mean cosine to speaker 1 is 0.7,
    // below the 0.71 at which a pool counts as near an existing speaker. A new speaker may
    // therefore be founded.
    const auto a = assign(toward(0, 0.7f, 2), voice(119, 1), 0);
    expect_assignment(a, 1, 0.9f, true);
    ASSERT_EQ(c.speakers.size(), 2u);
    EXPECT_EQ(c.speakers[1].count, 2u);
    ASSERT_TRUE(c.speakers[1].fingerprint);
    // The new speaker takes the pitch of the utterance that completed the pool, 119, and not the
    // mean of 121 and 119.
    EXPECT_FLOAT_EQ((*c.speakers[1].fingerprint)[S::f0_mean], 119.0f);
    EXPECT_TRUE(log.contains("[diarize.mm] New speaker 2 detected from 2 pending (reason: cluster) (total: 2)"));
}

TEST_F(Clustering, MultimodalMatureSpeakerLearnsItsFingerprint) {
    auto& s = add_speaker(axis(0));
    s.fingerprint = voice(120, 4);
    // A stale speaker that matches produces an additional log line, checked below; without a
    // person id that line reads <unstamped>.
    s.stale = true;
    // Corroborated near miss: pitch and spectral agree at cosine 0.78.
    const auto a = assign(toward(0, 0.78f, 1), voice(122, 1));
    EXPECT_EQ(a.speaker, 0u);
    EXPECT_EQ(c.speakers[0].count, 11u);
    EXPECT_EQ(c.speakers[0].fingerprint->count, 5u);
    // The fingerprint had 4 samples, so the rate is 1 / 5: 0.8 x 120 + 0.2 x 122 = 120.4.
    EXPECT_FLOAT_EQ((*c.speakers[0].fingerprint)[S::f0_mean], 120.4f);
    EXPECT_TRUE(log.contains("[mm_save] cluster=1 cos=0.780 mm_dist=0.684 verdict=accept signals=cosine+multimodal"));
    EXPECT_TRUE(log.contains(
        "[voice_store_stale_match] people_id=<unstamped> cos=0.780 base_thresh=0.81 stale=true "
        "decision=CorroborateAccept"));
    // A pitch 40 Hz away vetoes even a perfect cosine.
    expect_assignment(assign(c.speakers[0].embedding, voice(160, 1)), 0, 1.0f, false);
    EXPECT_EQ(c.speakers[0].count, 11u);
    EXPECT_TRUE(log.contains(
        "[cluster.mm] local=0 best_match=Speaker 1 decision=Veto rank=0.439 (base=0.81) signals=cosine+multimodal"));
}

TEST_F(Clustering, PersonLinkedSpeakerIsAssignedButNeverLearns) {
    auto& s = add_speaker(toward(0, 0.9f, 1));
    s.people_id = "p-1";
    s.fingerprint = voice(120, 4);
    // A copy, because the assignments below would change the original if the protection failed.
    const auto before = c.speakers[0];
    // Utterances with and without a fingerprint take separate paths, and each path has to hold
    // back the update by itself, as the path name in the log shows.
    for (bool multimodal : {false, true}) {
        SCOPED_TRACE(multimodal);
        auto fp = multimodal ? std::optional(voice(121, 1)) : std::nullopt;
        expect_assignment(assign(axis(0), fp), 0, 0.9f, false);
        EXPECT_EQ(c.speakers[0].embedding, before.embedding);
        EXPECT_EQ(c.speakers[0].count, before.count);
        // Unknown slots are NaN and would compare unequal, so the encoded bytes are compared
        // instead.
        EXPECT_EQ(encode_to_bytes(*c.speakers[0].fingerprint), encode_to_bytes(*before.fingerprint));
        EXPECT_TRUE(log.contains(fmt::format(
            "[cluster] skip_centroid_update Speaker 1 people_id=p-1 reason=confirmed_identity_anchor path={}",
            multimodal ? "multimodal" : "quality_aware")));
    }
}

TEST_F(Clustering, LiveLearningRate) {
    struct Case {
        const char* name;
        std::uint64_t count;
        double unheard_s;
        float rate;
    };
    // The rate is 1 / (count + 1) with a floor of 0.05, so count 9 gives 0.1 and count 25 gives
    // 0.05 instead of 0.038. After a silence of 301 s a well-known speaker at count 40 learns at
    // 0.3, while 299 s does not raise the rate. A last_seen in the future is not taken for a long
    // silence, and count 1 keeps its 0.5.
    const Case cases[] = {
        {"unheard for 301 s", 40, 301, 0.3f},
        {"heard 299 s ago, count 9", 9, 299, 0.1f},
        {"count 25", 25, 0, 0.05f},
        {"last seen in the future", 1, -1000, 0.5f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c = OnlineClustering(clock);
        auto& s = add_speaker(axis(0), k.count);
        s.last_seen = now() - k.unheard_s;
        s.variance = 0.5f;
        ASSERT_TRUE(c.update_centroid_if_live_learning_allowed(0, axis(1), "quality"));
        const auto& e = c.speakers[0].embedding;
        EXPECT_NEAR(e[1] / (e[0] + e[1]), k.rate, 1e-6);   // blended, then scaled back to unit length
        EXPECT_NEAR(e[0] * e[0] + e[1] * e[1], 1.0f, 1e-6);
        // The variance is a running average of 1 - cosine at the same rate: for 0.3 it becomes 0.3
        // x 1 + 0.7 x 0.5 = 0.65.
        EXPECT_NEAR(c.speakers[0].variance, k.rate * 1.0f + (1 - k.rate) * 0.5f, 1e-6);   // cosine 0
        EXPECT_EQ(c.speakers[0].count, k.count + 1);
        EXPECT_DOUBLE_EQ(c.speakers[0].last_seen, now());
    }
    // A new speaker's first update leaves its spread alone; an unknown index changes nothing.
    c = OnlineClustering(clock);
    add_speaker(axis(0), 0).variance = 0.25f;
    ASSERT_TRUE(c.update_centroid_if_live_learning_allowed(0, axis(1), "quality"));
    EXPECT_FLOAT_EQ(c.speakers[0].variance, 0.25f);
    EXPECT_FALSE(c.update_centroid_if_live_learning_allowed(1, axis(1), "quality"));
}

TEST_F(Clustering, PoorAudioDoesNotTeachWithTheGateOff) {
    struct Case {
        const char* name;
        std::uint32_t frames;
        float vq;
        std::optional<float> median;
        bool learns;
    };
    // The session median is the bar when there is one, otherwise 0.5. That is why 0.45 teaches
    // against a median of 0.4 but not without a median, and 0.55 fails against 0.6. With 0 scored
    // frames the quality is not looked at.
    const Case cases[] = {
        {"nothing scored", 0, 0.1f, std::nullopt, true},
        {"below 0.5 without a median", 3, 0.45f, std::nullopt, false},
        {"0.5 without a median", 3, 0.5f, std::nullopt, true},
        {"below the median", 3, 0.55f, 0.6f, false},
        {"above a low median", 3, 0.45f, 0.4f, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c = OnlineClustering(clock);
        add_speaker(axis(0));
        // The embedding equals the centroid, so the utterance is accepted in each case and the
        // count shows whether it also taught.
        c.assign_speaker_with_quality(axis(0), k.frames, std::nullopt, k.vq, {gate_off, k.median, std::nullopt});
        EXPECT_EQ(c.speakers[0].count, k.learns ? 11u : 10u);
    }
}

TEST_F(Clustering, FullListFallsBackAndKeepsTheNewestPool) {
    // Fills the list to its limit; from here on the pool can no longer found a speaker.
    for (std::size_t i = 0; i < 50; ++i) add_speaker(axis(i));
    std::vector<std::vector<float>> sent;
    for (int k = 0; k < 25; ++k) {
        // These utterances resemble one another closely and no existing speaker, which would
        // normally found a new one. The slightly different cosines make each recognisable when the
        // pool's order is checked.
        sent.push_back(toward(60, 0.99f - 0.001f * static_cast<float>(k), 61));
        const auto a = assign(sent.back(), std::nullopt, 7);
        expect_assignment(a, 7, 0.0f, false);   // every speaker at cosine 0: the last one, reported as the last speaker
    }
    EXPECT_EQ(c.speakers.size(), 50u);
    ASSERT_EQ(c.pending_embeddings.size(), 20u);
    // Of 25 utterances the pool keeps 20, so the first five, 0 to 4, have been dropped from the
    // front.
    EXPECT_EQ(c.pending_embeddings.front(), sent[5]);
    EXPECT_EQ(c.pending_embeddings.back(), sent[24]);
    EXPECT_EQ(c.pending_fingerprints.size(), 20u);
}

TEST_F(Clustering, FallbackBelowTheThresholdReportsTheLastSpeaker) {
    add_speaker(axis(0));
    add_speaker(axis(1));
    // Speaker 0 is the closest at 0.7, but that is below the threshold, so the last speaker is
    // reported and no change is signalled.
    expect_assignment(assign(toward(0, 0.7f, 2), std::nullopt, 1), 1, 0.7f, false);
    // Without a last speaker the closest one is returned at 0.5. It leans towards axis 3 because a
    // second utterance towards axis 2 would match the pooled one and found a speaker; as it is,
    // the two have cosine 0.49.
    expect_assignment(assign(toward(0, 0.7f, 3)), 0, 0.5f, false);
    // An accepted match overrides the last speaker, and moving from 1 to 0 is reported as a
    // change.
    expect_assignment(assign(axis(0), std::nullopt, 1), 0, 1.0f, true);
    expect_assignment(assign(axis(0), std::nullopt, 0), 0, 1.0f, false);
}

TEST_F(Clustering, QualityGate) {
    // The gate's own threshold, 0.55, is kept apart from the session median, 0.6, so the checks
    // below can tell which of the two applies to founding and which to learning.
    VoiceQualityConfig gate{.gate_threshold = 0.55f, .pool_k = 1.0f, .gate_enabled = true};
    const AssignmentContext ctx{gate, 0.6f, std::nullopt};
    add_speaker(axis(0));
    // Cold start blocked at vq 0.5 against the median 0.6: the pool is kept.
    c.assign_speaker_with_quality(axis(5), 4, std::nullopt, 0.5f, ctx);
    // The two pooled utterances have cosine 0.9 and would found a speaker, but 0.5 is below the
    // median. They stay in the pool, and the next good utterance founds the speaker from three.
    expect_assignment(c.assign_speaker_with_quality(toward(5, 0.9f, 6), 4, std::nullopt, 0.5f, ctx), 0, 0.5f, false);
    EXPECT_EQ(c.speakers.size(), 1u);
    EXPECT_EQ(c.pending_embeddings.size(), 2u);
    EXPECT_TRUE(log.contains(
        "[diarize] Cold-start blocked by quality (vq=0.50 < sess_med=Some(0.6)); fallback to Speaker 1"));
    // At the median it is created.
    expect_assignment(c.assign_speaker_with_quality(toward(5, 0.9f, 7), 4, std::nullopt, 0.6f, ctx), 1, 0.9f, false);
    EXPECT_TRUE(log.contains(
        "[diarize] New speaker 2 detected from 3 pending (reason: cluster, vq=0.60, sess_med=Some(0.6)) (total: 2)"));
    // An accepted utterance teaches the centroid only at the gate's threshold.
    c.assign_speaker_with_quality(axis(0), 4, std::nullopt, 0.5f, ctx);
    EXPECT_EQ(c.speakers[0].count, 10u);
    EXPECT_TRUE(log.contains("[cluster] skip_centroid_update Speaker 1 (vq 0.50 < thr 0.55)"));
    EXPECT_TRUE(log.contains("[cluster] local=0 best_match=Speaker 1 sim=1.000 (base=0.81) vq=0.50/0.55"));
    // A quality of 0.55 is still below the median of 0.6, yet it teaches: learning is measured
    // against the gate's threshold and not against the median.
    c.assign_speaker_with_quality(axis(0), 4, std::nullopt, 0.55f, ctx);
    EXPECT_EQ(c.speakers[0].count, 11u);
    // Without a median yet the pool founds a speaker whatever the quality.
    c.assign_speaker_with_quality(axis(9), 4, std::nullopt, 0.1f, {gate, std::nullopt, std::nullopt});
    c.assign_speaker_with_quality(axis(9), 4, std::nullopt, 0.1f, {gate, std::nullopt, std::nullopt});
    EXPECT_EQ(c.speakers.size(), 3u);
    EXPECT_TRUE(log.contains(
        "[diarize] New speaker 3 detected from 2 pending (reason: cluster, vq=0.10, sess_med=None) (total: 3)"));
}

TEST_F(Clustering, BadEmbeddingsNeverCrashOrWin) {
    add_speaker(axis(0));
    std::vector<float> nan_embedding = axis(0);
    nan_embedding[3] = kNaN;
    std::vector<float> inf_embedding = axis(0);
    inf_embedding[0] = std::numeric_limits<float>::infinity();
    // An embedding with a NaN, an infinite value or no values at all is answered with 0.5 and is
    // not pooled, so it cannot distort a later average.
    for (const auto& bad : {nan_embedding, inf_embedding, std::vector<float>{}}) {
        expect_assignment(assign(bad, voice(120, 1), 0), 0, 0.5f, false);
        expect_assignment(assign(bad), 0, 0.5f, false);
    }
    EXPECT_TRUE(c.pending_embeddings.empty());
    EXPECT_EQ(c.speakers[0].count, 10u);

    // Another length scores 0 against every speaker and waits in the pool.
    assign(std::vector<float>(kDim * 2, 0.1f));
    EXPECT_EQ(c.speakers[0].count, 10u);
    EXPECT_EQ(c.pending_embeddings.size(), 1u);

    // A corrupt centroid (NaN) is never accepted and never the fallback.
    c = OnlineClustering(clock);
    add_speaker(axis(0)).embedding[0] = kNaN;
    add_speaker(axis(1));
    // The healthy speaker on axis 1 has cosine sqrt(1 - 0.25) = 0.866, above 0.81, so it is
    // accepted even though the corrupt one comes first in the list and was the last speaker.
    expect_assignment(assign(toward(0, 0.5f, 1), std::nullopt, 0), 1, 0.8660254f, true);
    EXPECT_EQ(c.speakers[1].count, 11u);
    c = OnlineClustering(clock);
    add_speaker(axis(0)).embedding[0] = kNaN;
    // When the sole centroid is corrupt there is no usable similarity, and the last speaker comes
    // back at 0.5.
    expect_assignment(assign(axis(0), std::nullopt, 0), 0, 0.5f, false);
}

TEST_F(Clustering, DecisionRecords) {
    test::TempDir dir{"cluster-debug"};
    test::ScopedHome home{dir.path()};
    // Opened after the home directory has been redirected, because app_data_dir() is evaluated
    // here and must lead into the temporary directory.
    diar_debug::ScopedLog debug_log{*app_data_dir(), "diar.jsonl"};
    VoiceQualityConfig gate{.gate_threshold = 0.5f, .pool_k = 1.0f, .gate_enabled = true};
    // Three calls for three kinds of record: one that just pools, one that founds a speaker and
    // one that matches with the quality gate on.
    assign(axis(0));
    assign(axis(0));
    c.assign_speaker_with_quality(axis(0), 2, std::nullopt, 0.7f, {gate, std::nullopt, std::nullopt});
    // The log is still open at this point, so the test depends on records reaching the file as
    // they are written.
    std::ifstream in(*app_data_dir() / "diar.jsonl");
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 3u);
    for (auto& r : records) {
        EXPECT_GT(r["t_ms"].get<std::uint64_t>(), 0u);
        EXPECT_FLOAT_EQ(r["base_threshold"].get<float>(), 0.81f);
        // The time differs on each run, and 0.81 as a float is not the same number as the 0.81 a
        // JSON text gives, so both are checked by themselves and removed before the exact
        // comparison.
        r.erase("t_ms");
        r.erase("base_threshold");
    }
    // Nothing was assigned yet, and the record says so with -1 and 0.0, although the caller was
    // given speaker 0 at 0.5.
    EXPECT_EQ(records[0], nlohmann::json::parse(R"({"event":"cluster.decision","before_count":0,"after_count":0,
        "spawned":false,"assigned_id":-1,"confidence":0.0})"));
    EXPECT_EQ(records[1]["spawned"], true);
    EXPECT_EQ(records[1]["assigned_id"], 0);
    EXPECT_FLOAT_EQ(records[1]["confidence"].get<float>(), 0.9f);
    EXPECT_EQ(records[1].size(), 6u);
    EXPECT_EQ(records[2]["session_median"], nullptr);
    EXPECT_FLOAT_EQ(records[2]["vq_median"].get<float>(), 0.7f);
    EXPECT_FLOAT_EQ(records[2]["vq_threshold"].get<float>(), 0.5f);
    // Six common fields plus session_median, vq_median and vq_threshold, which come with the gate.
    EXPECT_EQ(records[2].size(), 9u);
}

TEST(AverageEmbeddings, UnitMeanOverTheFirstLength) {
    EXPECT_TRUE(average_embeddings({}).empty());
    // The first vector sets the length to 2: the 9 is cut off and the short vector adds nothing to
    // the second place. The sums are 3 + 0 + 1 = 4 and 0 + 4 = 4, and dividing by sqrt(32) gives
    // 0.707 each.
    const std::vector<std::vector<float>> mixed = {{3, 0}, {0, 4, 9}, {1}};
    const auto mean = average_embeddings(mixed);
    ASSERT_EQ(mean.size(), 2u);
    EXPECT_FLOAT_EQ(mean[0], 4.0f / std::sqrt(32.0f));
    EXPECT_FLOAT_EQ(mean[1], 4.0f / std::sqrt(32.0f));
    // A zero vector has no direction, and it is returned unchanged instead of becoming NaN through
    // a division by zero.
    EXPECT_EQ(average_embeddings(std::vector<std::vector<float>>{{0, 0}}), (std::vector<float>{0, 0}));
}

TEST(PendingPool, DistantFromCentroids) {
    std::vector<SpeakerCentroid> speakers(1);
    speakers[0].embedding = axis(0);
    speakers[0].fingerprint = voice(120, 4);
    const std::vector<std::vector<float>> near = {toward(0, 0.75f, 1), toward(0, 0.70f, 2)};   // mean 0.725 > 0.71
    // The mean cosine to the speaker is (0.5 + 0) / 2 = 0.25, so by embeddings alone this pool is
    // distant.
    const std::vector<std::vector<float>> far = {toward(0, 0.5f, 1), axis(2)};
    const std::vector<std::optional<MultimodalFingerprint>> none(2);
    // One mature fingerprint match, 121 Hz against 120, is enough to call the pool near, although
    // its other member has no fingerprint.
    const std::vector<std::optional<MultimodalFingerprint>> same_voice = {std::nullopt, voice(121, 1)};
    const std::vector<std::optional<MultimodalFingerprint>> other_voice = {voice(180, 1), voice(181, 1)};
    // With no speakers there is nothing to be near to, so the pool counts as distant.
    EXPECT_TRUE(pending_pool_distant_from_centroids(near, none, {}, 0.81f));
    EXPECT_FALSE(pending_pool_distant_from_centroids(near, none, speakers, 0.81f));
    EXPECT_TRUE(pending_pool_distant_from_centroids(far, none, speakers, 0.81f));
    EXPECT_FALSE(pending_pool_distant_from_centroids(far, same_voice, speakers, 0.81f));
    EXPECT_TRUE(pending_pool_distant_from_centroids(far, other_voice, speakers, 0.81f));
    speakers[0].fingerprint->count = 3;   // too young to corroborate
    EXPECT_TRUE(pending_pool_distant_from_centroids(far, same_voice, speakers, 0.81f));
}

TEST(VoiceQualityConfig, ParsesTheGateAndPoolingTexts) {
    struct Case {
        const char* gate;
        const char* pool_k;
        bool enabled;
        float threshold, k;
    };
    // Unset, empty, 0, off and false turn the gate off, regardless of case and surrounding blanks.
    // Other texts turn it on: a number is limited to 0 to 1, and an unreadable one or nan gives
    // 0.7. For pool_k a negative number becomes 0, and an unreadable one or nan gives 1.
    const Case cases[] = {
        {nullptr, nullptr, false, 0.0f, 1.0f},
        {" OFF ", "-2", false, 0.0f, 0.0f},
        {"", " 2.5 ", false, 0.0f, 2.5f},
        {"0", "abc", false, 0.0f, 1.0f},
        {"False", "nan", false, 0.0f, 1.0f},
        {"1.5", nullptr, true, 1.0f, 1.0f},
        {"abc", nullptr, true, 0.7f, 1.0f},
        {" 0.4 ", nullptr, true, 0.4f, 1.0f},
        {"-3", nullptr, true, 0.0f, 1.0f},
        {"nan", nullptr, true, 0.7f, 1.0f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << (k.gate ? k.gate : "(unset)") << " / " << (k.pool_k ? k.pool_k : "(unset)"));
        // Keeps an unset value apart from an empty text, as the parser takes an optional.
        auto text = [](const char* v) { return v ? std::optional<std::string_view>(v) : std::nullopt; };
        const auto cfg = VoiceQualityConfig::parse(text(k.gate), text(k.pool_k));
        EXPECT_EQ(cfg.gate_enabled, k.enabled);
        EXPECT_FLOAT_EQ(cfg.gate_threshold, k.threshold);
        EXPECT_FLOAT_EQ(cfg.pool_k, k.k);
    }
}

TEST(SessionQualityMedian, UpperMedianCachedBetweenEighthPushes) {
    SessionQualityMedian m;
    // 1..16 in a scrambled order.
    for (int i = 0; i < 15; ++i) m.push(static_cast<float>((i * 7) % 16 + 1));
    // No median is given before 16 values have arrived.
    EXPECT_EQ(m.current(), std::nullopt);
    m.push(static_cast<float>((15 * 7) % 16 + 1));
    EXPECT_EQ(m.current(), 9.0f);   // the 9th smallest of 16
    for (int i = 0; i < 7; ++i) m.push(100.0f);   // pushes 17..23 keep the cached value
    EXPECT_EQ(m.current(), 9.0f);
    m.push(100.0f);   // the 24th clears it
    // The 24 values are 1 to 16 and eight times 100, and the 13th smallest is 13.
    EXPECT_EQ(m.current(), 13.0f);
    // Past 256 values the oldest slots are overwritten.
    for (int i = 0; i < 256; ++i) m.push(0.25f);
    EXPECT_EQ(m.current(), 0.25f);
}

// A ±0.1 square wave whose sign flips every `run` samples.
std::vector<float> square_wave(std::size_t n, std::size_t run) {
    // The run must be at least 1, because it is used as a divisor.
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = (i / run) % 2 ? -0.1f : 0.1f;
    return v;
}

TEST(VoiceQuality, ScoreFrame) {
    // Ratio 10 over a 0.01 floor, z = 0.1.
    const auto speech = square_wave(8000, 10);
    struct Case {
        const char* name;
        std::int8_t cls;
        float class_score;
        bool eligible;
    };
    // The class alone changes between rows. Classes 4 to 6 score 0 as overlap, and -1 gets half a
    // point but is still not eligible; the signal, level and crossing scores do not depend on the
    // class.
    const Case cases[] = {
        {"one speaker", 2, 1.0f, true}, {"silence", 0, 0.0f, false}, {"overlap 4", 4, 0.0f, false},
        {"overlap 5", 5, 0.0f, false},  {"overlap 6", 6, 0.0f, false}, {"unknown", -1, 0.5f, false},
        {"out of range", 9, 0.0f, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const auto f = voice_quality::score_frame(speech, k.cls, 0.01f);
        EXPECT_FLOAT_EQ(f.class_score, k.class_score);
        EXPECT_EQ(f.eligible, k.eligible);
        EXPECT_FLOAT_EQ(f.snr_score, 1.0f);
        EXPECT_NEAR(f.level_score, 1.0f, 1e-5);
        EXPECT_FLOAT_EQ(f.zcr_score, 1.0f);
    }

    struct Zcr {
        const char* name;
        std::vector<float> samples;
        float want;
    };
    // The crossing rate is sign changes divided by samples. A run of 4 in 100 samples gives 24
    // changes, 0.24, and a score of 1 - 0.5 x 0.04 / 0.2 = 0.9. A run of 100 in 1000 gives 9
    // changes, 0.009, and 0.2 + 0.8 x 0.004 / 0.015 = 0.413. Too few crossings bottom out at 0.2,
    // too many at 0.5.
    const Zcr zcr[] = {
        {"one sample", {0.1f}, 0.2f},
        {"no crossing", std::vector<float>(100, 0.1f), 0.2f},
        {"every sample", square_wave(100, 1), 0.5f},
        {"every fourth", square_wave(100, 4), 1.0f - 0.5f * (0.24f - 0.2f) / 0.2f},
        {"every hundredth", square_wave(1000, 100), 0.2f + 0.8f * (0.009f - 0.005f) / 0.015f},
    };
    for (const auto& k : zcr) {
        SCOPED_TRACE(k.name);
        EXPECT_NEAR(voice_quality::score_frame(k.samples, 1, 0.01f).zcr_score, k.want, 1e-5);
    }

    // A single-speaker class is not enough: the frame is too quiet to be eligible even though its
    // signal ratio scores full marks.
    const auto quiet = voice_quality::score_frame(std::vector<float>(8000, 0.0005f), 1, 0.0f);
    EXPECT_FALSE(quiet.eligible);
    EXPECT_FLOAT_EQ(quiet.snr_score, 1.0f);   // the floor is at least 1e-5
    // An empty frame has no samples to average over, so it must come back with zero scores, even
    // for the class.
    const auto empty = voice_quality::score_frame({}, 1, 0.01f);
    EXPECT_FALSE(empty.eligible);
    EXPECT_EQ(empty.zcr_score + empty.snr_score + empty.level_score + empty.class_score, 0.0f);
    EXPECT_EQ(voice_quality::score_frame(std::vector<float>(10, 0.0f), 1, 0.01f).level_score, 0.0f);
}

}  // namespace online_clustering_test
}  // namespace qv::diarization

// The identity aggregator on real parts: two synthetic voices' sentences cut into 2 to 4 s
// utterances, embedded on ONNX Runtime by the separating stand-in, whitened by its PLDA pair
// and fingerprinted from their acoustic summary, with the turn signals the audio loop records.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "audio/acoustic_features.h"
#include "diarization/streaming/embedding_models.h"
#include "diarization/streaming/plda.h"
#include "support/test_data.h"
#include "support/test_paths.h"
#include "wave11_fixture.h"

namespace qv::diarization::wave11 {
namespace {

using namespace fixture;

// Samples per second, used to turn piece lengths into sample counts and back into session time.
constexpr double kRate = 16000.0;

// What the streaming diarizer builds from an utterance's acoustic summary; none without pitch.
std::optional<MultimodalFingerprint> fingerprint_of(std::span<const float> samples) {
    const auto f = audio::AcousticFeatures::extract(samples);
    // Rejects NaN and infinity as well as zero and negative pitch. An utterance without a usable
    // pitch gets no fingerprint at all, not one with a gap in it.
    if (!(std::isfinite(f.f0_mean) && f.f0_mean > 0.0f)) return std::nullopt;
    // Infinities become NaN too, so a slot holds either a finite value or NaN for unknown.
    const auto known = [](float v) { return std::isfinite(v) ? v : NAN; };
    MultimodalFingerprint fp;
    fp[FingerprintSlot::f0_mean] = f.f0_mean;
    fp[FingerprintSlot::f0_std] = known(f.f0_std);
    fp[FingerprintSlot::spectral_centroid] = known(f.spectral_centroid);
    fp[FingerprintSlot::spectral_flatness] = known(f.spectral_flatness);
    fp.count = 1;
    return fp;
}

struct Spoken {
    int voice = 0;   // 0: A, 1: B
    // A view into the fixture's recordings, which must stay alive and unchanged while the script
    // is in use.
    std::span<const float> samples;
};

struct Wave11Voices : Wave11Test {
    std::optional<EmbeddingModel> model;
    std::vector<float> voice_a, voice_b;

    void SetUp() override {
        ASSERT_TRUE(test::generated_file_ready(test::voices_embedding_model()));
        ASSERT_TRUE(test::generated_file_ready(test::voices_plda()));
        // Builds the aggregator, so it has to run before with_plda() below.
        Wave11Test::SetUp();
        model = embedding_test::load_embedding(test::voices_embedding_model());
        ASSERT_TRUE(model);
        auto plda = PldaNormalizer::create(test::voices_xvec_transform(), test::voices_plda());
        ASSERT_TRUE(plda) << plda.error().message();
        // The normaliser belongs to this one aggregator. A test that calls open() again gets a new
        // aggregator without it.
        agg->with_plda(std::move(*plda));
        voice_a = test::read_wav_pcm16(test::voice_a_wav());
        voice_b = test::read_wav_pcm16(test::voice_b_wav());
        ASSERT_GE(voice_a.size(), 12 * 16000u);
        ASSERT_GE(voice_b.size(), 12 * 16000u);
    }

    // Consecutive pieces of 2.5, 3 and 3.5 s from `offset_s` on, while they fit.
    static std::vector<std::span<const float>> cut(const std::vector<float>& pcm, double offset_s) {
        // Holds views into `pcm`, not copies, so the caller's vector must outlive the result.
        std::vector<std::span<const float>> out;
        const double lengths[] = {2.5, 3.0, 3.5};
        auto at = static_cast<std::size_t>(offset_s * kRate);
        for (std::size_t i = 0;; ++i) {
            // With 12 s from offset 0 the pieces end at 2.5, 5.5, 9 and 11.5 s. The next would
            // need 3 s more, so the loop returns and the last half second is dropped.
            const auto n = static_cast<std::size_t>(lengths[i % 3] * kRate);
            if (at + n > pcm.size()) return out;
            out.push_back(std::span<const float>(pcm).subspan(at, n));
            at += n;
        }
    }
};

TEST_F(Wave11Voices, TwoVoicesBecomeTwoClusters) {
    // A speaks first, then B; then they take turns, from other cuts of their lines.
    std::vector<Spoken> script;
    for (auto s : cut(voice_a, 0.0)) script.push_back({0, s});
    for (auto s : cut(voice_b, 0.0)) script.push_back({1, s});
    // Starting 1.2 s in shifts the cut points, so the later turns are not repeats of the
    // utterances that founded the clusters.
    const auto later_a = cut(voice_a, 1.2), later_b = cut(voice_b, 1.2);
    // Stops at the shorter list, so the voices strictly alternate to the end.
    for (std::size_t i = 0; i < std::min(later_a.size(), later_b.size()); ++i) {
        script.push_back({0, later_a[i]});
        script.push_back({1, later_b[i]});
    }

    ASSERT_EQ(agg->record_signal(SessionStart{}, SignalSource::System, 0.0, 1.0f), 1u);
    double t = 0.5, next_tick = 0.5;
    int previous = 0;
    std::vector<std::pair<int, std::int32_t>> answers;   // (voice, cluster or 0)
    for (std::size_t i = 0; i < script.size(); ++i) {
        const auto& u = script[i];
        const double end = t + static_cast<double>(u.samples.size()) / kRate;
        std::uint64_t signal;
        // `previous` starts as voice A, so the very first utterance counts as a continuation and
        // records a gap, not a new voice.
        if (u.voice != previous) {
            // The text cue comes with a change from A to B while one cluster exists, so the second
            // cluster has both an acoustic anchor and a text cue to go on. It is stamped 0.2 s
            // before the turn.
            if (u.voice == 1 && previous == 0 && agg->clusters().size() == 1)
                agg->record_signal(TextQuestionTerminal{}, SignalSource::Text, t - 0.2, 0.9f);
            signal = agg->record_signal(AcousticNewVoice{}, SignalSource::Acoustic, t, 0.9f);
        } else {
            signal = agg->record_signal(AcousticGap{0.3f}, SignalSource::Acoustic, t, 0.8f);
        }
        // Sequence numbers start at 1. The utterance cites this one, so it must have been
        // recorded.
        ASSERT_NE(signal, 0u);
        previous = u.voice;

        agg->archive().ingest_audio(u.samples, kSessionKey, t);
        auto embedding = model->extract(u.samples);
        ASSERT_TRUE(embedding) << embedding.error().message();
        const auto owner = agg->ingest_utterance_raw_with_fp({.id = i + 1, .embedding = std::move(*embedding),
                                                              .turn_signals = {signal},
                                                              .fingerprint = fingerprint_of(u.samples),
                                                              .start = t, .end = end, .quality = 0.8f});
        answers.emplace_back(u.voice, owner_of(owner));
        // Catches the clock up in half-second steps. The first piece runs from 0.5 to 3.0 s and
        // gets six ticks; the next starts at 3.3 and its first tick is at 3.5.
        for (; next_tick <= end; next_tick += 0.5) agg->tick(next_tick);
        t = end + 0.3;
    }
    agg->end_session(t);

    // The first cluster by the cold start, the second by the ensemble, and no others.
    EXPECT_EQ(lines_with("[wave11] COLD-START promoted cluster 1 from "), 1u);
    ASSERT_EQ(agg->clusters().size(), 2u) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(agg->clusters()[1].cluster_id, 2);

    // Later: every utterance after the second cluster was founded.
    std::size_t first_later = answers.size();
    // Starts one past the first utterance that cluster 2 answered for, leaving that one out. If
    // cluster 2 never answers, the start stays at the end of the list and the check for eight
    // later utterances fails.
    for (std::size_t i = 0; i < answers.size(); ++i)
        if (answers[i].second == 2) {
            first_later = i + 1;
            break;
        }
    std::map<int, std::map<std::int32_t, int>> votes;
    for (std::size_t i = first_later; i < answers.size(); ++i) ++votes[answers[i].first][answers[i].second];
    // Gives the cluster that answered most often for a voice, ignoring pending utterances. On a
    // tie the lower id wins, because the map runs in ascending order and a later count must be
    // strictly greater; with no votes it gives 0.
    const auto majority = [&](int voice) {
        std::int32_t best = 0;
        int n = 0;
        for (auto [cluster, count] : votes[voice])
            if (cluster != 0 && count > n) std::tie(best, n) = std::pair{cluster, count};
        return best;
    };
    const std::int32_t a = majority(0), b = majority(1);
    EXPECT_NE(a, 0);
    EXPECT_NE(b, 0);
    EXPECT_NE(a, b);
    std::size_t right = 0;
    // A pending utterance counts as a miss, just like one sent to the other voice's cluster.
    for (std::size_t i = first_later; i < answers.size(); ++i)
        right += answers[i].second == (answers[i].first == 0 ? a : b);
    const std::size_t later = answers.size() - first_later;
    ASSERT_GE(later, 8u);
    // With eight later utterances the bound is 7.2, so all eight must be right; with ten, one may
    // miss.
    EXPECT_GE(static_cast<double>(right), 0.9 * static_cast<double>(later))
        << right << " of " << later << " later utterances went to their voice";
}

TEST_F(Wave11Voices, AnEmbeddingThePldaRefusesStaysPending) {
    EXPECT_FALSE(say(vectors::axis(0), 1.0, 3.0));   // 128 values; the normaliser takes 256
    // The empty answer looks the same as that of an ordinary pending utterance; the log line is
    // what tells a refusal apart.
    EXPECT_EQ(lines_with("[wave11] ingest_utterance_raw: PLDA refused the embedding ("), 1u);
    // Nothing is queued either, so a refused embedding cannot later count towards founding a
    // cluster.
    EXPECT_TRUE(agg->pending().entries().empty());
}

}  // namespace
}  // namespace qv::diarization::wave11

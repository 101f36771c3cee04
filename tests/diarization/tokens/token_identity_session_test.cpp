// Token-level identity over a synthetic meeting: three voices, each a 128-value direction with
// per-token noise, its own F0 and voice profile, taking turns for about three minutes. Every
// committed segment is classified, and every third tick the EM pass runs as the audio loop runs
// it (support-eligible set, merge threshold, prune afterwards); its merges and relabels are
// applied to the rows. The session must end with one cluster per voice and every row of the
// second half labelled with its own voice's cluster.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "diarization/diarization_switches.h"
#include "diarization/tokens/token_classify.h"
#include "diarization/tokens/token_em_pass.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "token_segments.h"

namespace qv::diarization::token_diarize {
namespace {

using Vec = std::vector<float>;

struct Voice {
    Vec direction;
    float f0;
    float formant_shift;   // moves every formant and the spectral measures
};

Vec unit_random(std::mt19937& rng) {
    std::normal_distribution<float> n(0.0f, 1.0f);
    Vec v(128);
    for (float& x : v) x = n(rng);
    normalize_embedding(v);
    return v;
}

SegmentSignalProfile profile_of(const Voice& v, float f0, std::mt19937& rng) {
    std::normal_distribution<float> jitter(0.0f, 1.0f);
    SegmentSignalProfile p;
    p.n_frames_aggregated = 180;
    p.voiced_frames = 120;
    p.f0_mean = f0;
    p.formant_f1 = 450.0f + v.formant_shift + 5.0f * jitter(rng);
    p.formant_f2 = 1400.0f + 2.0f * v.formant_shift + 10.0f * jitter(rng);
    p.formant_f3 = 2400.0f + 3.0f * v.formant_shift + 10.0f * jitter(rng);
    p.jitter_pct = 1.0f + 0.05f * jitter(rng);
    p.shimmer_pct = 4.0f + 0.1f * jitter(rng);
    p.hnr_db = 12.0f + 0.3f * jitter(rng);
    p.rms_mean = 0.05f + 0.002f * jitter(rng);
    p.spectral_centroid = 1700.0f + 2.0f * v.formant_shift + 20.0f * jitter(rng);
    p.spectral_rolloff = 3400.0f + 3.0f * v.formant_shift + 30.0f * jitter(rng);
    p.voiced_fraction = 0.65f + 0.01f * jitter(rng);
    return p;
}

TEST(TokenIdentitySession, ThreeVoicesEndAsThreeClustersWithCleanLabels) {
    test::LogCapture logs(true);
    test::ScopedSwitches<DiarizationSwitches> defaults{DiarizationSwitches{}};

    std::mt19937 rng(2024);
    const std::vector<Voice> voices = {{unit_random(rng), 110.0f, 0.0f},
                                       {unit_random(rng), 175.0f, 60.0f},
                                       {unit_random(rng), 235.0f, 120.0f}};
    // Turns of one to three segments; 72 segments of 2.5 s make three minutes.
    std::vector<std::size_t> speaker_of;
    std::uniform_int_distribution<int> turn_len(1, 3);
    for (std::size_t turn = 0; speaker_of.size() < 72; ++turn) {
        const std::size_t who = turn % 3 == 0 ? 0 : turn % 3 == 1 ? 1 : 2;
        for (int k = turn_len(rng); k > 0 && speaker_of.size() < 72; --k) speaker_of.push_back(who);
    }

    TokenCentroidStore store;
    TokenEmbeddingArchive archive;
    std::map<std::uint32_t, std::int32_t> rows;   // segment -> speaker index, as the database holds it
    std::set<std::uint32_t> eligible;
    std::normal_distribution<float> noise(0.0f, 0.04f);
    std::normal_distribution<float> f0_noise(0.0f, 3.0f);
    std::optional<std::int32_t> prev;
    std::uint64_t em_tick = 0;
    std::size_t passes = 0;
    for (std::uint32_t seq = 1; seq <= speaker_of.size(); ++seq) {
        const Voice& v = voices[speaker_of[seq - 1]];
        const double t0 = 2.5 * static_cast<double>(seq);
        token_segments::SegmentInput s;
        for (std::size_t i = 0; i < 6; ++i) {
            const double start = t0 + 0.3 * static_cast<double>(i);
            s.tokens.push_back({.text = " w", .start = start, .end = start + 0.3});
            Vec e = v.direction;
            for (float& x : e) x += noise(rng);
            normalize_embedding(e);
            s.plda.push_back(std::move(e));
        }
        const float f0 = v.f0 + f0_noise(rng);
        s.f0 = f0;
        s.profile = profile_of(v, f0, rng);
        s.seq = seq;
        s.tick = seq;
        s.prev = prev;
        const auto r = token_segments::classify(s, store, archive);
        rows[seq] = r.dominant_cluster.value_or(-1);
        prev = r.dominant_cluster;
        eligible.insert(seq);   // every row here is one clean single-speaker row

        if (++em_tick < 3 || em_tick % 3 != 0) continue;
        const double now = t0 + 1.8;
        const auto em = run_em_pass_with_support_filter(store, archive, em_tick, &eligible, 0.88f, now);
        ++passes;
        for (const auto& m : em.merges)
            for (auto& [row_seq, speaker] : rows)
                if (speaker == m.from) speaker = m.to;
        for (const auto& re : em.reassigns) rows[re.segment_seq] = re.to_cluster;
        archive.prune_older_than(180.0, now);
    }
    ASSERT_EQ(passes, 24u);

    // One cluster per voice.
    ASSERT_EQ(store.centroids.size(), 3u) << fmt::format("{}", store.centroids.size());
    std::map<std::int32_t, std::size_t> voice_of_cluster;
    for (const auto& c : store.centroids) {
        std::size_t best = 0;
        float best_cos = -1.0f;
        for (std::size_t k = 0; k < voices.size(); ++k) {
            float dot = 0.0f;
            for (std::size_t i = 0; i < 128; ++i) dot += c.embedding[i] * voices[k].direction[i];
            if (dot > best_cos) {
                best_cos = dot;
                best = k;
            }
        }
        EXPECT_GT(best_cos, 0.95f) << "cluster " << c.id;
        EXPECT_TRUE(std::isfinite(c.f0)) << "cluster " << c.id;
        EXPECT_NEAR(c.f0, voices[best].f0, 10.0f) << "cluster " << c.id;
        voice_of_cluster[c.id] = best;
    }
    std::set<std::size_t> covered;
    for (const auto& [id, voice] : voice_of_cluster) covered.insert(voice);
    EXPECT_EQ(covered.size(), 3u);

    // No row ever carries another voice's cluster; from the second half on none is left pending.
    for (const auto& [seq, cluster] : rows) {
        SCOPED_TRACE(seq);
        if (cluster < 1) {
            EXPECT_LE(seq, speaker_of.size() / 2);
            continue;
        }
        ASSERT_TRUE(voice_of_cluster.contains(cluster)) << "a row labelled with a dropped cluster " << cluster;
        EXPECT_EQ(voice_of_cluster[cluster], speaker_of[seq - 1]);
    }
}

}  // namespace
}  // namespace qv::diarization::token_diarize

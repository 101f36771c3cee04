// Token-level identity fed broken numbers: NaN, infinite and zero vectors, NaN profile values,
// unknown ids, embeddings of several lengths in one store, token times that are not finite and
// lists of mismatched lengths. Nothing may crash or read out of range (run these under the
// sanitizer preset too), and a broken vector must never win a cluster or pull another into a
// merge.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "diarization/diarization_switches.h"
#include "diarization/tokens/token_centroid_store.h"
#include "diarization/tokens/token_classify.h"
#include "diarization/tokens/token_diarize.h"
#include "diarization/tokens/token_em_pass.h"
#include "diarization/tokens/token_embedding_archive.h"
#include "support/log_capture.h"
#include "support/scoped_switches.h"
#include "support/temp_dir.h"
#include "token_segments.h"
#include "token_vectors.h"

namespace qv::diarization {
namespace token_identity_bad_input_test {

// Float, not double as in the archive test, because these values mostly go into embeddings, F0
// fields and thresholds. Widened to double for a time field, they remain NaN or infinite.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
using Vec = std::vector<float>;
using token_vectors::axis;

struct BrokenVector {
    const char* name;
    Vec v;
};

// The inputs are built once and shared by the tests below. They fail in different ways: one NaN
// spoils a whole dot product, opposite infinities can add up to NaN, 3e38 is finite but overflows
// a float once squared, a zero vector has no direction to normalise, and an empty one has no
// values to read.
const std::vector<BrokenVector>& broken_vectors() {
    static const std::vector<BrokenVector> all = {
        {"nan", Vec(128, kNaN)},
        {"one_nan", [] { auto v = axis(0); v[7] = kNaN; return v; }()},
        {"infinite", Vec(128, kInf)},
        {"mixed_infinities", [] { auto v = axis(0); v[1] = kInf; v[2] = -kInf; return v; }()},
        {"huge", Vec(128, 3e38f)},
        {"zero", Vec(128, 0.0f)},
        {"empty", Vec{}},
    };
    return all;
}

// Fills every slot with the same mean of 1, spread of 0.5 and count of 5. Centroids treated this
// way cannot be told apart by their profiles, so a merge that goes wrong points at how the
// embeddings were handled.
void full_profile(TokenCentroid& c) {
    for (auto& st : c.profile) st = {1.0f, 0.5f, 5};
}

TEST(TokenIdentityBadInput, BrokenQueriesNeverWinAClusterAndStillSpawnInTime) {
    for (const auto& b : broken_vectors()) {
        SCOPED_TRACE(b.name);
        TokenCentroidStore store;
        store.spawn(axis(0), 1.0);
        // A second length in the store, so each query also meets a centroid whose values it cannot
        // be compared with one by one.
        store.spawn(axis(1, 64), 2.0);
        const auto c = store.classify(b.v);
        // Having no answer is allowed. If there is one, its score must be finite, since a NaN or
        // infinite best would defeat later threshold comparisons.
        if (c) {
            EXPECT_TRUE(std::isfinite(c->best.score));
        }
        // Three calls with the same arguments go to the same store. The first two must not settle
        // on an existing cluster, and the third must end in Spawn or StayWith, so a stream of
        // broken vectors cannot be put off forever.
        for (int call = 0; call < 2; ++call) {
            const auto d = store.evaluate_spawn_or_stay(b.v, true, kNaN, 0.5f);
            // A huge but finite query still points somewhere.
            if (b.name != std::string_view("huge")) {
                EXPECT_FALSE(std::holds_alternative<StayWith>(d));
            }
        }
        const auto third = store.evaluate_spawn_or_stay(b.v, true, kNaN, 0.5f);
        EXPECT_TRUE(std::holds_alternative<Spawn>(third) || std::holds_alternative<StayWith>(third));
        // An id the store does not hold must yield no value, whatever the vector looks like.
        EXPECT_FALSE(store.cosine_to(99, b.v));
    }
}

TEST(TokenIdentityBadInput, BrokenCentroidsAreStoredButNeverChosenOrMerged) {
    for (const auto& b : broken_vectors()) {
        SCOPED_TRACE(b.name);
        TokenCentroidStore store;
        // The broken centroid goes in first, so a search that starts from the first entry and
        // replaces it only on a greater score would get stuck on its NaN: no comparison with NaN
        // is true.
        const auto bad = store.spawn(b.v, 0.0);
        const auto good = store.spawn(axis(0), 1.0);
        store.spawn(axis(0, 64), 2.0);   // another space
        for (auto& c : store.centroids) full_profile(c);

        // The empty vector is the one case that skips the choice checks; it still goes through
        // both consolidations below.
        if (b.v.size() == 128) {
            const auto c = store.classify(axis(0));
            ASSERT_TRUE(c);
            EXPECT_EQ(c->best.id, good);
            const auto d = store.evaluate_spawn_or_stay(axis(0), false, 0.0f, 0.5f);
            ASSERT_TRUE(std::holds_alternative<StayWith>(d));
            EXPECT_EQ(std::get<StayWith>(d).cluster_id, good);
        }
        const MergeMap by_cosine = store.consolidate_by_cosine(0.5f);
        // The cosine pass is checked only for the absorbed side, while the category pass below
        // must not have the broken centroid at either end of a merge.
        for (const auto& m : by_cosine) EXPECT_NE(m.from, bad) << "broken centroid merged";
        const MergeMap by_category = store.consolidate_with_categories(0.7f);
        for (const auto& m : by_category) EXPECT_TRUE(m.from != bad && m.to != bad) << "broken centroid merged";
        // Three centroids went in, so both passes together may remove one at most. The second pass
        // works on whatever the first left.
        EXPECT_GE(store.centroids.size(), 2u);
    }
}

// The two centroids are identical, so with an ordinary threshold such as 0.5 they would merge and
// the query would stay. Every comparison with NaN is false, so the tests must be written to accept
// on true; a check that rejects when the score is below the threshold would let everything
// through.
TEST(TokenIdentityBadInput, NaNThresholdsAcceptAndMergeNothing) {
    TokenCentroidStore store;
    store.spawn(axis(0), 0.0);
    store.spawn(axis(0), 0.0);
    EXPECT_FALSE(std::holds_alternative<StayWith>(store.evaluate_spawn_or_stay(axis(0), false, 0.0f, kNaN)));
    EXPECT_TRUE(store.consolidate_by_cosine(kNaN).empty());
    for (auto& c : store.centroids) full_profile(c);
    EXPECT_TRUE(store.consolidate_with_categories(kNaN).empty());
    EXPECT_EQ(store.centroids.size(), 2u);
}

TEST(TokenIdentityBadInput, BrokenProfileValuesAreSkippedAndBrokenStatsStillScore) {
    TokenCentroidStore store;
    const auto id = store.spawn(axis(0), 0.0);
    FragmentProfile f;
    // No slot holds a usable number: NaN everywhere except one slot of each infinity. The counts
    // must therefore stay at 0, because one folded NaN would remain in a running mean for good.
    for (auto& v : f.values) v = kNaN;
    f.values[1] = kInf;
    f.values[2] = -kInf;
    store.apply_fragment_profile(id, f);
    // An unknown id has to be ignored, not looked up blindly or turned into a new centroid.
    store.apply_fragment_profile(-7, f);
    for (const auto& st : store.centroids[0].profile) EXPECT_EQ(st.count, 0u);

    // Stats no fold would produce: a negative spread, a NaN mean, an overflowing value.
    TokenCentroid& c = store.centroids[0];
    // These bypass the folding code to reach states it would not leave. In slot 2 the difference
    // between -3e38 and 3e38 is too large for a float and becomes infinite; in slot 4 an infinite
    // difference meets an infinite spread, and their quotient is NaN.
    c.profile[0] = {100.0f, -5.0f, 3};
    c.profile[1] = {kNaN, 1.0f, 3};
    c.profile[2] = {3e38f, 0.0f, 3};
    c.profile[4] = {kInf, kInf, 2};
    FragmentProfile g;
    for (auto& v : g.values) v = 1.0f;
    g.values[2] = -3e38f;
    const CategoryScores s = c.category_scores(g, kNaN);
    // NaN stands for a family without a score and is accepted; every real score must lie in 0 to 1
    // even with the stats above. SpeakerId has to be NaN, since the value handed in for it was
    // NaN.
    for (float v : s.scores) EXPECT_TRUE(std::isnan(v) || (v >= 0.0f && v <= 1.0f)) << v;
    EXPECT_TRUE(std::isnan(s[CategoryFamily::SpeakerId]));
    EXPECT_FALSE(token_diarize::normalized_signal_summary(c, g).empty());
    EXPECT_FALSE(token_diarize::category_scores_summary(s, kInf).empty());
}

TEST(TokenIdentityBadInput, IdsWrapWithoutBreakingTheStore) {
    TokenCentroidStore store;
    // The counter is unsigned and ids are signed. The largest value becomes id -1, the increment
    // wraps to 0, and the next spawn takes 0 and leaves 1.
    store.next_id = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(store.spawn(axis(0), 0.0), -1);
    EXPECT_EQ(store.spawn(axis(1), 0.0), 0);
    EXPECT_EQ(store.next_id, 1u);
    // The archive uses -1 for a token without a cluster, but in the store it must still be found
    // as an ordinary id.
    EXPECT_EQ(store.cosine_to(-1, axis(0)), 1.0f);
}

TEST(TokenIdentityBadInput, TheArchiveTakesBrokenEntriesAndUnknownIds) {
    TokenEmbeddingArchive a;
    a.segment_f0[1] = kNaN;
    SegmentSignalProfile p;
    p.f0_mean = kNaN;
    a.segment_profiles[1] = p;
    // All seven end at 1, far before the cutoff of 100 - 10 = 90, so all are pruned. Their
    // infinite start must not matter, because age is judged by the end time.
    for (const auto& b : broken_vectors())
        a.append({.embedding = b.v, .start_secs = -kInf, .end_secs = 1.0, .segment_seq = 1, .cluster_id = 3,
                  .authority = IdentityAuthority::Support});
    // Numerically this end lies before any cutoff, yet the entry has to stay: an end that is not
    // finite counts as having no clock.
    a.append({.embedding = axis(0, 16), .end_secs = -kInf, .cluster_id = 3, .authority = IdentityAuthority::Support});
    EXPECT_EQ(a.prune_older_than(10.0, 100.0), 7u);
    EXPECT_EQ(a.entries.size(), 1u) << "an entry without a finite end never ages out";
    const auto& s = a.retired.at(3);
    // Which broken vectors get folded is left open. What must hold is that mean and sum have the
    // same length, since code that walks one by the size of the other would otherwise read out of
    // range.
    EXPECT_LE(s.mean.size(), 128u);
    EXPECT_EQ(s.mean.size(), s.embedding_sum.size());

    a.retired[5].embedding_sum = Vec(128, 1.0f);   // a sum without a count
    // Covers a merge into itself, an absent source, a summary whose sum has no count and the
    // no-cluster id as source. The self-merge must not erase summary 3, and pooling with a count
    // of 0 must not upset its lengths.
    a.apply_merge_map(std::vector<ClusterMerge>{{3, 3}, {99, 3}, {5, 3}, {-1, 0}});
    EXPECT_TRUE(a.retired.contains(3));
    EXPECT_FALSE(a.retired.contains(5));
    EXPECT_EQ(a.retired.at(3).mean.size(), a.retired.at(3).embedding_sum.size());
}

TEST(TokenIdentityBadInput, TheAuditRendersWhateverItIsGiven) {
    SegmentSignalProfile p;
    p.f0_mean = kInf;
    p.rms_mean = -kInf;
    p.naq = kNaN;
    p.formant_f1 = 3e38f;
    // The formant at 3e38 is absurd but finite, so it counts as present; the infinite and NaN
    // fields do not.
    EXPECT_EQ(token_diarize::segment_signal_present_count(&p), 33);
    EXPECT_NE(token_diarize::segment_signal_profile_summary(&p).find("f0_mean=NA"), std::string::npos);

    std::vector<TokenCentroid> cs(3);
    cs[0].id = 1;
    cs[0].embedding = Vec(128, kNaN);
    cs[0].var = kInf;
    cs[1].id = 2;
    cs[1].embedding = axis(0);
    cs[1].f0 = kInf;
    cs[2].id = 3;
    cs[2].embedding = axis(0, 3);
    for (auto& c : cs) full_profile(c);
    // The query equals centroid 2. Centroid 1 gives a NaN cosine and centroid 3 has only 3 values,
    // so a sort that compared NaN directly would have no consistent order to work with.
    const std::string summary =
        token_diarize::support_signal_summary(cs, {1, 2, 3}, {{1, 1}}, axis(0), kInf, true, &p);
    // The NaN cosine sorts last instead of breaking the order.
    EXPECT_TRUE(summary.starts_with("c2{cos=1.000,")) << summary;
    EXPECT_NE(summary.find(";c1{cos=NaN,"), std::string::npos) << summary;

    test::LogCapture logs(true);
    TokenCentroidStore store;
    store.centroids = cs;
    std::vector<token_diarize::ClusterReport> reports;
    // The size is read before the push, so the ids run 0, 1, 2, 3, 0, 1 with scores NaN, 0.5,
    // infinity, NaN, minus infinity and 0.5. Ids 0 and 1 come up twice, and id 0 is not in the
    // store.
    for (float agg : {kNaN, 0.5f, kInf, kNaN, -kInf, 0.5f})
        reports.push_back({{{agg, SignalKind::Wav2vec2Cosine}}, static_cast<std::int32_t>(reports.size() % 4), agg, kNaN});
    const token_diarize::LiveClassifyAudit audit{.segment_seq = 1,
                                                 .duration_s = std::numeric_limits<double>::quiet_NaN(),
                                                 .raw_best = ClusterScore{1, kInf},
                                                 .reports = reports,
                                                 .segment_f0 = kNaN,
                                                 .profile = &p};
    const std::string line = token_diarize::live_classify_audit_line(store, audit);
    // Cluster 2 holds the infinite score and must come out on top, although the first report is
    // NaN and would block a plain greater-than search. Infinity is printed as such here, while the
    // raw best cosine below appears as NA.
    EXPECT_NE(line.find(" top=2 top_agg=inf "), std::string::npos) << line;
    EXPECT_NE(line.find(" duration=NaNs "), std::string::npos);
    EXPECT_NE(line.find(" raw_best_cos=NA "), std::string::npos);
}


// Segments as a broken pipeline could hand them over; each runs with every diagnostic switched on
// so the rendering paths see the broken values too.
TEST(TokenIdentityBadInput, ClassificationTakesWhateverSegmentItIsGiven) {
    test::LogCapture logs(true);
    test::ScopedSwitches audit(&DiarizationSwitches::identity_signal_audit, true);
    test::ScopedSwitches cohesion(&DiarizationSwitches::fusion_cohesion, true);
    using token_segments::SegmentInput;
    using token_segments::segment_of;
    struct Case {
        const char* name;
        SegmentInput s;
    };
    std::vector<Case> cases;
    {
        SegmentInput s = segment_of(axis(0), 9);
        // Neither list fits the 9 tokens: 5 embeddings in one and 12 in the other. Indexing by
        // token must stop at the end of the short list and ignore the surplus of the long one.
        s.plda = {axis(0), axis(0, 64), Vec{}, axis(1), axis(0, 3)};   // shorter than the tokens
        s.w2v = std::vector<Vec>(12, axis(2, 64));                      // longer
        s.w2v[1] = axis(0, 16);
        cases.push_back({"mixed_dimensions", s});
    }
    {
        SegmentInput s = segment_of(axis(0), 9);
        // Covers a NaN start, an infinite end and a token that ends before it starts. The aligned
        // ends cover just 4 of the 9 tokens, and their one finite value is huge.
        s.tokens[0].start = kNaN;
        s.tokens[3].end = kInf;
        s.tokens[8].end = -kInf;
        s.tokens[8].start = kInf;
        s.aligned_ends = {kNaN, kInf, -kInf, 1e308};
        s.f0 = kNaN;
        cases.push_back({"times_not_finite", s});
    }
    {
        SegmentInput s = segment_of(axis(0), 4);
        s.plda.assign(4, Vec{});
        s.w2v.assign(4, Vec{});
        SegmentSignalProfile p;
        p.n_frames_aggregated = 3;
        p.f0_mean = kInf;
        s.profile = p;
        cases.push_back({"empty_embeddings", s});
    }
    {
        SegmentInput s;
        // Embeddings and an aligned end without a single token: the result must be empty, and
        // nothing may be won by vectors that belong to no token.
        s.plda = {axis(0), axis(1)};
        s.aligned_ends = {1.0};
        cases.push_back({"no_tokens", s});
    }
    for (const auto& b : broken_vectors()) {
        SegmentInput s = segment_of(b.v, 9, 10.0, false);
        s.prev = 1;
        // The same F0 is given to a centroid below, so pitch speaks for a match. That alone must
        // not let a broken vector win.
        s.f0 = 150.0f;
        cases.push_back({b.name, s});
    }
    for (const bool plda_setting : {true, false}) {
        test::ScopedSwitches space(&DiarizationSwitches::cluster_emb_plda, plda_setting);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} plda={}", c.name, plda_setting));
            // Store and archive are rebuilt for each case, so no case inherits what an earlier one
            // left. The store mixes a sound centroid, a NaN one and one of another length.
            TokenCentroidStore store;
            store.spawn(axis(0), 0.0);
            store.spawn(Vec(128, kNaN), 0.0);
            store.spawn(axis(0, 64), 0.0);
            store.centroids[0].f0 = kNaN;
            store.centroids[2].f0 = 150.0f;
            for (auto& cen : store.centroids) full_profile(cen);
            TokenEmbeddingArchive archive;
            const auto r = token_segments::classify(c.s, store, archive);
            // Both result lists must have one slot per token even where the embedding lists are
            // shorter, longer or empty, so callers can index them by token.
            EXPECT_EQ(r.token_clusters.size(), c.s.tokens.size());
            EXPECT_EQ(r.token_scores.size(), c.s.tokens.size());
            EXPECT_LE(archive.entries.size(), c.s.tokens.size());
            // A token without an embedding must not be archived; there would be nothing to compare
            // or fold later.
            for (const auto& e : archive.entries) EXPECT_FALSE(e.embedding.empty());
            // Those two cases contain sound vectors equal to the first centroid and may rightly
            // win it. In the others no token carries a usable embedding, so there must be no
            // dominant cluster. The message dereferences the optional only when the check fails,
            // which is when it has a value.
            if (std::string_view(c.name) != "mixed_dimensions" && std::string_view(c.name) != "times_not_finite") {
                EXPECT_FALSE(r.dominant_cluster) << "a broken segment won cluster " << *r.dominant_cluster;
            }
            EXPECT_EQ(store.centroids.size(), 3u) << "classification never creates or drops a centroid";
        }
    }
}

// Archives and stores no classification would leave behind, through whole EM passes.
TEST(TokenIdentityBadInput, TheEmPassTakesWhateverArchiveItIsGiven) {
    test::LogCapture logs(true);
    using token_segments::archive_segment;
    using A = IdentityAuthority;
    // Spoils store and archive together: centroids of several kinds, segments 1 to 8 with clashing
    // lengths and authorities, signals that are not finite, and summaries that are inconsistent or
    // filed under a negative id.
    auto spoil = [](TokenCentroidStore& store, TokenEmbeddingArchive& a) {
        store.spawn(axis(0), 0.0);
        store.spawn(Vec(128, kNaN), 0.0);
        store.spawn(Vec{}, 0.0);
        store.spawn(axis(1, 64), 0.0);
        store.centroids[0].label = "Ana";
        archive_segment(a, axis(0), 1, 1, A::Support);
        archive_segment(a, axis(0, 64), 1, 1, A::Support);   // a second length in one segment
        archive_segment(a, Vec(128, kNaN), 2, -1, A::Pending);
        archive_segment(a, Vec{}, 3, -1, A::Pending);
        archive_segment(a, axis(2), 4, 99, A::Support);      // a cluster the store never had
        archive_segment(a, axis(2), 5, 0, A::Support);
        archive_segment(a, axis(3), 6, 2, A::AssignOnly);
        archive_segment(a, axis(0, 3), 7, -1, A::Pending);
        archive_segment(a, axis(4), 8, -1, A::Reject);
        // The strides of 5 and 7 spread broken starts and ends over different segments, so some
        // tokens lose one time and others both. This has to come after all the archiving, because
        // the loops run over the finished list.
        for (std::size_t i = 0; i < a.entries.size(); i += 5) a.entries[i].start_secs = kNaN;
        for (std::size_t i = 2; i < a.entries.size(); i += 7) a.entries[i].end_secs = kInf;
        a.entries.back().start_secs = -kInf;
        a.segment_f0[1] = kNaN;
        a.segment_f0[4] = kInf;
        SegmentSignalProfile p;
        p.f0_mean = kNaN;
        p.formant_f1 = kInf;
        a.segment_profiles[1] = p;
        a.retired[3].embedding_sum = Vec(64, 1.0f);   // a sum without a count
        a.retired[3].mean = Vec(64, kNaN);
        a.retired[4].fold_embedding(axis(5));
        a.retired[4].f0 = kNaN;
        a.retired[-2].fold_embedding(axis(6));
    };
    struct Case {
        const char* name;
        bool audit;
        std::optional<std::set<std::uint32_t>> eligible;
        float merge;
        double now;
    };
    // No set at all and an empty set are different inputs: the first passes a null pointer, the
    // second a filter that lists nothing. Entry 400 matches nothing that was archived. A merge
    // threshold of -1 is the lowest possible cosine, so every finite pair reaches it.
    for (const auto& c : std::vector<Case>{{"plain", false, std::nullopt, 0.88f, 100.0},
                                           {"audited", true, std::set<std::uint32_t>{1, 2, 3, 4, 7, 400}, 0.88f, 100.0},
                                           {"nan_threshold", true, std::set<std::uint32_t>{}, kNaN, kNaN},
                                           {"merge_everything", false, std::set<std::uint32_t>{1, 7}, -1.0f, kInf}}) {
        SCOPED_TRACE(c.name);
        test::ScopedSwitches audit(&DiarizationSwitches::identity_signal_audit, c.audit);
        TokenCentroidStore store;
        TokenEmbeddingArchive archive;
        spoil(store, archive);
        const auto r = token_diarize::run_em_pass_with_support_filter(store, archive, 3, c.eligible ? &*c.eligible : nullptr,
                                                                      c.merge, c.now);
        // The reported counts must describe the store and the list as they are after the pass,
        // merges included.
        EXPECT_EQ(r.centroid_count, store.centroids.size());
        EXPECT_EQ(r.reassign_count, r.reassigns.size());
        std::set<std::int32_t> ids;
        for (const auto& cen : store.centroids) {
            EXPECT_TRUE(ids.insert(cen.id).second) << "duplicate id " << cen.id;
            // The next id must lie above all existing ones, or a later spawn would reuse one.
            // Widening to 64 bits keeps the comparison of unsigned with signed exact.
            if (cen.id >= 0) {
                EXPECT_GT(static_cast<std::int64_t>(store.next_id), cen.id);
            }
        }
        // A second pass over what the first left behind.
        token_diarize::run_em_pass_with_support_filter(store, archive, 6, c.eligible ? &*c.eligible : nullptr, c.merge,
                                                       c.now);
    }
    // Nothing at all.
    TokenCentroidStore store;
    TokenEmbeddingArchive archive;
    const auto r = token_diarize::run_em_pass_with_support_filter(store, archive, 1, nullptr, 0.88f, 0.0);
    // With an empty store and archive each of the three counts has to be 0, which one check on
    // their sum covers.
    EXPECT_EQ(r.centroid_count + r.merge_count + r.reassign_count, 0u);
}

}  // namespace token_identity_bad_input_test
}  // namespace qv::diarization

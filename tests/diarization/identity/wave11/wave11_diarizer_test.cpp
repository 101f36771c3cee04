// The identity aggregator per utterance: cold start, acceptance against a cluster with and
// without a mature fingerprint, promotion by the ensemble and its corroboration, utterances it
// refuses, turn signals, corrections and the queries, on scripted 128-value embeddings.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "support/temp_dir.h"
#include "wave11_fixture.h"

namespace qv::diarization::wave11 {
namespace {

using namespace fixture;
using vectors::axis;

TEST_F(Wave11Test, ConstructionStartsTheSessionState) {
    const auto s = agg->snapshot();
    EXPECT_EQ(s.session_name, "wave11-1700000000");
    // Read after the snapshot, so it can't normally be earlier than started_at. Both are unsigned:
    // were started_at the later one, the difference below would wrap to a huge number and fail the
    // check.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    EXPECT_LE(now - s.started_at, 5u);
    EXPECT_EQ(s.last_fold_at, s.started_at);
    EXPECT_FALSE(s.ended);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "scratch"));
    EXPECT_TRUE(agg->cold_start());
    EXPECT_TRUE(agg->applies_offline_merges());
    EXPECT_FALSE(agg->offloads());
}

TEST_F(Wave11Test, ColdStartFoundsTheFirstClusterFromTheSessionStart) {
    // The session start takes number 1 and is the sole signal in the log, so it has to serve as
    // the anchor for the founding below.
    ASSERT_EQ(agg->record_signal(SessionStart{}, SignalSource::System, 0.0, 1.0f), 1u);
    const Embedding a = axis(0);
    EXPECT_FALSE(say(a, 1, 2));
    EXPECT_FALSE(say(a, 3, 4));
    EXPECT_EQ(lines_with("[wave11] try_promote"), 0u) << "no attempt before three are pending";
    EXPECT_EQ(lines_with("[lag-probe] attribute dur="), 2u) << "the empty history was asked each time";
    EXPECT_EQ(agg->pending().entries().size(), 2u);

    // The third matching utterance triggers the promotion and is given the new cluster straight
    // away; the two before it returned nothing.
    const auto owned = say(a, 5, 6);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->cluster_id, 1);
    EXPECT_FLOAT_EQ(owned->observation_confidence, 1.0f);
    EXPECT_DOUBLE_EQ(owned->overlap_seconds, 1.0);
    EXPECT_TRUE(log.contains("[wave11] COLD-START promoted cluster 1 from 3 entries (self_sim_p10=1.000)"));

    // Event checks look at one type at a time, because other diarization events are published in
    // between.
    const auto commits = only<ClusterCommitted>(diarization_events());
    ASSERT_EQ(commits.size(), 1u);
    // The field holds turn-signal numbers here, not utterance ids: 1 is the session start recorded
    // above.
    EXPECT_EQ(commits[0].pending_ids, std::vector<std::uint64_t>{1}) << "the anchor only";
    EXPECT_EQ(commits[0].cluster_id, 1);
    EXPECT_EQ(commits[0].member_count, 3u);
    EXPECT_DOUBLE_EQ(commits[0].start, 1.0);
    // The slice runs from the first start to the last start, 1.0 to 5.0; the third utterance's own
    // end at 6.0 isn't part of it.
    EXPECT_DOUBLE_EQ(commits[0].end, 5.0);
    ASSERT_EQ(agg->clusters().size(), 1u);
    // The event reports the three utterances of the slice, but the new cluster begins with a count
    // of 1. Later tests build their expected counts on that.
    EXPECT_EQ(agg->clusters()[0].member_count, 1u) << "whatever the slice length";
    EXPECT_FALSE(agg->clusters()[0].fingerprint);
    EXPECT_FALSE(agg->cold_start());
    EXPECT_TRUE(agg->pending().entries().empty());
    const auto history = agg->history_overlapping(0, 100);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ((std::pair{history[0].start, history[0].end}), (std::pair{1.0, 5.0})) << "the drained slice";
    EXPECT_EQ((std::pair{history[1].start, history[1].end}), (std::pair{5.0, 6.0})) << "the utterance itself";

    // The same evidence for a second voice: the session start anchors cold starts only.
    const Embedding b = axis(1);
    // The embeddings agree just as well as the first three did. What is missing is an acoustic
    // signal near the slice from 10 to 14.
    EXPECT_FALSE(found(b, 10));
    EXPECT_TRUE(log.contains("[wave11] try_promote: no primary acoustic signal in [10.00,14.00]"));
    EXPECT_EQ(agg->clusters().size(), 1u);
}

struct RefusedCase {
    const char* name;
    // Holds a plain vector and not an Embedding, so a case can carry a width other than 128.
    Utterance utterance;
    bool overlap_event;
    // Log line to look for; the log check is skipped when the string has no characters.
    const char* line;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// A unit vector along the first axis, of any width. n must be at least 1, since the first element
// is written unconditionally.
std::vector<float> values(std::size_t n) {
    std::vector<float> v(n, 0.0f);
    v[0] = 1.0f;
    return v;
}

// Wave11Test is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would add a second testing::Test base.
class Wave11Refused : public Wave11Test, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Wave11Refused, StaysPendingAndReportsOnlyOverlap) {
    const auto& c = GetParam();
    EXPECT_FALSE(agg->ingest_utterance_raw_with_fp(c.utterance));
    const auto events = diarization_events();
    if (c.overlap_event) {
        // The blended utterance is still reported, with its full time range, although it gets no
        // owner. It must be the one event published.
        ASSERT_EQ(events.size(), 1u);
        const auto& o = std::get<OverlapClassified>(events[0]);
        EXPECT_EQ(o.overlap_class, OverlapClass::BlendedAB);
        EXPECT_EQ((std::pair{o.start, o.end}), (std::pair{1.0, 3.0}));
    } else {
        EXPECT_TRUE(events.empty());
    }
    // A refused utterance isn't queued either, so it can't count towards the three that a
    // promotion needs.
    EXPECT_TRUE(agg->pending().entries().empty());
    if (*c.line) {
        EXPECT_TRUE(log.contains(c.line)) << ::testing::PrintToString(log.lines());
    }
}

// Each row trips one rule: a length of 0.49 s, an end that isn't a number, a blended overlap
// class, and a width of 256 with nothing to project it down to 128.
INSTANTIATE_TEST_SUITE_P(
    Utterances, Wave11Refused,
    ::testing::Values(
        RefusedCase{"too_short", {.id = 1, .embedding = values(128), .start = 1.0, .end = 1.49}, false, ""},
        RefusedCase{"nan_end", {.id = 1, .embedding = values(128), .start = 1.0, .end = vectors::kNaN}, false, ""},
        RefusedCase{"blended",
                    {.id = 1, .embedding = values(128), .overlap = OverlapClass::BlendedAB, .start = 1.0, .end = 3.0},
                    true, ""},
        RefusedCase{"wrong_width_without_plda",
                    {.id = 1, .embedding = values(256), .start = 1.0, .end = 3.0},
                    false,
                    "[wave11] ingest_utterance_raw: dim mismatch 256 != 128 and no PLDA wired \u2014 skipping"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Wave11Test, AMatureFingerprintLowersTheThresholdAndCanVeto) {
    standard_signals();
    // Founded without voice data, so the cluster starts with no fingerprint and the first three
    // samples come from the loop below.
    ASSERT_TRUE(found(axis(0), 1));
    const auto same = voice(150.0f);
    for (double t : {10.0, 12.0, 14.0}) ASSERT_TRUE(say(axis(0), t, t + 1, same));
    ASSERT_EQ(agg->clusters()[0].fingerprint->count, 3u);

    // 0.85 lies between the two thresholds, 0.87 and 0.82, so the same embedding is turned down
    // now and accepted once the fingerprint has matured.
    const Embedding near = at_cosine(0, 0.85, 5);
    EXPECT_FALSE(say(near, 16, 17, same));
    // The logged sample_count matches the cluster's member count, 1 from the founding plus 3
    // accepted = 4, and not the fingerprint's 3. With 3 fingerprint samples the decision still
    // rests on cosine alone.
    EXPECT_TRUE(log.contains("[wave11] cluster.mm cluster_id=1 cos=0.850 thresh=0.87 decision=Weak "
                             "signals=cosine-only(coldstart) sample_count=4"));

    ASSERT_TRUE(say(axis(0), 18, 19, same));   // the fourth sample
    // The fingerprint now has 4 samples, so the threshold drops to 0.82 and 0.85 passes.
    const auto owned = say(near, 20, 21, same);
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->cluster_id, 1);
    EXPECT_NEAR(owned->observation_confidence, 0.85f, 1e-6f);
    EXPECT_TRUE(log.contains("[wave11] cluster.mm cluster_id=1 cos=0.850 thresh=0.82 decision=StrongAccept "
                             "signals=cosine+multimodal sample_count=5"));
    EXPECT_EQ(agg->clusters()[0].fingerprint->count, 5u);
    // 1 for the founding, 3 from the loop, the fourth sample and this one make 6. The fingerprint
    // is one behind because the founding gave it nothing.
    EXPECT_EQ(agg->clusters()[0].member_count, 6u);

    // A voice an octave up is vetoed however close the embedding.
    EXPECT_FALSE(say(axis(0), 22, 23, voice(300.0f)));
    // Takes the latest decision line, since earlier ones for the same cluster carry other
    // verdicts.
    EXPECT_TRUE(log.lines_starting("[wave11] cluster.mm").back().find("decision=Veto") != std::string::npos);

    // Accepted utterances are archived under their cluster, pending ones under 0.
    EXPECT_EQ(agg->archive().samples_for(1, kSessionKey).first.size(), 5u);
    // Under 0 lie the three founding utterances at 1, 3 and 5, the weak one at 16 and the vetoed
    // one at 22. The third founder stays there although it was given an owner. Cluster 1 holds the
    // five at 10, 12, 14, 18 and 20.
    EXPECT_EQ(agg->archive().samples_for(0, kSessionKey).first.size(), 5u);
}

TEST_F(Wave11Test, AcceptanceMovesTheCentroidAndReportsTheOwner) {
    standard_signals();
    ASSERT_TRUE(found(axis(0), 1));
    // Called for its side effect: it drains the founding's events, so the single Attributed
    // counted below must come from the utterance at 10.
    diarization_events();
    const Embedding lean = at_cosine(0, 0.9, 1);
    const auto owned = say(lean, 10, 12.5);
    ASSERT_TRUE(owned);
    EXPECT_DOUBLE_EQ(owned->overlap_seconds, 2.5);
    const auto& c = agg->clusters()[0].centroid;
    // The centroid must be brought back to unit length after the blend, or later dot products
    // would no longer be cosines.
    EXPECT_NEAR(dot(c, c), 1.0f, 1e-6f);
    // The blend is 0.9 of the old centroid plus 0.1 of the new embedding. Taking the ratio of two
    // components cancels the rescaling: lean is about (0.9, 0.436), so the ratio is 0.0436 / 0.99,
    // or about 0.044.
    EXPECT_NEAR(c[1] / c[0], 0.1f * lean[1] / (0.9f + 0.1f * lean[0]), 1e-6f);
    const auto attributed = only<Attributed>(diarization_events());
    ASSERT_EQ(attributed.size(), 1u);
    EXPECT_EQ(attributed[0].cluster_id, 1);
    // The attribution is stamped with the utterance's start, not its end at 12.5.
    EXPECT_DOUBLE_EQ(attributed[0].observed_at, 10.0);
    EXPECT_NEAR(attributed[0].confidence, 0.9f, 1e-6f);
}

struct CorroborationCase {
    const char* name;
    TurnSignal kind;
    SignalSource source;
    float confidence;
    bool promotes;
    // Read only when promotes is true; the other rows leave it at 0.
    float want_confidence;
};
void PrintTo(const CorroborationCase& c, std::ostream* os) { *os << c.name; }

class Wave11Corroboration : public Wave11Test, public ::testing::WithParamInterface<CorroborationCase> {};

// After the cold start a new voice needs an acoustic anchor and a corroborating cue.
TEST_P(Wave11Corroboration, DecidesWhetherTheEnsembleFoundsTheSecondCluster) {
    const auto& c = GetParam();
    // The numbers are asserted because the commit refers to them later: 1 session start, 2 the cue
    // under test, 3 the acoustic anchor.
    ASSERT_EQ(agg->record_signal(SessionStart{}, SignalSource::System, 0.0, 1.0f), 1u);
    ASSERT_TRUE(found(axis(0), 1));
    ASSERT_EQ(agg->record_signal(c.kind, c.source, 8.0, c.confidence), 2u);
    ASSERT_EQ(agg->record_signal(AcousticNewVoice{}, SignalSource::Acoustic, 9.0, 1.0f), 3u);
    // Discards the first cluster's commit, which would otherwise make the negative rows fail and
    // the positive ones count two.
    diarization_events();

    const auto owned = found(axis(1), 10);
    const auto commits = only<ClusterCommitted>(diarization_events());
    if (!c.promotes) {
        EXPECT_FALSE(owned);
        EXPECT_TRUE(commits.empty());
        // The message names the missing cue and not a missing acoustic signal, so the anchor at
        // 9.0 was found and the promotion failed at the later step.
        EXPECT_TRUE(log.contains("[wave11] try_promote: no corroborating signal in [10.00,14.00]"));
        return;
    }
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->cluster_id, 2);
    EXPECT_NEAR(owned->observation_confidence, c.want_confidence, 1e-6f);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].pending_ids, (std::vector<std::uint64_t>{3, 2})) << "anchor, then corroboration";
    EXPECT_EQ(commits[0].member_count, 3u);
    // Differs from the owner's confidence, which also takes in the span and the cue.
    EXPECT_FLOAT_EQ(commits[0].confidence, 1.0f) << "the slice's mean cosine";
    // The founding evidence counts as the label's first observation.
    EXPECT_EQ(agg->labels().states().at(2).observations, 1u);
    EXPECT_EQ(agg->labels().states().at(2).source_count, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Wave11Corroboration,
    ::testing::Values(
        CorroborationCase{"whisper_bracket", WhisperBracket{}, SignalSource::Whisper, 1.0f, false, 0},
        CorroborationCase{"unsure_llm_verdict", LlmTurnVerdict{0.55f}, SignalSource::Llm, 0.9f, false, 0},
        // Span confidence 0.5 (none closed yet) times the slice's cohesion 1.
        CorroborationCase{"text_question", TextQuestionTerminal{}, SignalSource::Text, 1.0f, true, 0.5f},
        CorroborationCase{"whisper_chevron", WhisperDoubleChevron{}, SignalSource::Whisper, 1.0f, true, 0.5f},
        CorroborationCase{"llm_verdict", LlmTurnVerdict{0.7f}, SignalSource::Llm, 0.8f, true, 0.4f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Wave11Test, HistoryFollowsMergesToTheSurvivor) {
    standard_signals();
    // Three unrelated voices found clusters 1, 2 and 3, with utterances starting at 1, 11 and 21
    // and then every 2 s.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(found(axis(10 + k), 1 + 10 * k));
    // The first argument survives. Merging 3 into 2 and then 2 into 1 makes a chain, so a lookup
    // that followed one step would stop at 2, which no longer exists.
    agg->enact_merge(2, 3, 0.9f, 30);
    agg->enact_merge(1, 2, 0.9f, 31);
    for (const auto& r : agg->history_overlapping(21, 26)) EXPECT_EQ(r.cluster_id, 1) << r.start;
    EXPECT_EQ(agg->history_overlapping(21, 26).size(), 2u);
    EXPECT_EQ(agg->history_overlapping(11, 16).front().cluster_id, 1);
    // The first group ends at 6 and the second starts at 11, so this range falls in the gap and
    // must match nothing.
    EXPECT_TRUE(agg->history_overlapping(6.5, 10.5).empty());
    // The history lookup of a new utterance follows the same chain.
    const auto owned = attribute({.start = 22, .end = 24}, agg->history());
    // 22 to 24 lies within the slice recorded for cluster 3, so the owner must be resolved through
    // both merges.
    ASSERT_TRUE(owned);
    EXPECT_EQ(owned->cluster_id, 1);
}

TEST_F(Wave11Test, CorrectionsLockTheClusterAndAreRefusedWithTheirReason) {
    standard_signals();
    ASSERT_TRUE(found(axis(0), 1));
    // The snapshot is brought up to date on the fold thread, and a correction looks the cluster up
    // there. Without the wait the correction could arrive before cluster 1 is visible.
    ASSERT_TRUE(test::wait_until([&] { return agg->snapshot().live_clusters == 1; }));

    ASSERT_TRUE(agg->apply_user_correction({.label = "Dana", .at = 20, .session_key = kSessionKey, .cluster_id = 1}));
    const auto actions = correction_events();
    // One Labeled, then one AttributionPatched per history record of the cluster (the slice from
    // 1.0 and the utterance from 5.0), then two confidence changes.
    ASSERT_EQ(actions.size(), 5u);
    EXPECT_EQ(std::get<Labeled>(actions[0]).label, "Dana");
    EXPECT_EQ(std::get<AttributionPatched>(actions[1]).start, 1.0);
    EXPECT_EQ(std::get<AttributionPatched>(actions[2]).start, 5.0);
    // One correction reports the change twice, and both reports start from Pending: the second
    // doesn't see the first as already applied.
    for (std::size_t i : {3u, 4u}) {
        const auto& changed = std::get<LabelConfidenceChanged>(actions[i]);
        EXPECT_EQ(changed.from, LabelConfidence::Pending);
        EXPECT_EQ(changed.to, LabelConfidence::Locked);
        EXPECT_EQ(changed.cause, ChangeCause::Correction);
    }
    // The level is kept both on the cluster and in the label tracker, and the two must agree after
    // a correction.
    EXPECT_EQ(agg->clusters()[0].label, LabelConfidence::Locked);
    EXPECT_EQ(agg->labels().states().at(1).level, LabelConfidence::Locked);

    // The same wait as above, now for the lock: until the snapshot shows it, a second correction
    // wouldn't be refused.
    ASSERT_TRUE(test::wait_until([&] { return agg->snapshot().clusters.at(0).locked; }));
    const auto locked = agg->apply_user_correction({.label = "Dee", .at = 21, .session_key = kSessionKey, .cluster_id = 1});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().describe(), "CorrectionRejected(ClusterLocked { previous_label: \"\" })");
    // Cluster 1 is locked by now, yet the reason given is the session, so the session key is
    // checked before the lock.
    const auto other = agg->apply_user_correction({.label = "Dana", .at = 21, .session_key = 5, .cluster_id = 1});
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().describe(), "CorrectionRejected(SessionMismatch)");
    // Refused corrections publish nothing. The call also drains the queue, which the count of 4
    // below depends on.
    EXPECT_TRUE(correction_events().empty());

    // Cluster 0 is taken without a lookup: a repeat finds the tracker locked already.
    ASSERT_TRUE(agg->apply_user_correction({.label = "Room", .at = 22, .session_key = kSessionKey, .cluster_id = 0}));
    ASSERT_TRUE(agg->apply_user_correction({.label = "Room", .at = 23, .session_key = kSessionKey, .cluster_id = 0}));
    const auto changes = only<LabelConfidenceChanged>(correction_events());
    // Two corrections with two changes each. The repeat still reports its changes, from Locked to
    // Locked, instead of staying silent.
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[3].from, LabelConfidence::Locked);
    EXPECT_EQ(changes[3].to, LabelConfidence::Locked);
}

TEST_F(Wave11Test, TurnSignalsAreNumberedOrRefusedWithZero) {
    EXPECT_EQ(agg->record_signal(WhisperBracket{}, SignalSource::Whisper, 5.0, 0.5f), 1u);
    // Numbering starts at 1, so 0 can stand for a refusal without clashing with a real signal.
    EXPECT_EQ(agg->record_signal(WhisperBracket{}, SignalSource::Whisper, vectors::kNaN, 0.5f), 0u);
    EXPECT_TRUE(log.contains("[wave11] turn signal rejected (src=Whisper): TurnSignalLog: non-finite timestamp NaN"));
    // The time is earlier than Whisper's 5.0, but order is kept per source, so the confidence of
    // 1.5 is the sole reason for the refusal.
    EXPECT_EQ(agg->record_signal(AcousticNewVoice{}, SignalSource::Acoustic, 1.0, 1.5f), 0u);
    EXPECT_TRUE(log.contains(
        "[wave11] turn signal rejected (src=Acoustic): TurnSignalLog: bad confidence 1.5 from Acoustic (must be in [0, 1])"));
    // The two refusals in between used no number, so this one gets 2, and just two recorded events
    // follow.
    EXPECT_EQ(agg->record_signal(WhisperBracket{}, SignalSource::Whisper, 6.0, 0.5f), 2u);
    const auto recorded = only<TurnSignalRecorded>(diarization_events());
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].sequence, 2u);
}

TEST_F(Wave11Test, PendingUtterancesBorrowTheSignalsAroundThem) {
    standard_signals();
    // The standard signals take numbers 1 to 3, so the two gaps are 4 and 5.
    ASSERT_EQ(agg->record_signal(AcousticGap{0.4f}, SignalSource::Acoustic, 7.5, 1.0f), 4u);
    ASSERT_EQ(agg->record_signal(AcousticGap{0.4f}, SignalSource::Acoustic, 9.0, 1.0f), 5u);
    // With an empty signal list the utterance borrows what lies in [7, 10), which takes in the
    // gaps at 7.5 and 9.0.
    EXPECT_FALSE(say(axis(0), 9.0, 10.0, std::nullopt, {}));
    // A list given by the caller is kept as it is. Borrowing from [9, 12) would have brought in
    // signal 5 at 9.0 instead.
    EXPECT_FALSE(say(axis(1), 11.0, 12.0, std::nullopt, {2}));
    EXPECT_FALSE(say(axis(2), 20.0, 21.0, std::nullopt, {}));   // nothing in [18, 21): refused
    const auto& pending = agg->pending().entries();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].turn_signals, (std::vector<std::uint64_t>{4, 5})) << "from 2 s before the start to the end";
    EXPECT_EQ(pending[1].turn_signals, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(only<PendingAdmitted>(diarization_events()).size(), 2u);
}

TEST_F(Wave11Test, CentroidPairsComeHighestFirst) {
    standard_signals();
    // Row and column k belong to cluster k + 1, so the expected pairs are 1-3 at 0.5, 1-2 at 0.3
    // and 2-3 at 0.1. All are low enough for each voice to found its own cluster.
    const auto v = vectors::with_cosines({{1, 0.3, 0.5}, {0.3, 1, 0.1}, {0.5, 0.1, 1}});
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(found(v[k], 1 + 10 * k));
    const auto pairs = agg->centroid_similarity_pairs();
    ASSERT_EQ(pairs.size(), 3u);
    // The order follows the cosine and not the ids, and within a pair the lower id comes first.
    EXPECT_EQ((std::pair{pairs[0].a, pairs[0].b}), (std::pair{1, 3}));
    EXPECT_NEAR(pairs[0].cosine, 0.5f, 1e-5f);
    EXPECT_EQ((std::pair{pairs[1].a, pairs[1].b}), (std::pair{1, 2}));
    EXPECT_EQ((std::pair{pairs[2].a, pairs[2].b}), (std::pair{2, 3}));
}

TEST_F(Wave11Test, TheFoldThreadSeesTheDecisions) {
    standard_signals();
    ASSERT_TRUE(found(axis(0), 1));
    ASSERT_TRUE(say(axis(0), 10, 11));
    // The counts arrive asynchronously, so they are polled and not asserted at once. They are
    // compared for equality: the accepted utterance must not add a commit, and the four utterances
    // leave three lookups, not four. A count that overshoots fails by running out the wait.
    ASSERT_TRUE(test::wait_until([&] {
        const auto s = agg->snapshot();
        return s.commits == 1 && s.attribution_lookups == 3 && s.turn_signals_recorded == 3;
    }));
}

}  // namespace
}  // namespace qv::diarization::wave11
